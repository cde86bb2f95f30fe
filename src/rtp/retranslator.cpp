#include "rtp/retranslator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "rtp/batch_sender.h"

namespace rtp {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr int kReceiveBufferBytes = 4 << 20;

// A datagram's sender as recvmmsg gives it: IPv4, or IPv6 (IPv4-mapped on the
// dual-stack socket).
union Sender {
  sockaddr sa;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

bool SameSender(const Sender& a, const Sender& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET6) {
    return a.v6.sin6_port == b.v6.sin6_port && a.v6.sin6_scope_id == b.v6.sin6_scope_id &&
           std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof a.v6.sin6_addr) == 0;
  }
  return a.sa.sa_family == AF_INET && a.v4.sin_port == b.v4.sin_port && a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
}

// "127.0.0.1:40000", "[2001:db8::1]:40000"; an IPv4-mapped address as IPv4.
std::string SenderText(const Sender& s) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (s.sa.sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &s.v4.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(s.v4.sin_port));
  }
  if (s.sa.sa_family != AF_INET6) return fmt::format("(address family {})", s.sa.sa_family);
  if (IN6_IS_ADDR_V4MAPPED(&s.v6.sin6_addr)) {
    ::inet_ntop(AF_INET, s.v6.sin6_addr.s6_addr + 12, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(s.v6.sin6_port));
  }
  ::inet_ntop(AF_INET6, &s.v6.sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(s.v6.sin6_port));
}

// Read storage of one loop thread, shared by every relay that loop serves: the
// relays of one loop run one after another, and none keeps the bytes past its
// turn (the buffer copies what it stores). The read headers are set once: the
// kernel reads them and writes back only lengths and flags (and, in
// `namedReads`, the sender's length, which the strict relay sets back).
struct Batch {
  std::unique_ptr<uint8_t[]> storage = std::make_unique_for_overwrite<uint8_t[]>(kRelayBatch * kReadBufferSize);
  std::array<iovec, kRelayBatch> readVecs{};
  std::array<mmsghdr, kRelayBatch> reads{};
  std::array<iovec, kRelayBatch> sendVecs{};
  std::array<RetransmissionBuffer::Item, kRelayBatch> stored{};
  // Under StrictSource: reads into the same storage that also take each
  // sender's address, and the datagrams kept for sending (sendVecs stay as
  // the other relays need them). Relays without the check never have the
  // kernel write addresses.
  std::array<Sender, kRelayBatch> senders{};
  std::array<mmsghdr, kRelayBatch> namedReads{};
  std::array<iovec, kRelayBatch> keptVecs{};

  Batch() {
    for (size_t i = 0; i < kRelayBatch; ++i) {
      readVecs[i] = {storage.get() + i * kReadBufferSize, kReadBufferSize};
      sendVecs[i] = {storage.get() + i * kReadBufferSize, 0};
      reads[i].msg_hdr.msg_iov = &readVecs[i];
      reads[i].msg_hdr.msg_iovlen = 1;
      namedReads[i].msg_hdr = reads[i].msg_hdr;
      namedReads[i].msg_hdr.msg_name = &senders[i];
      namedReads[i].msg_hdr.msg_namelen = sizeof(Sender);
    }
  }
};

Batch& ThreadBatch() {
  thread_local Batch batch;
  return batch;
}

}  // namespace

struct RtpRetranslator::Core {
  Core(Socket in, Socket out, std::string outAddress, const BufferLimits& limits, logger::Logger log)
      : in(std::move(in)),
        out(std::move(out)),
        outAddress(std::move(outAddress)),
        listenPort(LocalPort(this->in.Fd())),
        sender(this->out.Fd()),
        maxPacketBytes(limits.maxPacketBytes),
        buffer(limits),
        logger(std::move(log)) {}

