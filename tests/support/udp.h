#pragma once

// A UDP socket on loopback for tests that play a peer of the relay: the SIP
// endpoint, a transcoder, a hostile sender.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class UdpSocket {
 public:
  using Bytes = std::vector<uint8_t>;

  // Bound to a port of the kernel's choice on 127.0.0.1, or on every address
  // when `any_address` (then any 127.x.y.z address reaches it). Recv() without
  // a timeout waits up to `recv_timeout`. The receive buffer is as large as
  // the system allows, so that bursts are not dropped. Throws
  // std::runtime_error when the socket cannot be made.
  explicit UdpSocket(std::chrono::milliseconds recv_timeout = std::chrono::seconds(30), bool any_address = false);
  // The same on exactly `port`; nullptr when it cannot be bound (taken).
  static std::unique_ptr<UdpSocket> OnPort(uint16_t port, bool any_address = false,
                                           std::chrono::milliseconds recv_timeout = std::chrono::seconds(30));
  // Bound to a port of the kernel's choice on `host` (an IPv4 address such as
  // 127.0.0.2: a second sender on loopback); nullptr when it cannot be bound.
  static std::unique_ptr<UdpSocket> OnHost(const std::string& host,
                                           std::chrono::milliseconds recv_timeout = std::chrono::seconds(30));
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int Fd() const { return fd_; }
  uint16_t Port() const { return port_; }
  // "127.0.0.1:port".
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sends one datagram to host:port; whether it went out whole.
  bool SendTo(uint16_t port, std::span<const uint8_t> bytes, const std::string& host = "127.0.0.1") const;
  bool SendTo(uint16_t port, std::string_view bytes, const std::string& host = "127.0.0.1") const;

  // The next datagram, or nullopt when none arrives in time.
  std::optional<Bytes> Recv() const { return Recv(recv_timeout_); }
  std::optional<Bytes> Recv(std::chrono::milliseconds timeout) const;

 private:
  UdpSocket(std::chrono::milliseconds recv_timeout, const std::string& host, uint16_t port);
  int fd_ = -1;
  uint16_t port_ = 0;
  std::chrono::milliseconds recv_timeout_;
};

// The socket the service sends an output's video to.
using SipEndpoint = UdpSocket;

// The RTP sequence number of a datagram (0 when it is too short).
uint16_t Seq(std::span<const uint8_t> rtp);

}  // namespace testsupport
