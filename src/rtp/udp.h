#pragma once

// UDP socket helpers of the relay: host:port addresses, a connected sending
// socket and a bound receiving socket. Sockets are close-on-exec, so that
// child processes never inherit them.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rtp {

// An owned socket descriptor; closes it on destruction. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.Release()) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.Release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor once; later calls do nothing.
  void Close();

 private:
  int fd_ = -1;
};

struct HostPort {
  std::string Host;  // without brackets; empty for "all local addresses"
  std::string Port;
  bool Bracketed = false;  // the host was written as "[...]"
};

// Splits "host:port", "[v6-host]:port" or ":port".
common::Result<HostPort> SplitHostPort(std::string_view address);

// A UDP socket connected to `address` (host:port; a host name is resolved now,
// an IPv4 address is preferred unless the host is bracketed).
common::Result<Socket> DialUDP(std::string_view address);

// A UDP socket bound to `address`. With an empty host (":port") it is bound to
// every local address: IPv6 and IPv4 together where the host has IPv6, else IPv4.
common::Result<Socket> ListenUDP(std::string_view address);

// The listen address of a relay whose datagrams are sent to `senderTarget`
// (the host the sender is told to send to) on `port`: every local IPv4 address
// ("0.0.0.0:port") when that host is an IPv4 address, which spares the kernel
// a dual-stack socket's IPv6 path for every datagram; else every local address
// (":port").
std::string RelayListenAddress(std::string_view senderTarget, uint16_t port);

// The local port a socket is bound to, or 0.
uint16_t LocalPort(int fd);

}  // namespace rtp
