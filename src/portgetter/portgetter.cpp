#include "portgetter/portgetter.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>


namespace portgetter {
namespace {

constexpr int64_t kHighestPort = 65535;

// Binds a socket of `type` to every local address at `port` (dual-stack IPv6,
// or IPv4 where the host has no IPv6), listening when it is TCP, and closes it
// again. Returns whether that worked.
bool CanBindEverywhere(int type, uint16_t port) {
  const bool tcp = type == SOCK_STREAM;
  auto attempt = [&](int family) -> int {  // 1 bound, 0 refused, -1 family unusable
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int result = 0;
    int on = 1;
    int off = 0;
    // SO_REUSEADDR, as listeners usually set it: a port whose last connection
    // lingers in TIME_WAIT is free for a new listener.
    if (tcp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        ::close(fd);
        return -1;
      }
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      result = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 1 : 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(port);
      result = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 1 : 0;
    }
    if (result == 1 && tcp && ::listen(fd, 1) != 0) result = 0;
    ::close(fd);
    return result;
  };
  int r = attempt(AF_INET6);
  if (r < 0) r = attempt(AF_INET);
  return r == 1;
}

// The candidates GetFreePort examines, counted the same way it walks them.
int64_t CountCandidates(int64_t minPort, int64_t maxPort, int64_t step) {
  int64_t count = 0;
  for (int64_t candidate = minPort;;) {
    const bool usable = candidate > 0 && candidate + step - 1 <= kHighestPort;
    if (usable) ++count;
    const int64_t next = candidate + step;
    if ((maxPort != 0 && next >= maxPort) || next > kHighestPort) break;
    candidate = next;
  }
  return count;
}

}  // namespace

FreePortGetter::FreePortGetter(int64_t minPort, int64_t maxPort, int64_t stepToGetPort)
    : minPort_(minPort),
      maxPort_(maxPort),
      stepToGetPort_(std::max<int64_t>(stepToGetPort, 1)),
      capacity_(CountCandidates(minPort, maxPort, std::max<int64_t>(stepToGetPort, 1))) {}

common::Result<int64_t> FreePortGetter::GetFreePort() {
  common::MutexLock lock(mutex_);
  for (int64_t candidate = minPort_;;) {
    if (!busyPorts_.contains(candidate) && isPortsFreeInStepRange(candidate)) {
      busyPorts_.insert(candidate);
      return candidate;
    }
    const int64_t next = candidate + stepToGetPort_;
    // Without a configured bound the search ends above the highest port
    // number, where nothing can be bound.
    if ((maxPort_ != 0 && next >= maxPort_) || next > kHighestPort) break;
    candidate = next;
  }
  return common::Failf("no free udp port in range {} to {}", minPort_, maxPort_);
}

void FreePortGetter::DeletePort(int64_t port) {
  common::MutexLock lock(mutex_);
  busyPorts_.erase(port);
  quarantined_.erase(port);
}

void FreePortGetter::Quarantine(int64_t port) {
  common::MutexLock lock(mutex_);
  if (!busyPorts_.contains(port)) return;
  quarantined_.insert(port);
}

int64_t FreePortGetter::InUse() const {
  common::MutexLock lock(mutex_);
  return static_cast<int64_t>(busyPorts_.size());
}

int64_t FreePortGetter::Quarantined() const {
  common::MutexLock lock(mutex_);
  return static_cast<int64_t>(quarantined_.size());
}

bool FreePortGetter::isPortsFreeInStepRange(int64_t start) const {
  for (int64_t i = start; i < start + stepToGetPort_; ++i) {
    // Out-of-range numbers must not reach htons, which would truncate them.
    // Port 0 would bind an arbitrary ephemeral port, so it proves nothing.
    if (i <= 0 || i > kHighestPort) return false;
    const auto port = static_cast<uint16_t>(i);
    if (!CanBindEverywhere(SOCK_STREAM, port)) return false;
    if (!CanBindEverywhere(SOCK_DGRAM, port)) return false;
  }
  return true;
}

std::shared_ptr<FreePortGetter> NewFreePortGetter(int64_t minPort, int64_t maxPort, int64_t stepToGetPort) {
  return std::make_shared<FreePortGetter>(minPort, maxPort, stepToGetPort);
}

}  // namespace portgetter