  // Registers the listening socket with `loop`, edge-triggered, and records
  // the registration in `token`.
  static common::Result<void> Register(const std::shared_ptr<Core>& core, eventloop::EventLoop& loop);
  // One wake-up's work: at most one batch of datagrams, each parsed, stored
  // and forwarded unchanged.
  void Relay(eventloop::EventLoop& loop, eventloop::EventLoop::Token token);
  // After a full batch: more datagrams may be queued, which an edge-triggered
  // registration would not report again. Modifying it makes epoll look at the
  // socket anew, which reports them at the loop's next turn, after the other
  // ready relays have had theirs.
  void rearm(eventloop::EventLoop& loop, eventloop::EventLoop::Token token);
  // The same under StrictSource: only the transcoder's datagrams go on.
  // Returns the number of datagrams read.
  size_t relayStrict(eventloop::EventLoop& loop, eventloop::EventLoop::Token self, Batch& b);
  // One batch into `reads`: the number of datagrams, 0 when the relay has
  // nothing more to do in this wake-up (none waiting, or the read failed and
  // the relay has ended). Fewer than a batch means the queue was found empty.
  size_t read(eventloop::EventLoop& loop, eventloop::EventLoop::Token self, mmsghdr* reads);
  // Counts a datagram StrictSource refused. The first one is logged, and the
  // first after a sender is learned or forgotten.
  void dropForeign(const Sender& from, std::string_view why);
  // Logs "video exit" the first time the relay ends, whether by Stop or by a
  // failed read.
  void Exit() {
    if (!exited.exchange(true)) logger.Info("video exit");
  }

  // in is read only by the loop, and closed by Stop once the loop has let go
  // of it. out is written by the loop through `sender` without a lock (Stop
  // closes it only after that) and by WriteOneNack under a shared
  // socketMutex; Stop closes it under the exclusive lock.
  Socket in;
  Socket out GUARDED_BY(socketMutex);
  mutable common::SharedMutex socketMutex;
  const std::string outAddress;
  const uint16_t listenPort;
  BatchSender sender;  // on `out`, by the loop only
  const size_t maxPacketBytes;
  RetransmissionBuffer buffer;
  logger::Logger logger;
  std::atomic<bool> exited{false};
  // The loop registration of the listening socket, set once by Register.
  std::atomic<eventloop::EventLoop::Token> token{0};

  // StrictSource: set before the relay is registered with its loop, then
  // read-only. The sender is the loop's alone; ForgetSource reaches it
  // through forgetRequests, which the loop compares with forgetsSeen.
  bool strict = false;
  uint32_t ssrc = 0;
  std::atomic<uint64_t> forgetRequests{0};
  uint64_t forgetsSeen = 0;
  bool learned = false;
  Sender source{};
  bool foreignLogged = false;

