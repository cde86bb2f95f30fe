#pragma once

// Helpers of the relay tests: a UDP peer on loopback, a log capture, packets.

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "rtp/packet.h"

namespace rtptest {

using Bytes = std::vector<uint8_t>;

// A UDP socket bound to 127.0.0.1 on a port of the kernel's choice.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sends one datagram to 127.0.0.1:port.
  bool SendTo(uint16_t port, const Bytes& b) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(b.size());
  }

  // The next datagram, or nothing within `timeout`.
  std::optional<Bytes> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Bytes b(70000);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Number of open descriptors of this process.
inline size_t OpenFdCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Whether UDP `port` can be bound on every IPv4 address now.
inline bool UdpPortBindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Keeps every log line written to it.
class MemorySink : public logger::Sink {
 public:
  common::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain every one of `parts`.
  size_t Count(std::initializer_list<std::string_view> parts) const {
    size_t n = 0;
    for (const std::string& l : Lines()) {
      bool all = true;
      for (std::string_view p : parts) all = all && l.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  // Polls until Count(parts) >= n, up to a generous deadline.
  bool WaitFor(std::initializer_list<std::string_view> parts, size_t n = 1) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count(parts) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Logged {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  logger::Logger log = logger::NewLoggerForSinks(-1, {sink});
};

// A packet with these header fields and a payload of `size` bytes whose
// content depends on the sequence number.
inline rtp::Packet MakePacket(uint16_t seq, uint32_t ts, size_t size = 100, uint8_t pt = 96) {
  rtp::Packet p;
  p.Header.PayloadType = pt;
  p.Header.SequenceNumber = seq;
  p.Header.Timestamp = ts;
  p.Header.SSRC = 0x01020304;
  p.Payload.resize(size);
  for (size_t i = 0; i < size; ++i) p.Payload[i] = static_cast<uint8_t>(seq + i);
  return p;
}

inline Bytes Serialized(const rtp::Packet& p) {
  Bytes b;
  if (rtp::Serialize(p, b)) throw std::runtime_error("serialize");
  return b;
}

}  // namespace rtptest
