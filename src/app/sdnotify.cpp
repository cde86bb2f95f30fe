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

// The control server binds every address; a connection over loopback is the
// one sign of its listening that its owner exposes.
bool Accepts(int64_t port) {
  auto try_one = [port](int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc = -1;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    return rc == 0;
  };
  return try_one(AF_INET) || try_one(AF_INET6);
}

}  // namespace

void NotifyReadyWhenListening(const http::Server& httpServer, int64_t grpcPort, const logger::Logger& log,
                              std::chrono::seconds timeout) {
  if (!UnderServiceManager()) return;
  // Port 0 lets the control server pick a port that nobody can learn, so
  // there is nothing to wait for on that side.
  const bool probe_grpc = grpcPort > 0 && grpcPort <= 65535;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (httpServer.Port() != 0 && (!probe_grpc || Accepts(grpcPort))) break;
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