  struct Counters {
    std::atomic<uint64_t> datagramsRelayed{0};
    std::atomic<uint64_t> bytesRelayed{0};
    std::atomic<uint64_t> forwardErrors{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> oversized{0};
    std::atomic<uint64_t> nackFound{0};
    std::atomic<uint64_t> nackMissing{0};
    std::atomic<uint64_t> resent{0};
    std::atomic<uint64_t> resentBytes{0};
    std::atomic<uint64_t> foreign{0};
  };
  mutable Counters counters;
};

common::Result<std::shared_ptr<RtpRetranslator>> NewRTPRetranslator(std::string_view listenAddress,
                                                                   std::string_view outAddress,
                                                                   int64_t videoBufferSizeMs, logger::Logger log,
                                                                   std::shared_ptr<RelayEngine> engine) {
  return NewRTPRetranslator(listenAddress, outAddress, BufferLimits{.windowMs = videoBufferSizeMs}, std::move(log),
                            std::move(engine));
}

common::Result<std::shared_ptr<RtpRetranslator>> NewRTPRetranslator(std::string_view listenAddress,
                                                                   std::string_view outAddress,
                                                                   const BufferLimits& limits, logger::Logger log,
                                                                   std::shared_ptr<RelayEngine> engine) {
  if (!engine) return common::Fail("nil relay engine");
  auto out = DialUDP(outAddress);
  if (!out) return std::unexpected(out.error());
  // On failure `out` is closed by its destructor, so nothing stays open.
  auto in = ListenUDP(listenAddress);
  if (!in) return std::unexpected(in.error());
  // A key frame arrives as a burst of packets; a deeper receive queue rides it
  // out while the loop serves other outputs. The kernel caps the size.
  const int receiveBuffer = kReceiveBufferBytes;
  (void)::setsockopt(in->Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  auto core = std::make_shared<RtpRetranslator::Core>(std::move(*in), std::move(*out), std::string(outAddress),
                                                      limits, std::move(log));
  return std::make_shared<RtpRetranslator>(RtpRetranslator::Private{}, std::move(core), std::move(engine));
}

RtpRetranslator::RtpRetranslator(Private, std::shared_ptr<Core> core, std::shared_ptr<RelayEngine> engine)
    : core_(std::move(core)), engine_(std::move(engine)) {}

RtpRetranslator::~RtpRetranslator() { Stop(); }

void RtpRetranslator::StrictSource(uint32_t ssrc) {
  common::MutexLock lock(lifecycleMutex_);
  // Registering with the loop (Start) publishes these to the loop thread.
  if (started_ || closed_) return;
  core_->strict = true;
  core_->ssrc = ssrc;
}

void RtpRetranslator::ForgetSource() { core_->forgetRequests.fetch_add(1, std::memory_order_release); }

void RtpRetranslator::Start() {
  common::MutexLock lock(lifecycleMutex_);
  if (started_ || closed_) return;
  started_ = true;
  std::shared_ptr<RelayEngine> engine = engine_;
  eventloop::EventLoop& loop = engine->Pick();
  if (auto registered = Core::Register(core_, loop); !registered) {
    core_->logger.Errorf("can't start the video relay: {}", registered.error());
    return;
  }
  loop_ = &loop;
  loopOwner_ = std::move(engine);
}

common::Result<void> RtpRetranslator::Core::Register(const std::shared_ptr<Core>& core, eventloop::EventLoop& loop) {
  // The registration holds a share of the core: a relay in the middle of a
  // batch keeps its sockets and buffer even if the retranslator goes away.
  // Edge-triggered: a wake-up reads one batch, and a short one means the
  // queue was seen empty, so a socket is not polled again until a datagram
  // comes. A full batch re-arms (rearm): one epoll_ctl per 64 datagrams,
  // paid only by a stream that fills whole batches.
  auto token = loop.Add(core->in.Fd(), EPOLLIN | EPOLLET, [core, &loop](eventloop::EventLoop::Token self, uint32_t) {
    core->Relay(loop, self);
  });
  if (!token) return std::unexpected(token.error());
  core->token.store(*token, std::memory_order_release);
  return {};
}

void RtpRetranslator::Core::rearm(eventloop::EventLoop& loop, eventloop::EventLoop::Token token) {
  if (auto modified = loop.Modify(token, EPOLLIN | EPOLLET); !modified) {
    logger.Errorf("can't keep relaying video: {}", modified.error());
    Exit();
  }
}

void RtpRetranslator::Stop() {
  {
    common::MutexLock lock(lifecycleMutex_);
    if (!closed_) {
      closed_ = true;
      if (loop_ != nullptr) {
        // Once Remove returns the loop is done with the sockets: only then may
        // they close, or a reused descriptor number could be read by the loop.
        loop_->Remove(core_->token.load(std::memory_order_acquire));
        loop_ = nullptr;
        // A stop may come late (a teardown running while the service shuts
        // down): the engine stayed alive for it until here.
        loopOwner_.reset();
        core_->Exit();
      }
      core_->in.Close();
      common::WriterLock socketLock(core_->socketMutex);
      core_->out.Close();
    }
  }
  ClearBuffer();
}

size_t RtpRetranslator::Core::read(eventloop::EventLoop& loop, eventloop::EventLoop::Token self, mmsghdr* reads) {
  // MSG_TRUNC: msg_len is a datagram's full length even when it was cut.
  int n;
  do {
    n = ::recvmmsg(in.Fd(), reads, kRelayBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // A failed read ends this output's relay for good, and only this one.
    Exit();
    loop.Remove(self);
    return 0;
  }
  return static_cast<size_t>(n);
}

void RtpRetranslator::Core::Relay(eventloop::EventLoop& loop, eventloop::EventLoop::Token token) {
  Batch& b = ThreadBatch();
  if (strict) {
    if (relayStrict(loop, token, b) == kRelayBatch) rearm(loop, token);
    return;
  }
  const size_t count = read(loop, token, b.reads.data());
  if (count == 0) return;
  size_t stored = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = b.reads[i].msg_len;
    const size_t received = std::min(length, kReadBufferSize);
    const std::span<const uint8_t> bytes(b.storage.get() + i * kReadBufferSize, received);
    b.sendVecs[i].iov_len = received;

    RetransmissionBuffer::Item& item = b.stored[stored];
    if (length > kReadBufferSize) {
      // A cut packet is not the packet that was sent; it must not be re-sent.
      counters.malformed.fetch_add(1, kRelaxed);
      logger.Warnf("can't unmarshal rtp packet: datagram of {} bytes cut to {}\n", length, received);
    } else if (length > maxPacketBytes) {
      // Relayed, but too long to be worth its room in the buffer.
      counters.oversized.fetch_add(1, kRelaxed);
    } else if (auto err = ParseView(bytes, item.view)) {
      counters.malformed.fetch_add(1, kRelaxed);
      logger.Warnf("can't unmarshal rtp packet: {}\n", err->Message());
    } else {
      item.bytes = bytes;
      ++stored;
    }
  }
  if (stored > 0) buffer.PushAll(std::span(b.stored.data(), stored));
  // Always the received bytes, whether or not they parsed.
  const BatchSender::Result f = sender.Send(std::span(b.sendVecs.data(), count));
  if (f.sent > 0) {
    counters.datagramsRelayed.fetch_add(f.sent, kRelaxed);
    counters.bytesRelayed.fetch_add(f.bytes, kRelaxed);
  }
  if (f.failed > 0) counters.forwardErrors.fetch_add(f.failed, kRelaxed);
  if (count == kRelayBatch) rearm(loop, token);
}

size_t RtpRetranslator::Core::relayStrict(eventloop::EventLoop& loop, eventloop::EventLoop::Token self, Batch& b) {
  const size_t count = read(loop, self, b.namedReads.data());
  if (count == 0) return 0;
  // Looked at after the read: a forget that came before these datagrams were
  // received applies to them.
  if (const uint64_t forgets = forgetRequests.load(std::memory_order_acquire); forgets != forgetsSeen) {
    forgetsSeen = forgets;
    if (learned) logger.Infof("rtp source {} forgotten: the next packet with ssrc {} sets it", SenderText(source), ssrc);
    learned = false;
    foreignLogged = false;
  }
  size_t stored = 0;
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = b.namedReads[i].msg_len;
    const size_t received = std::min(length, kReadBufferSize);
    uint8_t* const at = b.storage.get() + i * kReadBufferSize;
    const std::span<const uint8_t> bytes(at, received);
    const Sender& from = b.senders[i];
    b.namedReads[i].msg_hdr.msg_namelen = sizeof(Sender);

    const bool fromSource = learned && SameSender(from, source);
    if (learned && !fromSource) {
      dropForeign(from, "not the learned sender");
      continue;
    }
    RetransmissionBuffer::Item& item = b.stored[stored];
    const bool cut = length > kReadBufferSize;
    const std::optional<ParseError> err = cut ? std::nullopt : ParseView(bytes, item.view);
    if (cut || err) {
      if (!fromSource) {
        dropForeign(from, "not rtp");
        continue;
      }
      counters.malformed.fetch_add(1, kRelaxed);
      if (cut) {
        logger.Warnf("can't unmarshal rtp packet: datagram of {} bytes cut to {}\n", length, received);
      } else {
        logger.Warnf("can't unmarshal rtp packet: {}\n", err->Message());
      }
      b.keptVecs[kept++] = {at, received};
      continue;
    }
    if (SSRCOf(bytes) != ssrc) {
      dropForeign(from, "another ssrc");
      continue;
    }
    if (!learned) {
      learned = true;
      source = from;
      foreignLogged = false;
      logger.Infof("rtp source {} learned for ssrc {}", SenderText(source), ssrc);
    }
    item.bytes = bytes;
    ++stored;
    b.keptVecs[kept++] = {at, received};
  }
  if (stored > 0) buffer.PushAll(std::span(b.stored.data(), stored));
  if (kept == 0) return count;
  const BatchSender::Result f = sender.Send(std::span(b.keptVecs.data(), kept));
  if (f.sent > 0) {
    counters.datagramsRelayed.fetch_add(f.sent, kRelaxed);
    counters.bytesRelayed.fetch_add(f.bytes, kRelaxed);
  }
  if (f.failed > 0) counters.forwardErrors.fetch_add(f.failed, kRelaxed);
  return count;
}

void RtpRetranslator::Core::dropForeign(const Sender& from, std::string_view why) {
  counters.foreign.fetch_add(1, kRelaxed);
  // A stray flood would otherwise log a line per datagram; the counter has the rest.
  if (foreignLogged) return;
  foreignLogged = true;
  logger.Warnf("rtp packet from unknown ip:port dropped: {} ({}); further drops are only counted", SenderText(from),
               why);
}

bool RtpRetranslator::PushToBuffer(std::span<const uint8_t> datagram) {
  PacketView view;
  if (ParseView(datagram, view)) return false;
  core_->buffer.Push(datagram, view);
  return true;
}

void RtpRetranslator::PushToBuffer(const Packet& packet) {
  std::vector<uint8_t> bytes;
  if (Serialize(packet, bytes)) return;
  (void)PushToBuffer(bytes);
}

common::Result<RtpRetranslator::PacketPtr> RtpRetranslator::GetFromBuffer(uint16_t sequenceNumber) const {
  std::vector<uint8_t> bytes;
  auto packet = std::make_shared<Packet>();
  // The stored bytes parsed when they were stored, so they parse again.
  if (!core_->buffer.CopyOut(sequenceNumber, bytes) || Parse(bytes, *packet)) {
    core_->counters.nackMissing.fetch_add(1, kRelaxed);
    return common::Failf("key {} dosn't exist in buffer", sequenceNumber);
  }
  core_->counters.nackFound.fetch_add(1, kRelaxed);
  return packet;
}

common::Result<void> RtpRetranslator::WriteOneNack(const Packet& packet) {
  std::vector<uint8_t> bytes;
  if (auto err = Serialize(packet, bytes)) {
    common::Error e(err->Message());
    core_->logger.Error(e);
    return std::unexpected(e);
  }
  ssize_t sent;
  int sendErrno = 0;
  {
    common::ReaderLock lock(core_->socketMutex);
    if (!core_->out.Valid()) {
      sent = -1;
      sendErrno = EBADF;
    } else {
      sent = ::send(core_->out.Fd(), bytes.data(), bytes.size(), 0);
      if (sent < 0) sendErrno = errno;
    }
  }
  if (sent < 0) {
    common::Error e(sendErrno == EBADF
                        ? fmt::format("write udp {}: use of closed network connection", core_->outAddress)
                        : fmt::format("write udp {}: {}", core_->outAddress, std::strerror(sendErrno)));
    core_->logger.Error(e);
    return std::unexpected(e);
  }
  core_->counters.resent.fetch_add(1, kRelaxed);
  core_->counters.resentBytes.fetch_add(bytes.size(), kRelaxed);
  return {};
}

void RtpRetranslator::ClearBuffer() { core_->buffer.Clear(); }

const std::string& RtpRetranslator::RetranslatorOutputVideoAddr() const { return core_->outAddress; }

uint16_t RtpRetranslator::ListenPort() const { return core_->listenPort; }

void RtpRetranslator::WatchVideoBuffer() const {
  std::string dump = fmt::format("{} entries [", core_->buffer.Size());
  bool first = true;
  Packet p;
  core_->buffer.ForEach([&](std::span<const uint8_t> bytes) {
    if (Parse(bytes, p)) return;
    if (!first) dump += ' ';
    first = false;
    dump += Describe(p);
  });
  dump += ']';
  core_->logger.Infof("video buffer: {}", dump);
}

RelayStats RtpRetranslator::Stats() const {
  const Core::Counters& c = core_->counters;
  RelayStats s;
  s.DatagramsRelayed = c.datagramsRelayed.load(kRelaxed);
  s.BytesRelayed = c.bytesRelayed.load(kRelaxed);
  s.ForwardErrors = c.forwardErrors.load(kRelaxed);
  s.MalformedDatagrams = c.malformed.load(kRelaxed);
  s.OversizedDatagrams = c.oversized.load(kRelaxed);
  s.NackFound = c.nackFound.load(kRelaxed);
  s.NackMissing = c.nackMissing.load(kRelaxed);
  s.PacketsResent = c.resent.load(kRelaxed);
  s.BytesResent = c.resentBytes.load(kRelaxed);
  const BufferUsage usage = core_->buffer.Usage();
  s.BufferEntries = usage.entries;
  s.BufferBytes = usage.footprintBytes;
  s.BufferBudgetEvictions = usage.budgetEvictions;
  s.ForeignDatagrams = c.foreign.load(kRelaxed);
  return s;
}

size_t RtpRetranslator::BufferFootprintBytes() const { return core_->buffer.FootprintBytes(); }

}  // namespace rtp
