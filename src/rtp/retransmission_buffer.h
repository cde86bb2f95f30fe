#pragma once

// The retransmission buffer of one relay: the last relayed RTP packets by
// sequence number, as the bytes that were received, for answering NACKs.
//
// Storage is reused: a 65536-slot index by sequence number linked in insertion
// order, and the packet bytes written one after another into segments of
// 64 KiB (a log), each packet in one piece. Replacing or removing a packet
// only marks its bytes dead; a segment left with nothing live is recycled.
// Packets normally leave in the order they came, so whole segments empty in
// turn; should replacements leave dead bytes scattered, a Push moves the live
// packets of the oldest segment to the head of the log whenever dead bytes
// exceed a quarter of the live ones (plus two segments). Once the buffer has
// reached its steady size, storing a packet allocates nothing.
//
// The memory is bounded by a byte budget: the index at its largest is
// reserved out of it, and the rest is a number of segments the log never
// exceeds. A packet that finds the log full makes room by evicting the oldest
// entries first, whatever the window says; below the budget only the window
// rule evicts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/mutex.h"
#include "rtp/packet.h"

namespace rtp {

// Buffer size at or above which the oldest entry is considered for eviction.
inline constexpr size_t kEvictionThreshold = 2000;
// RTP clock rate used to turn timestamp differences into milliseconds.
inline constexpr int64_t kVideoClockRate = 90000;
// One entry per sequence number.
inline constexpr size_t kMaxBufferEntries = 65536;
// The unit in which the log takes memory.
inline constexpr size_t kBufferSegmentBytes = size_t{64} << 10;
// The index by sequence number at its largest, reserved out of every budget.
inline constexpr size_t kBufferIndexBytes = kMaxBufferEntries * 24;
// Default and least byte budget of one buffer, index included.
inline constexpr size_t kDefaultBufferMaxBytes = size_t{64} << 20;
inline constexpr size_t kMinBufferMaxBytes = size_t{2} << 20;
// Default length of the longest packet stored (the relay's largest datagram).
inline constexpr size_t kDefaultBufferMaxPacketBytes = 12000;

// What one buffer may keep.
struct BufferLimits {
  // Entries whose RTP time lies more than this before the newest packet's are
  // evicted, one per Push, once 2000 entries are stored.
  int64_t windowMs = 30000;
  // Memory for the entries, the index included; a smaller value is taken as
  // kMinBufferMaxBytes.
  size_t maxBytes = kDefaultBufferMaxBytes;
  // Longer packets are not stored; a larger value is taken as the longest a
  // segment holds.
  size_t maxPacketBytes = kDefaultBufferMaxPacketBytes;
};

// What the buffer holds, read at once.
struct BufferUsage {
  size_t entries = 0;
  size_t footprintBytes = 0;     // as FootprintBytes()
  uint64_t budgetEvictions = 0;  // entries evicted to stay within the byte budget, ever
};

// Thread-safe: Push and Clear take the buffer's lock exclusively, the readers
// shared.
class RetransmissionBuffer {
 public:
  explicit RetransmissionBuffer(const BufferLimits& limits);
  // The default limits with this window.
  explicit RetransmissionBuffer(int64_t windowMs);
  ~RetransmissionBuffer();
  RetransmissionBuffer(const RetransmissionBuffer&) = delete;
  RetransmissionBuffer& operator=(const RetransmissionBuffer&) = delete;

  // Stores `bytes`, a packet that `view` describes (ParseView of the same
  // bytes), under its sequence number: a stored key keeps its place in the
  // order and gets the new bytes, a new key goes to the newest end. Then, with
  // 2000 entries or more, removes the oldest entry if its age, measured
  // against this packet's RTP timestamp without wrap handling, exceeds the
  // window. Bytes longer than the limit's maxPacketBytes are not stored.
  // When the packet does not fit within the byte budget, the oldest entries
  // are evicted first until it does.
  void Push(std::span<const uint8_t> bytes, const PacketView& view);

  // One packet for PushAll.
  struct Item {
    std::span<const uint8_t> bytes;
    PacketView view;
  };
  // Push of each item in turn, under one taking of the lock.
  void PushAll(std::span<const Item> items);

  // Copies the bytes stored under `sequenceNumber` into `out` (resized) and
  // returns true, or returns false when nothing is stored there. The copy is
  // taken under the lock, so it stays intact whatever happens to the entry.
  bool CopyOut(uint16_t sequenceNumber, std::vector<uint8_t>& out) const;

