#include "udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

namespace {

std::string BindHost(bool any_address) { return any_address ? "0.0.0.0" : "127.0.0.1"; }

}  // namespace

UdpSocket::UdpSocket(std::chrono::milliseconds recv_timeout, bool any_address)
    : UdpSocket(recv_timeout, BindHost(any_address), 0) {}

std::unique_ptr<UdpSocket> UdpSocket::OnPort(uint16_t port, bool any_address, std::chrono::milliseconds recv_timeout) {
  try {
    return std::unique_ptr<UdpSocket>(new UdpSocket(recv_timeout, BindHost(any_address), port));
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

std::unique_ptr<UdpSocket> UdpSocket::OnHost(const std::string& host, std::chrono::milliseconds recv_timeout) {
  try {
    return std::unique_ptr<UdpSocket>(new UdpSocket(recv_timeout, host, 0));
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

UdpSocket::UdpSocket(std::chrono::milliseconds recv_timeout, const std::string& host, uint16_t port)
    : recv_timeout_(recv_timeout) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) throw std::runtime_error("address " + host);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  int big = 8 << 20;  // capped by the system's limit
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind");
  }
  port_ = ntohs(a.sin_port);
}

UdpSocket::~UdpSocket() { ::close(fd_); }

bool UdpSocket::SendTo(uint16_t port, std::span<const uint8_t> bytes, const std::string& host) const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(bytes.size());
}

bool UdpSocket::SendTo(uint16_t port, std::string_view bytes, const std::string& host) const {
  return SendTo(port, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), host);
}

std::optional<UdpSocket::Bytes> UdpSocket::Recv(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) return std::nullopt;
    Bytes b(70000);  // any datagram fits
    const ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    b.resize(static_cast<size_t>(n));
    return b;
  }
}

uint16_t Seq(std::span<const uint8_t> rtp) {
  if (rtp.size() < 4) return 0;
  return static_cast<uint16_t>((rtp[2] << 8) | rtp[3]);
}

}  // namespace testsupport
