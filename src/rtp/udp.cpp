#include "rtp/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>

namespace rtp {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The address as it can be shown in an error: a NUL byte is written "\x00" so
// that the text is not cut wherever it is printed next.
std::string Shown(std::string_view address) {
  std::string out;
  for (char c : address) {
    if (c == '\0') {
      out += "\\x00";
    } else {
      out += c;
    }
  }
  return out;
}

// Resolves host and port for UDP. A decimal port is read whole, so that leading
// zeros are just another spelling of it, and must be at most 65535; other ports
// are looked up as service names.
common::Result<AddrInfoPtr> Resolve(const HostPort& hp, bool passive) {
  std::string port = hp.Port.empty() ? "0" : hp.Port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  if (passive) hints.ai_flags |= AI_PASSIVE;
  if (AllDigits(port)) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return common::Failf("invalid port {}", hp.Port);
    }
    port = std::to_string(value);
    hints.ai_flags |= AI_NUMERICSERV;
  }
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.Host.empty() ? nullptr : hp.Host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return common::Failf("lookup {}: {}", hp.Host.empty() ? port : hp.Host, why);
  }
  if (res == nullptr) return common::Failf("lookup {}: no address", hp.Host);
  return AddrInfoPtr(res);
}

// IPv4 first, as a host name usually means; IPv6 first for a bracketed host.
const addrinfo* Pick(const addrinfo* list, bool wantV6) {
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family == AF_INET6) == wantV6) return ai;
  }
  return list;
}

// "listen udp :5004: bind: Address already in use"; a refused descriptor or
// buffer is told apart as exhaustion.
std::unexpected<common::Error> Failed(std::string_view what, std::string_view address, const char* op) {
  const int e = errno;
  return std::unexpected(common::SystemError(e, fmt::format("{} {}: {}: {}", what, address, op, std::strerror(e))));
}

}  // namespace

void Socket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

common::Result<HostPort> SplitHostPort(std::string_view address) {
  // The resolver reads C strings: a NUL would silently end the host or port
  // there, and two different texts would name one endpoint.
  if (address.find('\0') != std::string_view::npos) {
    return common::Failf("address {}: invalid NUL byte in address", Shown(address));
  }
  HostPort hp;
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return common::Failf("address {}: missing ']' in address", address);
    hp.Host = std::string(address.substr(1, close - 1));
    hp.Bracketed = true;
    rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return common::Failf("address {}: missing port in address", address);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return common::Failf("address {}: missing port in address", address);
    hp.Host = std::string(address.substr(0, colon));
    if (hp.Host.find(':') != std::string::npos) return common::Failf("address {}: too many colons in address", address);
    rest = address.substr(colon);
  }
  hp.Port = std::string(rest.substr(1));
  return hp;
}

common::Result<Socket> DialUDP(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return common::Failf("dial udp {}: {}", Shown(address), hp.error().Message());
  auto list = Resolve(*hp, false);
  if (!list) return common::Failf("dial udp {}: {}", address, list.error().Message());
  const addrinfo* ai = Pick(list->get(), hp->Bracketed);
  Socket s(::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!s.Valid()) return Failed("dial udp", address, "socket");
  if (::connect(s.Fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
    return Failed("dial udp", address, "connect");
  }
  return s;
}

common::Result<Socket> ListenUDP(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return common::Failf("listen udp {}: {}", Shown(address), hp.error().Message());
  if (hp->Host.empty()) {
    auto list = Resolve(*hp, true);  // validates the port
    if (!list) return common::Failf("listen udp {}: {}", address, list.error().Message());
    uint16_t port = 0;
    for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_port);
      if (ai->ai_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_port);
    }
    // Every local address: a dual-stack IPv6 socket, or IPv4 where the host has no IPv6.
    Socket s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    int off = 0;
    if (s.Valid() && ::setsockopt(s.Fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      if (::bind(s.Fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return Failed("listen udp", address, "bind");
      }
      return s;
    }
    s = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!s.Valid()) return Failed("listen udp", address, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(s.Fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      return Failed("listen udp", address, "bind");
    }
    return s;
  }
  auto list = Resolve(*hp, true);
  if (!list) return common::Failf("listen udp {}: {}", address, list.error().Message());
  const addrinfo* ai = Pick(list->get(), hp->Bracketed);
  Socket s(::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!s.Valid()) return Failed("listen udp", address, "socket");
  if (::bind(s.Fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
    return Failed("listen udp", address, "bind");
  }
  return s;
}

std::string RelayListenAddress(std::string_view senderTarget, uint16_t port) {
  in_addr v4{};
  const std::string host(senderTarget);
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return "0.0.0.0:" + std::to_string(port);
  return ":" + std::to_string(port);
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace rtp
