#include "rtp/retranslator.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace rtp {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr int kReceiveBufferBytes = 4 << 20;

struct Forwarded {
  uint64_t sent = 0;
  uint64_t bytes = 0;
  uint64_t failed = 0;
};

// Sends a batch of received datagrams on the output socket. A datagram whose
// send fails is only counted; the others still go, and nothing is retried.
Forwarded Forward(int outFd, mmsghdr* msgs, size_t count) {
  Forwarded f;
  for (size_t i = 0; i < count;) {
    const int s = ::sendmmsg(outFd, msgs + i, static_cast<unsigned>(count - i), 0);
    if (s < 0) {
      if (errno == EINTR) continue;
      ++f.failed;  // the first datagram of the rest could not be sent
      ++i;
      continue;
    }
    for (size_t k = i; k < i + static_cast<size_t>(s); ++k) f.bytes += msgs[k].msg_hdr.msg_iov->iov_len;
    f.sent += static_cast<uint64_t>(s);
    i += static_cast<size_t>(s);
    if (i < count) {
      ++f.failed;  // sendmmsg stops at the first datagram it could not send
      ++i;
    }
  }
  return f;
}

}  // namespace

common::Result<std::shared_ptr<RtpRetranslator>> NewRTPRetranslator(std::string_view listenAddress,
                                                                   std::string_view outAddress,
                                                                   int64_t videoBufferSizeMs, logger::Logger log) {
  auto out = DialUDP(outAddress);
  if (!out) return std::unexpected(out.error());
  // On failure `out` is closed by its destructor, so nothing stays open.
  auto in = ListenUDP(listenAddress);
  if (!in) return std::unexpected(in.error());
  // A key frame arrives as a burst of packets; a deeper receive queue rides it
  // out while the relay thread waits for a CPU. The kernel caps the size.
  const int receiveBuffer = kReceiveBufferBytes;
  (void)::setsockopt(in->Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  return std::make_shared<RtpRetranslator>(RtpRetranslator::Private{}, std::move(*in), std::move(*out),
                                           std::string(outAddress), videoBufferSizeMs, std::move(log));
}

RtpRetranslator::RtpRetranslator(Private, Socket in, Socket out, std::string outAddress, int64_t videoBufferSizeMs,
                                 logger::Logger log)
    : in_(std::move(in)),
      out_(std::move(out)),
      outAddress_(std::move(outAddress)),
      listenPort_(LocalPort(in_.Fd())),
      videoBufferSizeMs_(videoBufferSizeMs),
      logger_(std::move(log)) {
  videoBuffer_.Reserve(2 * kEvictionThreshold);
}

RtpRetranslator::~RtpRetranslator() { Stop(); }

void RtpRetranslator::Start() {
  std::lock_guard lock(lifecycleMutex_);
  if (started_ || closed_) return;
  started_ = true;
  try {
    relay_ = std::thread([this] { processVideo(); });
  } catch (const std::system_error& e) {
    logger_.Errorf("can't start the video relay: {}", e.what());
  }
}

void RtpRetranslator::Stop() {
  {
    std::lock_guard lock(lifecycleMutex_);
    if (!closed_) {
      closed_ = true;
      stopping_.store(true, std::memory_order_release);
      if (relay_.joinable()) {
        // Closing a descriptor does not wake a thread blocked reading it, and
        // its number could be reused under that thread. Shut the socket down to
        // end the pending read, and close it only once the relay has left.
        ::shutdown(in_.Fd(), SHUT_RDWR);
        if (relay_.get_id() == std::this_thread::get_id()) {
          relay_.detach();  // the relay sees stopping_ before its next read
        } else {
          relay_.join();
        }
      }
      in_.Close();
      std::unique_lock socketLock(socketMutex_);
      out_.Close();
    }
  }
  ClearBuffer();
}

void RtpRetranslator::processVideo() {
  // Datagrams are read and sent in batches (recvmmsg/sendmmsg) to save system
  // calls under load; each one is still parsed, stored and forwarded, in order.
  // A read returns as soon as one datagram is there, so nothing waits for a batch.
  // Left uninitialised: pages are only touched as far as datagrams fill them.
  const auto storage = std::make_unique_for_overwrite<uint8_t[]>(kRelayBatch * kReadBufferSize);
  std::array<iovec, kRelayBatch> readVecs{};
  std::array<mmsghdr, kRelayBatch> reads{};
  std::array<iovec, kRelayBatch> sendVecs{};
  std::array<mmsghdr, kRelayBatch> sends{};
  for (size_t i = 0; i < kRelayBatch; ++i) {
    readVecs[i] = {storage.get() + i * kReadBufferSize, kReadBufferSize};
    sendVecs[i] = {storage.get() + i * kReadBufferSize, 0};
  }
  const int inFd = in_.Fd();
  const int outFd = out_.Fd();
  for (;;) {
    if (stopping_.load(std::memory_order_acquire)) break;
    for (size_t i = 0; i < kRelayBatch; ++i) {
      reads[i] = {};
      reads[i].msg_hdr.msg_iov = &readVecs[i];
      reads[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: msg_len is a datagram's full length even when it was cut.
    const int n = ::recvmmsg(inFd, reads.data(), kRelayBatch, MSG_WAITFORONE | MSG_TRUNC, nullptr);
    if (stopping_.load(std::memory_order_acquire)) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const auto count = static_cast<size_t>(n);
    for (size_t i = 0; i < count; ++i) {
      const size_t length = reads[i].msg_len;
      const size_t received = std::min(length, kReadBufferSize);
      const std::span<const uint8_t> bytes(storage.get() + i * kReadBufferSize, received);
      sendVecs[i].iov_len = received;
      sends[i] = {};
      sends[i].msg_hdr.msg_iov = &sendVecs[i];
      sends[i].msg_hdr.msg_iovlen = 1;

      Packet packet;
      if (length > kReadBufferSize) {
        // A cut packet is not the packet that was sent; it must not be re-sent.
        counters_.malformed.fetch_add(1, kRelaxed);
        logger_.Warnf("can't unmarshal rtp packet: datagram of {} bytes cut to {}\n", length, received);
      } else if (auto err = Parse(bytes, packet)) {
        counters_.malformed.fetch_add(1, kRelaxed);
        logger_.Warnf("can't unmarshal rtp packet: {}\n", err->Message());
      } else {
        PushToBuffer(std::make_shared<const Packet>(std::move(packet)));
      }
    }
    // Always the received bytes, whether or not they parsed.
    const Forwarded f = Forward(outFd, sends.data(), count);
    if (f.sent > 0) {
      counters_.datagramsRelayed.fetch_add(f.sent, kRelaxed);
      counters_.bytesRelayed.fetch_add(f.bytes, kRelaxed);
    }
    if (f.failed > 0) counters_.forwardErrors.fetch_add(f.failed, kRelaxed);
  }
  logger_.Info("video exit");
}

void RtpRetranslator::PushToBuffer(PacketPtr packet) {
  if (!packet) return;
  const uint16_t key = packet->Header.SequenceNumber;
  const int64_t newTimestamp = packet->Header.Timestamp;
  std::unique_lock lock(videoBufferMutex_);
  videoBuffer_.InsertOrAssign(key, std::move(packet));
  if (videoBuffer_.Size() >= kEvictionThreshold) {
    // Age of the oldest entry against the newest packet's RTP time. No wrap
    // handling: a wrapped timestamp gives a negative age and keeps the entry.
    const int64_t diff = newTimestamp - int64_t{videoBuffer_.Oldest()->second->Header.Timestamp};
    const float ageMs = static_cast<float>(diff) / static_cast<float>(kVideoClockRate) * 1000.0f;
    if (ageMs > static_cast<float>(videoBufferSizeMs_)) videoBuffer_.EraseOldest();
  }
}

common::Result<RtpRetranslator::PacketPtr> RtpRetranslator::GetFromBuffer(uint16_t sequenceNumber) const {
  PacketPtr found;
  {
    std::shared_lock lock(videoBufferMutex_);
    if (const PacketPtr* p = videoBuffer_.Find(sequenceNumber)) found = *p;
  }
  if (!found) {
    counters_.nackMissing.fetch_add(1, kRelaxed);
    return common::Failf("key {} dosn't exist in buffer", sequenceNumber);
  }
  counters_.nackFound.fetch_add(1, kRelaxed);
  return found;
}

common::Result<void> RtpRetranslator::WriteOneNack(const Packet& packet) {
  std::vector<uint8_t> bytes;
  if (auto err = Serialize(packet, bytes)) {
    common::Error e(err->Message());
    logger_.Error(e);
    return std::unexpected(e);
  }
  ssize_t sent;
  int sendErrno = 0;
  {
    std::shared_lock lock(socketMutex_);
    if (!out_.Valid()) {
      sent = -1;
      sendErrno = EBADF;
    } else {
      sent = ::send(out_.Fd(), bytes.data(), bytes.size(), 0);
      if (sent < 0) sendErrno = errno;
    }
  }
  if (sent < 0) {
    common::Error e(sendErrno == EBADF
                        ? fmt::format("write udp {}: use of closed network connection", outAddress_)
                        : fmt::format("write udp {}: {}", outAddress_, std::strerror(sendErrno)));
    logger_.Error(e);
    return std::unexpected(e);
  }
  counters_.resent.fetch_add(1, kRelaxed);
  return {};
}

void RtpRetranslator::ClearBuffer() {
  OrderedMap<uint16_t, PacketPtr> old;
  {
    std::unique_lock lock(videoBufferMutex_);
    std::swap(old, videoBuffer_);
  }
  // The old packets are freed here, outside the lock.
}

void RtpRetranslator::WatchVideoBuffer() const {
  std::string dump;
  {
    std::unique_lock lock(videoBufferMutex_);
    dump = fmt::format("{} entries [", videoBuffer_.Size());
    bool first = true;
    videoBuffer_.ForEach([&](uint16_t, const PacketPtr& p) {
      if (!first) dump += ' ';
      first = false;
      dump += Describe(*p);
    });
    dump += ']';
  }
  logger_.Infof("video buffer: {}", dump);
}

RelayStats RtpRetranslator::Stats() const {
  RelayStats s;
  s.DatagramsRelayed = counters_.datagramsRelayed.load(kRelaxed);
  s.BytesRelayed = counters_.bytesRelayed.load(kRelaxed);
  s.ForwardErrors = counters_.forwardErrors.load(kRelaxed);
  s.MalformedDatagrams = counters_.malformed.load(kRelaxed);
  s.NackFound = counters_.nackFound.load(kRelaxed);
  s.NackMissing = counters_.nackMissing.load(kRelaxed);
  s.PacketsResent = counters_.resent.load(kRelaxed);
  std::shared_lock lock(videoBufferMutex_);
  s.BufferEntries = videoBuffer_.Size();
  return s;
}

}  // namespace rtp
