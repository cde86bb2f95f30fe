#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "logger/logger.h"
#include "rtp/ordered_map.h"
#include "rtp/packet.h"
#include "rtp/udp.h"

namespace rtp {

// Size of the storage one datagram is read into; a longer datagram is cut.
inline constexpr size_t kReadBufferSize = 12000;
// Datagrams the relay reads (and sends) with one system call at most.
inline constexpr size_t kRelayBatch = 16;
// Buffer size at or above which the oldest entry is considered for eviction.
inline constexpr size_t kEvictionThreshold = 2000;
// RTP clock rate used to turn timestamp differences into milliseconds.
inline constexpr int64_t kVideoClockRate = 90000;

// A point-in-time copy of a relay's counters.
struct RelayStats {
  uint64_t DatagramsRelayed = 0;    // datagrams forwarded to the output
  uint64_t BytesRelayed = 0;        // bytes of those datagrams
  uint64_t ForwardErrors = 0;       // datagrams whose forwarding send failed
  uint64_t MalformedDatagrams = 0;  // datagrams forwarded but not stored (not RTP, or cut)
  uint64_t NackFound = 0;           // GetFromBuffer lookups answered
  uint64_t NackMissing = 0;         // GetFromBuffer lookups for a sequence number not stored
  uint64_t PacketsResent = 0;       // WriteOneNack sends that succeeded
  uint64_t BufferEntries = 0;       // packets stored now
};

// The media path of one translator: receives the transcoder's RTP on a local
// UDP port, forwards every datagram unchanged to the output's video address,
// keeps the parsed packets in a retransmission buffer keyed by sequence number,
// and re-sends stored packets on NACK.
//
// Lifecycle: NewRTPRetranslator, Start once, any number of GetFromBuffer /
// WriteOneNack pairs from other threads, then Stop. Stop (idempotent) ends the
// relay thread and closes both sockets; the destructor stops as well.
class RtpRetranslator {
  struct Private {};

 public:
  using PacketPtr = std::shared_ptr<const Packet>;

  RtpRetranslator(Private, Socket in, Socket out, std::string outAddress, int64_t videoBufferSizeMs,
                  logger::Logger log);
  ~RtpRetranslator();
  RtpRetranslator(const RtpRetranslator&) = delete;
  RtpRetranslator& operator=(const RtpRetranslator&) = delete;

  // Opens a UDP socket connected to `outAddress` (host:port, resolved now) and
  // one bound to `listenAddress` (":port" means every local address). On error
  // nothing stays open. The buffer starts empty and nothing is relayed yet.
  friend common::Result<std::shared_ptr<RtpRetranslator>> NewRTPRetranslator(std::string_view listenAddress,
                                                                             std::string_view outAddress,
                                                                             int64_t videoBufferSizeMs,
                                                                             logger::Logger log);

  // Starts the relay thread. Only the first call after construction has an
  // effect; after Stop it does nothing.
  void Start();

  // Ends the relay thread ("video exit" is logged when it was running), closes
  // both sockets once and empties the buffer. Safe to call again and from any
  // thread but the relay thread; when it returns, the listen port is free.
  void Stop();

  // Stores `packet` under its sequence number (a stored key keeps its place and
  // gets the new packet), then removes the oldest entry if the buffer holds
  // 2000 entries or more and that entry is older than the window, measured
  // against `packet`'s RTP timestamp. Called by the relay thread.
  void PushToBuffer(PacketPtr packet);

  // The stored packet with this sequence number, or the error
  // "key <n> dosn't exist in buffer". The packet stays valid and unchanged after
  // its entry is replaced or evicted.
  common::Result<PacketPtr> GetFromBuffer(uint16_t sequenceNumber) const;

  // Serializes `packet` and sends it as one datagram to the output. Failures
  // are logged at error level and returned.
  common::Result<void> WriteOneNack(const Packet& packet);

  // Replaces the buffer by an empty one.
  void ClearBuffer();

  // The output's video address as given.
  const std::string& RetranslatorOutputVideoAddr() const { return outAddress_; }

  // Diagnostic: logs "video buffer: <dump>" at info level, oldest entry first.
  void WatchVideoBuffer() const;

  // The local port receiving the transcoder's RTP (useful with ":0").
  uint16_t ListenPort() const { return listenPort_; }

  // A snapshot of the counters. Cheap; takes the buffer lock only to read its size.
  RelayStats Stats() const;

 private:
  void processVideo();

  // Sockets. in_ is read only by the relay thread and closed by Stop after that
  // thread has been joined. out_ is written by the relay thread without a lock
  // (Stop joins the relay before closing it) and by WriteOneNack under a shared
  // socketMutex_; Stop closes it under the exclusive lock.
  Socket in_;
  Socket out_;
  mutable std::shared_mutex socketMutex_;
  const std::string outAddress_;
  const uint16_t listenPort_;

  mutable std::shared_mutex videoBufferMutex_;
  OrderedMap<uint16_t, PacketPtr> videoBuffer_;  // guarded by videoBufferMutex_
  const int64_t videoBufferSizeMs_;
  logger::Logger logger_;

  std::mutex lifecycleMutex_;  // serialises Start and Stop
  bool started_ = false;       // guarded by lifecycleMutex_
  bool closed_ = false;        // guarded by lifecycleMutex_
  std::thread relay_;          // guarded by lifecycleMutex_
  std::atomic<bool> stopping_{false};

  struct Counters {
    std::atomic<uint64_t> datagramsRelayed{0};
    std::atomic<uint64_t> bytesRelayed{0};
    std::atomic<uint64_t> forwardErrors{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> nackFound{0};
    std::atomic<uint64_t> nackMissing{0};
    std::atomic<uint64_t> resent{0};
  };
  mutable Counters counters_;
};

common::Result<std::shared_ptr<RtpRetranslator>> NewRTPRetranslator(std::string_view listenAddress,
                                                                   std::string_view outAddress,
                                                                   int64_t videoBufferSizeMs, logger::Logger log);

}  // namespace rtp
