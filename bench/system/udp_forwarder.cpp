// udp-forwarder: the ceiling of a user-space UDP relay on this machine. It
// forwards every datagram from its listen port to one destination with
// recvmmsg/sendmmsg in batches of up to 64 and does nothing else: no parsing,
// no copies, no allocation per datagram. With --gso it sends with the
// service's segmented sender instead of sendmmsg of single datagrams (the
// ceiling of a relay that sends the way the service does).
//
//   udp-forwarder --to HOST:PORT [--listen-port N] [--batch N] [--rcvbuf BYTES] [--gso]
//   udp-forwarder --to-list HOST:PORT,HOST:PORT,... [--batch N] [--rcvbuf BYTES]
//
// Prints "listening on PORT" once bound, then runs until killed. With
// --to-list it serves one listening and one connected socket per destination
// from one thread, over one epoll set (edge-triggered, each registration's
// pair in its event data, reads until a short batch): the ceiling of a relay
// loop that serves many outputs. It prints "listening on PORT,PORT,...".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "rtp/batch_sender.h"

namespace {

int Bound(int rcvbuf, uint16_t port) {
  const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::setsockopt(in, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(in, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bench::Die("udp-forwarder: bind failed");
  return in;
}

int Connected(const bench::Address& to) {
  const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(to.port);
  ::inet_pton(AF_INET, to.host.c_str(), &dst.sin_addr);
  if (::connect(out, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) bench::Die("udp-forwarder: connect failed");
  return out;
}

// Many pairs on one epoll set, as one relay loop serves many outputs.
int ServeMany(const std::string& list, size_t batch, int rcvbuf) {
  struct Pair {
    int in, out;
  };
  std::vector<Pair> pairs;
  std::string ports;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const auto to = bench::ParseAddress(list.substr(at, comma - at));
    if (!to) bench::Die("udp-forwarder: bad --to-list entry");
    pairs.push_back({Bound(rcvbuf, 0), Connected(*to)});
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(pairs.back().in, reinterpret_cast<sockaddr*>(&a), &len);
    ports += (ports.empty() ? "" : ",") + std::to_string(ntohs(a.sin_port));
    at = comma + 1;
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (Pair& p : pairs) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = &p;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, p.in, &ev);
  }
  fmt::print("listening on {}\n", ports);
  std::fflush(stdout);
  constexpr size_t kSize = 2048;
  std::vector<uint8_t> storage(batch * kSize);
  std::vector<iovec> iov(batch);
  std::vector<mmsghdr> msgs(batch);
  std::array<epoll_event, 256> events{};
  for (;;) {
    const int k = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int e = 0; e < k; ++e) {
      const Pair& p = *static_cast<const Pair*>(events[static_cast<size_t>(e)].data.ptr);
      for (;;) {
        for (size_t i = 0; i < batch; ++i) {
          iov[i] = {storage.data() + i * kSize, kSize};
          msgs[i].msg_hdr = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(p.in, msgs.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) iov[static_cast<size_t>(i)].iov_len = msgs[static_cast<size_t>(i)].msg_len;
        for (int done = 0; done < n;) {
          const int s = ::sendmmsg(p.out, msgs.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
          done += s > 0 ? s : 1;
        }
        if (static_cast<size_t>(n) < batch) break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Flags flags(argc, argv);
  if (flags.Has("to-list")) {
    return ServeMany(flags.Get("to-list", ""), static_cast<size_t>(std::clamp<int64_t>(flags.Int("batch", 64), 1, 1024)),
                     static_cast<int>(flags.Int("rcvbuf", 4 << 20)));
  }
  const auto to = bench::ParseAddress(flags.Get("to", ""));
  if (!to) bench::Die("usage: udp-forwarder --to HOST:PORT [--listen-port N] [--batch N] [--rcvbuf BYTES] [--gso]");
  const auto batch = static_cast<size_t>(std::clamp<int64_t>(flags.Int("batch", 64), 1, 1024));
  const int rcvbuf = static_cast<int>(flags.Int("rcvbuf", 4 << 20));

  const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::setsockopt(in, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(flags.Int("listen-port", 0)));
  if (::bind(in, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bench::Die("udp-forwarder: bind failed");
  socklen_t len = sizeof a;
  ::getsockname(in, reinterpret_cast<sockaddr*>(&a), &len);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(to->port);
  ::inet_pton(AF_INET, to->host.c_str(), &dst.sin_addr);
  if (::connect(out, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) bench::Die("udp-forwarder: connect failed");
  std::optional<rtp::BatchSender> segmented;
  if (flags.Has("gso")) segmented.emplace(out);
  fmt::print("listening on {}\n", ntohs(a.sin_port));
  std::fflush(stdout);

  constexpr size_t kSize = 2048;
  std::vector<uint8_t> storage(batch * kSize);
  std::vector<iovec> iov(batch);
  std::vector<mmsghdr> msgs(batch);
  for (;;) {
    for (size_t i = 0; i < batch; ++i) {
      iov[i] = {storage.data() + i * kSize, kSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(in, msgs.data(), static_cast<unsigned>(batch), MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < n; ++i) iov[static_cast<size_t>(i)].iov_len = msgs[static_cast<size_t>(i)].msg_len;
    if (segmented) {
      (void)segmented->Send(std::span(iov.data(), static_cast<size_t>(n)));
      continue;
    }
    for (int done = 0; done < n;) {
      const int s = ::sendmmsg(out, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (s <= 0) {
        if (s < 0 && errno == EINTR) continue;
        ++done;  // drop the datagram the kernel refused, as a relay must
        continue;
      }
      done += s;
    }
  }
}
