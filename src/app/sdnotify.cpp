#include "app/sdnotify.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <thread>

#include "http/server.h"

namespace app {
namespace {

bool UnderServiceManager() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

// A connection is the one sign of the control server's listening that its
// owner exposes: over loopback when it binds every address, else to the one
// address it binds (a plain TCP connection, TLS or not).
bool Accepts(const std::string& host, int64_t port) {
  auto try_one = [port](int family, const std::string& text) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc = -1;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &a.sin_addr) == 1) {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      if (text.empty() || ::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr) == 1) {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
    }
    ::close(fd);
    return rc == 0;
  };
  if (host.empty()) return try_one(AF_INET, "") || try_one(AF_INET6, "");
  return try_one(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, host);
}

}  // namespace

void NotifyReadyWhenListening(const http::Server& httpServer, int64_t grpcPort, const std::string& grpcHost,
                              const logger::Logger& log, std::chrono::seconds timeout) {
  if (!UnderServiceManager()) return;
  // Port 0 lets the control server pick a port that nobody can learn, so
  // there is nothing to wait for on that side.
  const bool probe_grpc = grpcPort > 0 && grpcPort <= 65535;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (httpServer.Port() != 0 && (!probe_grpc || Accepts(grpcHost, grpcPort))) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      log.Warnf("service manager not told ready: listeners not up after {}s", timeout.count());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sd_notify(0, "READY=1\nSTATUS=serving");
}

void NotifyStopping() {
  if (!UnderServiceManager()) return;
  sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

void NotifyStopTakesLonger(std::chrono::microseconds more) {
  if (!UnderServiceManager()) return;
  const std::string text = fmt::format("EXTEND_TIMEOUT_USEC={}", std::max<int64_t>(0, more.count()));
  sd_notify(0, text.c_str());
}

}  // namespace app