  // Removes every entry and gives the byte storage back.
  void Clear();

  size_t Size() const;
  BufferUsage Usage() const;

  // Calls `f(bytes)` for every entry, oldest first, under the shared lock;
  // `bytes` is the stored copy and valid only during the call.
  template <typename F>
  void ForEach(F&& f) const {
    common::ReaderLock lock(mutex_);
    for (int32_t s = head_; s >= 0; s = slots_[static_cast<size_t>(s)].next) {
      f(bytesLocked(slots_[static_cast<size_t>(s)]));
    }
  }

  // Bytes of memory the buffer holds for its entries (index pages touched not
  // counted): segments, spare ones included, and one index slot per entry.
  // Never more than the byte budget.
  size_t FootprintBytes() const;

  // The longest packet a segment holds.
  static constexpr size_t kMaxStoredBytes = kBufferSegmentBytes - 4;

 private:
  // One index slot per sequence number; `used` tells whether it holds an entry.
  // Zero-filled memory is an empty slot, so the index can live in pages the
  // kernel hands out lazily.
  struct Slot {
    uint32_t segment;  // where the packet's record is
    uint32_t offset;
    uint32_t timestamp;
    int32_t prev;  // neighbours in insertion order, -1 at the ends
    int32_t next;
    uint16_t length;
    uint8_t used;
  };
  struct FreeDeleter {
    void operator()(Slot* p) const;
  };
  struct Segment;
  // A segment of the log: its memory (none once given back), the bytes written
  // and those still live, and its neighbours among the segments in use,
  // oldest first.
  struct SegmentInfo {
    std::unique_ptr<Segment> memory;
    uint32_t end = 0;
    uint32_t live = 0;
    int32_t older = -1;
    int32_t newer = -1;
  };

  void pushLocked(std::span<const uint8_t> bytes, const PacketView& view) REQUIRES(mutex_);
  bool fitsLocked(size_t record) const REQUIRES_SHARED(mutex_);
  void makeRoomLocked(size_t record) REQUIRES(mutex_);
  void unlinkLocked(uint16_t seq) REQUIRES(mutex_);
  // Appends the record; a new segment is opened only while fewer than
  // `segmentLimit` are in use.
  bool appendLocked(uint16_t seq, std::span<const uint8_t> bytes, Slot& slot, size_t segmentLimit) REQUIRES(mutex_);
  void killLocked(const Slot& slot) REQUIRES(mutex_);
  bool openSegmentLocked(size_t segmentLimit) REQUIRES(mutex_);
  void recycleLocked(uint32_t segment) REQUIRES(mutex_);
  void compactLocked() REQUIRES(mutex_);
  std::span<const uint8_t> bytesLocked(const Slot& slot) const REQUIRES_SHARED(mutex_);

  const int64_t windowMs_;
  const size_t maxPacketBytes_;
  // Segments the log may use: pushes stop one short of it, so that compaction
  // always has a segment to move into.
  const size_t maxSegments_;
  mutable common::SharedMutex mutex_;
  std::unique_ptr<Slot[], FreeDeleter> slots_ GUARDED_BY(mutex_);  // and the slots it points to
  int32_t head_ GUARDED_BY(mutex_) = -1;  // oldest entry's sequence number
  int32_t tail_ GUARDED_BY(mutex_) = -1;  // newest entry's sequence number
  size_t size_ GUARDED_BY(mutex_) = 0;
  std::vector<SegmentInfo> segments_ GUARDED_BY(mutex_);
  std::vector<uint32_t> spare_ GUARDED_BY(mutex_);   // segments not in use that keep their memory
  std::vector<uint32_t> unused_ GUARDED_BY(mutex_);  // segments without memory
  int32_t oldestSegment_ GUARDED_BY(mutex_) = -1;    // segments in use, oldest to newest; the
  int32_t newestSegment_ GUARDED_BY(mutex_) = -1;    // newest is the one written to
  size_t segmentsInUse_ GUARDED_BY(mutex_) = 0;  // from oldestSegment_ to newestSegment_
  size_t liveBytes_ GUARDED_BY(mutex_) = 0;      // records of stored entries, headers included
  size_t writtenBytes_ GUARDED_BY(mutex_) = 0;   // records in the segments in use, live or dead
  uint64_t budgetEvictions_ GUARDED_BY(mutex_) = 0;
};

}  // namespace rtp
