#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"
#include "eventloop/event_loop.h"
#include "logger/logger.h"
#include "rtp/packet.h"
#include "rtp/retransmission_buffer.h"
#include "rtp/udp.h"

namespace rtp {

// Size of the storage one datagram is read into; a longer datagram is cut (and
// so never stored, whatever the buffer's limits).
inline constexpr size_t kReadBufferSize = 12000;
// Datagrams one output's relay reads (and sends) per wake-up of its loop at
// most: the most a flood on one output delays the others on the same loop
// (about 0.2 ms of work), and large enough that a backlog left while the
// thread was not running drains in few system calls.
inline constexpr size_t kRelayBatch = 64;

// The relay engine: event-loop threads that serve every relay's sockets.
using RelayEngine = eventloop::LoopPool;

// A point-in-time copy of a relay's counters.
struct RelayStats {
  uint64_t DatagramsRelayed = 0;    // datagrams forwarded to the output
  uint64_t BytesRelayed = 0;        // bytes of those datagrams
  uint64_t ForwardErrors = 0;       // datagrams whose forwarding send failed
  uint64_t MalformedDatagrams = 0;  // datagrams forwarded but not stored (not RTP, or cut)
  uint64_t OversizedDatagrams = 0;  // RTP datagrams forwarded but not stored, longer than maxPacketBytes
  uint64_t NackFound = 0;           // GetFromBuffer lookups answered
  uint64_t NackMissing = 0;         // GetFromBuffer lookups for a sequence number not stored
  uint64_t PacketsResent = 0;       // WriteOneNack sends that succeeded
  uint64_t BytesResent = 0;         // bytes of those sends
  uint64_t BufferEntries = 0;       // packets stored now
  uint64_t BufferBytes = 0;         // memory the buffer holds now
  uint64_t BufferBudgetEvictions = 0;  // packets evicted early to stay within the buffer's byte budget
  uint64_t ForeignDatagrams = 0;    // datagrams dropped under StrictSource
};

// The media path of one translator: receives the transcoder's RTP on a local
// UDP port, forwards every datagram unchanged to the output's video address,
// keeps the parsed packets in a retransmission buffer keyed by sequence number,
// and re-sends stored packets on NACK.
//
// The relay runs as a registration of the listening socket with one loop of
// the relay engine, which serves many outputs.
//
// Lifecycle: NewRTPRetranslator, Start once, any number of GetFromBuffer /
// WriteOneNack pairs from other threads, then Stop. Stop (idempotent) ends the
// relay and closes both sockets; the destructor stops as well.
class RtpRetranslator {
  struct Private {};

 public:
  using PacketPtr = std::shared_ptr<const Packet>;
  struct Core;

  RtpRetranslator(Private, std::shared_ptr<Core> core, std::shared_ptr<RelayEngine> engine);
  ~RtpRetranslator();
  RtpRetranslator(const RtpRetranslator&) = delete;
  RtpRetranslator& operator=(const RtpRetranslator&) = delete;

  // Opens a UDP socket connected to `outAddress` (host:port, resolved now) and
  // one bound to `listenAddress` (":port" means every local address). On error
  // nothing stays open. The buffer starts empty and nothing is relayed yet.
  // `engine` serves the relay once started; it is required (without one the
  // call fails and nothing is opened).
  // `limits` bound what the buffer keeps (see RetransmissionBuffer).
  friend common::Result<std::shared_ptr<RtpRetranslator>> NewRTPRetranslator(std::string_view listenAddress,
                                                                             std::string_view outAddress,
                                                                             const BufferLimits& limits,
                                                                             logger::Logger log,
                                                                             std::shared_ptr<RelayEngine> engine);

  // Makes the relay take only the transcoder's stream: RTP packets whose SSRC
  // is `ssrc`, and once the first of them has come, only datagrams from its
  // sender (address and port). Every other datagram is dropped and counted
  // (RelayStats::ForeignDatagrams). From that sender, datagrams that are not
  // RTP are relayed unstored as usual; before it, nothing proves their SSRC,
  // so they are dropped. Call before Start; later calls have no effect.
  void StrictSource(uint32_t ssrc);

  // Forgets the sender learned under StrictSource: the next packet with the
  // SSRC teaches it again. For a transcoder started anew, which sends from
  // another port; call it once the old one has ended, or a datagram it left
  // queued could teach its address again. Any thread; never blocks.
  void ForgetSource();

  // Starts relaying on the least-loaded loop of the engine. Only the first
  // call after construction has an effect; after Stop it does nothing.
  void Start();

  // Ends the relay ("video exit" is logged when it was running and had not
  // ended on its own), closes both sockets once and empties the buffer. Safe to
  // call again and from any thread but a relay loop's; when it returns, the
  // listen port is free and the loop no longer touches this relay.
  void Stop();

  // Stores `datagram` when it is an RTP packet (see RetransmissionBuffer::Push
  // for the rules, the longest packet stored among them) and returns whether
  // it was. Called by the relay.
  bool PushToBuffer(std::span<const uint8_t> datagram);
  // Stores the serialization of `packet`; a packet that cannot be serialized
  // is not stored.
  void PushToBuffer(const Packet& packet);

  // A copy of the stored packet with this sequence number, or the error
  // "key <n> dosn't exist in buffer". The copy is taken under the buffer's
  // lock, so it is intact even if the entry is replaced or evicted meanwhile.
  common::Result<PacketPtr> GetFromBuffer(uint16_t sequenceNumber) const;

  // Serializes `packet` and sends it as one datagram to the output. Failures
  // are logged at error level and returned.
  common::Result<void> WriteOneNack(const Packet& packet);

  // Replaces the buffer by an empty one.
  void ClearBuffer();

  // The output's video address as given.
  const std::string& RetranslatorOutputVideoAddr() const;

  // Diagnostic: logs "video buffer: <dump>" at info level, oldest entry first.
  void WatchVideoBuffer() const;

  // The local port receiving the transcoder's RTP (useful with ":0").
  uint16_t ListenPort() const;

  // A snapshot of the counters. Cheap; takes the buffer lock only to read its usage.
  RelayStats Stats() const;

  // Memory the retransmission buffer holds now, in bytes.
  size_t BufferFootprintBytes() const;

 private:
  // The sockets, the buffer and the counters: shared with the loop
  // registration, which keeps them alive while it runs.
  const std::shared_ptr<Core> core_;
  const std::shared_ptr<RelayEngine> engine_;

  common::Mutex lifecycleMutex_;               // serialises Start and Stop
  bool started_ GUARDED_BY(lifecycleMutex_) = false;
  bool closed_ GUARDED_BY(lifecycleMutex_) = false;
  eventloop::EventLoop* loop_ GUARDED_BY(lifecycleMutex_) = nullptr;  // set while registered
  std::shared_ptr<RelayEngine> loopOwner_ GUARDED_BY(lifecycleMutex_);  // keeps loop_ alive until Stop
};

common::Result<std::shared_ptr<RtpRetranslator>> NewRTPRetranslator(std::string_view listenAddress,
                                                                   std::string_view outAddress,
                                                                   const BufferLimits& limits, logger::Logger log,
                                                                   std::shared_ptr<RelayEngine> engine);
// The same with the default limits and this window.
common::Result<std::shared_ptr<RtpRetranslator>> NewRTPRetranslator(std::string_view listenAddress,
                                                                   std::string_view outAddress,
                                                                   int64_t videoBufferSizeMs, logger::Logger log,
                                                                   std::shared_ptr<RelayEngine> engine);

}  // namespace rtp
