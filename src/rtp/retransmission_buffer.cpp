#include "rtp/retransmission_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/mutex.h"

namespace rtp {
namespace {

// A record is the packet's sequence number and length (two 16-bit values in
// the machine's order) followed by its bytes; the header lets compaction walk
// a segment.
constexpr size_t kRecordHeader = 4;
// 64 KiB: about fifty 1200-byte packets, so segments are recycled often and
// the log's slack (the segment being written, the oldest one emptying, two
// spares) stays small beside a buffer of seconds of video.
constexpr size_t kSegmentSize = kBufferSegmentBytes;
// Recycled segments kept for reuse; the rest are given back.
constexpr size_t kSpareSegments = 2;

size_t RecordSize(size_t length) { return kRecordHeader + length; }

// Segments a budget leaves once the whole index is reserved out of it.
constexpr size_t SegmentsWithin(size_t maxBytes) {
  return (std::max(maxBytes, kMinBufferMaxBytes) - kBufferIndexBytes) / kSegmentSize;
}

}  // namespace

static_assert(RetransmissionBuffer::kMaxStoredBytes == kSegmentSize - kRecordHeader);
static_assert(SegmentsWithin(0) >= 4, "the least budget must leave room for a few segments");

struct RetransmissionBuffer::Segment {
  uint8_t bytes[kSegmentSize];
};

void RetransmissionBuffer::FreeDeleter::operator()(Slot* p) const { std::free(p); }

RetransmissionBuffer::RetransmissionBuffer(int64_t windowMs)
    : RetransmissionBuffer(BufferLimits{.windowMs = windowMs}) {}

RetransmissionBuffer::RetransmissionBuffer(const BufferLimits& limits)
    : windowMs_(limits.windowMs),
      maxPacketBytes_(std::min(limits.maxPacketBytes, kMaxStoredBytes)),
      maxSegments_(SegmentsWithin(limits.maxBytes)) {
  static_assert(sizeof(Slot) * kMaxBufferEntries == kBufferIndexBytes);
  // calloc of this size maps fresh zero pages: only the pages of sequence
  // numbers actually stored are ever touched.
  void* mem = std::calloc(kMaxBufferEntries, sizeof(Slot));
  if (mem == nullptr) throw std::bad_alloc();
  slots_.reset(static_cast<Slot*>(mem));
}

RetransmissionBuffer::~RetransmissionBuffer() = default;

std::span<const uint8_t> RetransmissionBuffer::bytesLocked(const Slot& slot) const {
  return {segments_[slot.segment].memory->bytes + slot.offset + kRecordHeader, slot.length};
}

bool RetransmissionBuffer::openSegmentLocked(size_t segmentLimit) {
  if (segmentsInUse_ >= segmentLimit) return false;
  uint32_t id;
  try {
    if (!spare_.empty()) {
      id = spare_.back();
      spare_.pop_back();
    } else if (!unused_.empty()) {
      id = unused_.back();
      segments_[id].memory = std::make_unique_for_overwrite<Segment>();
      unused_.pop_back();
    } else {
      // Room for every id among the recycled ones as well, so that recycling
      // never allocates; the lists grow geometrically, and nothing changes
      // until all the memory is there.
      const size_t ids = segments_.size() + 1;
      if (unused_.capacity() < ids) unused_.reserve(std::max(ids, 2 * unused_.capacity()));
      if (segments_.capacity() < ids) segments_.reserve(std::max(ids, 2 * segments_.capacity()));
      spare_.reserve(kSpareSegments);
      auto memory = std::make_unique_for_overwrite<Segment>();
      id = static_cast<uint32_t>(segments_.size());
      segments_.push_back(SegmentInfo{std::move(memory)});
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int32_t previous = newestSegment_;
  SegmentInfo& s = segments_[id];
  s.end = 0;
  s.live = 0;
  s.older = previous;
  s.newer = -1;
  if (previous >= 0) {
    segments_[static_cast<size_t>(previous)].newer = static_cast<int32_t>(id);
  } else {
    oldestSegment_ = static_cast<int32_t>(id);
  }
  newestSegment_ = static_cast<int32_t>(id);
  ++segmentsInUse_;
  // The segment written until now may hold nothing live any more.
  if (previous >= 0 && segments_[static_cast<size_t>(previous)].live == 0) {
    recycleLocked(static_cast<uint32_t>(previous));
  }
  return true;
}

void RetransmissionBuffer::recycleLocked(uint32_t id) {
  SegmentInfo& s = segments_[id];
  if (s.older >= 0) {
    segments_[static_cast<size_t>(s.older)].newer = s.newer;
  } else {
    oldestSegment_ = s.newer;
  }
  if (s.newer >= 0) {
    segments_[static_cast<size_t>(s.newer)].older = s.older;
  } else {
    newestSegment_ = s.older;
  }
  s.older = s.newer = -1;
  --segmentsInUse_;
  writtenBytes_ -= s.end;
  s.end = s.live = 0;
  if (spare_.size() < kSpareSegments) {
    spare_.push_back(id);
  } else {
    s.memory.reset();
    unused_.push_back(id);
  }
}

bool RetransmissionBuffer::appendLocked(uint16_t seq, std::span<const uint8_t> bytes, Slot& slot,
                                        size_t segmentLimit) {
  const size_t need = RecordSize(bytes.size());
  if (newestSegment_ < 0 || segments_[static_cast<size_t>(newestSegment_)].end + need > kSegmentSize) {
    if (!openSegmentLocked(segmentLimit)) return false;
  }
  const auto id = static_cast<uint32_t>(newestSegment_);
  SegmentInfo& s = segments_[id];
  uint8_t* at = s.memory->bytes + s.end;
  const uint16_t header[2] = {seq, static_cast<uint16_t>(bytes.size())};
  std::memcpy(at, header, kRecordHeader);
  std::memcpy(at + kRecordHeader, bytes.data(), bytes.size());
  slot.segment = id;
  slot.offset = s.end;
  slot.length = static_cast<uint16_t>(bytes.size());
  s.end += static_cast<uint32_t>(need);
  s.live += static_cast<uint32_t>(need);
  liveBytes_ += need;
  writtenBytes_ += need;
  // The log is far larger than the caches, so each line written is first
  // fetched from memory; asking now for the lines of the packet after next
  // (packets of a stream are of similar size) overlaps that wait with work.
  const size_t from = s.end + 2 * need;
  for (size_t line = from; line < std::min(from + need, kSegmentSize); line += 64) {
    __builtin_prefetch(s.memory->bytes + line, 1, 0);
  }
  return true;
}

void RetransmissionBuffer::killLocked(const Slot& slot) {
  const size_t size = RecordSize(slot.length);
  SegmentInfo& s = segments_[slot.segment];
  s.live -= static_cast<uint32_t>(size);
  liveBytes_ -= size;
  if (s.live == 0 && static_cast<int32_t>(slot.segment) != newestSegment_) recycleLocked(slot.segment);
}

void RetransmissionBuffer::compactLocked() {
  // Dead bytes only: the unwritten end of a segment is not counted, no move
  // would gain it back.
  if (oldestSegment_ == newestSegment_ || writtenBytes_ - liveBytes_ <= liveBytes_ / 4 + 2 * kSegmentSize) return;
  // Moves the oldest segment's live records to the head; it is then empty and
  // recycled. Appending may grow segments_, so the segment is looked up anew.
  const auto id = static_cast<uint32_t>(oldestSegment_);
  for (uint32_t at = 0; at < segments_[id].end;) {
    uint16_t header[2];
    std::memcpy(header, segments_[id].memory->bytes + at, kRecordHeader);
    Slot& slot = slots_[header[0]];
    const uint32_t next = at + static_cast<uint32_t>(RecordSize(header[1]));
    if (slot.used != 0 && slot.segment == id && slot.offset == at) {
      const Slot old = slot;
      // The bytes are copied before the old record dies, and the segment being
      // emptied is never the one written to.
      if (!appendLocked(header[0], bytesLocked(old), slot, maxSegments_)) return;
      killLocked(old);  // recycles the segment with its last live record
    }
    at = next;
  }
}

// Takes the entry out of the order; its record is the caller's to kill.
void RetransmissionBuffer::unlinkLocked(uint16_t seq) {
  Slot& s = slots_[seq];
  if (s.prev >= 0) {
    slots_[static_cast<size_t>(s.prev)].next = s.next;
  } else {
    head_ = s.next;
  }
  if (s.next >= 0) {
    slots_[static_cast<size_t>(s.next)].prev = s.prev;
  } else {
    tail_ = s.prev;
  }
  s.used = 0;
  --size_;
}

void RetransmissionBuffer::Push(std::span<const uint8_t> bytes, const PacketView& view) {
  common::WriterLock lock(mutex_);
  pushLocked(bytes, view);
}

void RetransmissionBuffer::PushAll(std::span<const Item> items) {
  common::WriterLock lock(mutex_);
  for (const Item& item : items) pushLocked(item.bytes, item.view);
}

bool RetransmissionBuffer::fitsLocked(size_t record) const {
  return (newestSegment_ >= 0 && segments_[static_cast<size_t>(newestSegment_)].end + record <= kSegmentSize) ||
         segmentsInUse_ + 1 < maxSegments_;
}

void RetransmissionBuffer::makeRoomLocked(size_t record) {
  // Each eviction kills a record; once some segment has nothing live left it
  // is recycled, and a new one may open. An empty buffer uses one segment,
  // which always leaves room.
  while (head_ >= 0 && !fitsLocked(record)) {
    const auto oldest = static_cast<uint16_t>(head_);
    killLocked(slots_[oldest]);
    unlinkLocked(oldest);
    ++budgetEvictions_;
  }
}

void RetransmissionBuffer::pushLocked(std::span<const uint8_t> bytes, const PacketView& view) {
  if (bytes.size() > maxPacketBytes_) return;
  const uint16_t seq = view.SequenceNumber;
  const size_t record = RecordSize(bytes.size());
  // Within the budget this is the one comparison the append repeats. Room is
  // made before the slot is read: the key itself may be the oldest entry.
  if (!fitsLocked(record)) makeRoomLocked(record);
  const size_t pushLimit = maxSegments_ - 1;
  Slot& slot = slots_[seq];
  if (slot.used != 0) {
    // Replace in place: the order links stay, only the bytes change.
    killLocked(slot);
    if (!appendLocked(seq, bytes, slot, pushLimit)) {
      unlinkLocked(seq);
      return;
    }
    slot.timestamp = view.Timestamp;
  } else {
    if (!appendLocked(seq, bytes, slot, pushLimit)) return;
    slot.timestamp = view.Timestamp;
    slot.used = 1;
    slot.prev = tail_;
    slot.next = -1;
    if (tail_ >= 0) {
      slots_[static_cast<size_t>(tail_)].next = seq;
    } else {
      head_ = seq;
    }
    tail_ = seq;
    ++size_;
  }
  if (size_ >= kEvictionThreshold) {
    // Age of the oldest entry against the newest packet's RTP time. No wrap
    // handling: a wrapped timestamp gives a negative age and keeps the entry.
    const Slot& oldest = slots_[static_cast<size_t>(head_)];
    const int64_t diff = int64_t{view.Timestamp} - int64_t{oldest.timestamp};
    const float ageMs = static_cast<float>(diff) / static_cast<float>(kVideoClockRate) * 1000.0f;
    if (ageMs > static_cast<float>(windowMs_)) {
      const auto seqOldest = static_cast<uint16_t>(head_);
      killLocked(slots_[seqOldest]);
      unlinkLocked(seqOldest);
    }
  }
  compactLocked();
}

bool RetransmissionBuffer::CopyOut(uint16_t sequenceNumber, std::vector<uint8_t>& out) const {
  common::ReaderLock lock(mutex_);
  const Slot& slot = slots_[sequenceNumber];
  if (slot.used == 0) return false;
  const std::span<const uint8_t> bytes = bytesLocked(slot);
  out.assign(bytes.begin(), bytes.end());
  return true;
}

void RetransmissionBuffer::Clear() {
  std::vector<SegmentInfo> segments;
  {
    common::WriterLock lock(mutex_);
    for (int32_t s = head_; s >= 0;) {
      Slot& slot = slots_[static_cast<size_t>(s)];
      const int32_t next = slot.next;
      slot = Slot{};
      s = next;
    }
    head_ = tail_ = -1;
    size_ = 0;
    std::swap(segments, segments_);
    spare_.clear();
    unused_.clear();
    oldestSegment_ = newestSegment_ = -1;
    segmentsInUse_ = 0;
    liveBytes_ = writtenBytes_ = 0;
  }
  // The storage is freed here, outside the lock.
}

size_t RetransmissionBuffer::Size() const {
  common::ReaderLock lock(mutex_);
  return size_;
}

size_t RetransmissionBuffer::FootprintBytes() const { return Usage().footprintBytes; }

BufferUsage RetransmissionBuffer::Usage() const {
  common::ReaderLock lock(mutex_);
  // Segments with memory: those in use and the spares.
  return {.entries = size_,
          .footprintBytes = (segments_.size() - unused_.size()) * sizeof(Segment) + size_ * sizeof(Slot),
          .budgetEvictions = budgetEvictions_};
}

}  // namespace rtp
