#include "rtp/batch_sender.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace rtp {
namespace {

// Datagrams handled per round of system calls.
constexpr size_t kChunk = 64;
// Most datagrams in one segmented send: the kernel's limit since it first had
// UDP segmentation (later kernels allow more).
constexpr size_t kMaxSegmentsPerSend = 64;
// The payload of one UDP datagram over IPv4: a segmented send is one such
// datagram until the kernel cuts it.
constexpr size_t kMaxSegmentedBytes = 65507;

struct alignas(cmsghdr) Control {
  char bytes[CMSG_SPACE(sizeof(uint16_t))];
};

// Message headers of one loop thread, rebuilt by every Send: `msgs` one per
// run, `single` one per datagram for the one-by-one path.
struct Scratch {
  std::array<mmsghdr, kChunk> msgs{};
  std::array<Control, kChunk> control{};
  std::array<uint32_t, kChunk> first{};
  std::array<uint32_t, kChunk> count{};
  std::array<mmsghdr, kChunk> single{};
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// The kernel's iovec arrays are not const, but a send only reads them.
iovec* Iov(const iovec* v) { return const_cast<iovec*>(v); }

bool KernelSegments(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

}  // namespace

BatchSender::BatchSender(int fd) : fd_(fd), maxSegmentBytes_(KernelSegments(fd) ? 0xFFFF : 0) {}

BatchSender::Result BatchSender::Send(std::span<const iovec> datagrams) {
  Result result;
  for (size_t at = 0; at < datagrams.size(); at += kChunk) {
    sendChunk(datagrams.subspan(at, std::min(kChunk, datagrams.size() - at)), result);
  }
  return result;
}

void BatchSender::sendChunk(std::span<const iovec> d, Result& result) {
  Scratch& s = ThreadScratch();
  // Runs: a datagram, the ones of the same size after it, and then possibly
  // one shorter datagram, which a segmented send allows as its last.
  size_t runs = 0;
  for (size_t i = 0; i < d.size(); ++runs) {
    const size_t size = d[i].iov_len;
    size_t j = i + 1;
    if (size > 0 && size <= maxSegmentBytes_) {
      size_t total = size;
      const auto fits = [&](size_t k) {
        return k < d.size() && k - i < kMaxSegmentsPerSend && total + d[k].iov_len <= kMaxSegmentedBytes;
      };
      for (; fits(j) && d[j].iov_len == size; ++j) total += size;
      if (fits(j) && d[j].iov_len > 0 && d[j].iov_len < size) ++j;
    }
    mmsghdr& m = s.msgs[runs];
    m.msg_hdr = {};
    m.msg_hdr.msg_iov = Iov(&d[i]);
    m.msg_hdr.msg_iovlen = j - i;
    if (j - i > 1) {
      m.msg_hdr.msg_control = s.control[runs].bytes;
      m.msg_hdr.msg_controllen = sizeof s.control[runs].bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto segment = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    s.first[runs] = static_cast<uint32_t>(i);
    s.count[runs] = static_cast<uint32_t>(j - i);
    i = j;
  }

  for (size_t k = 0; k < runs;) {
    const int n = ::sendmmsg(fd_, s.msgs.data() + k, static_cast<unsigned>(runs - k), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (s.count[k] == 1) {
        ++result.failed;
      } else {
        // A segmented send fails whole, before anything leaves.
        const size_t segment = d[s.first[k]].iov_len;
        if (errno == EINVAL || errno == EMSGSIZE) {
          // Datagrams of this size cannot be segmented on this path (longer
          // than its MTU allows).
          maxSegmentBytes_ = std::min(maxSegmentBytes_, segment - 1);
        } else if (errno == EIO || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
          maxSegmentBytes_ = 0;  // the path cannot segment at all
        }
        sendOneByOne(d.subspan(s.first[k], s.count[k]), result);
      }
      ++k;
      continue;
    }
    for (size_t r = k; r < k + static_cast<size_t>(n); ++r) {
      result.sent += s.count[r];
      result.bytes += s.msgs[r].msg_len;
      if (s.count[r] > 1) result.segmented += s.count[r];
    }
    k += static_cast<size_t>(n);
    // sendmmsg stops at the first message it could not send and keeps its
    // error to itself. A datagram of its own is counted as failed; a segmented
    // send, which sent nothing, goes first in the next call, which tells why.
    if (k < runs && s.count[k] == 1) {
      ++result.failed;
      ++k;
    }
  }
}

void BatchSender::sendOneByOne(std::span<const iovec> d, Result& result) {
  Scratch& s = ThreadScratch();
  for (size_t i = 0; i < d.size(); ++i) {
    s.single[i].msg_hdr = {};
    s.single[i].msg_hdr.msg_iov = Iov(&d[i]);
    s.single[i].msg_hdr.msg_iovlen = 1;
  }
  for (size_t i = 0; i < d.size();) {
    const int n = ::sendmmsg(fd_, s.single.data() + i, static_cast<unsigned>(d.size() - i), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      ++result.failed;
      ++i;
      continue;
    }
    for (size_t k = i; k < i + static_cast<size_t>(n); ++k) {
      ++result.sent;
      result.bytes += s.single[k].msg_len;
    }
    i += static_cast<size_t>(n);
    if (i < d.size()) {
      ++result.failed;  // stopped at a datagram it could not send
      ++i;
    }
  }
}

}  // namespace rtp
