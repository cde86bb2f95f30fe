#pragma once

// What the two retransmission-buffer fuzz targets share: the buffer's rule
// written out plainly, and the bulk push that fills it with a run of packets.

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "fuzz_support.h"

namespace fuzz {

// The buffer's rule:
//   - a push stores the value under its sequence number; a stored key keeps
//     its place in the order and gets the new value;
//   - then, when 2000 entries or more are stored, the oldest entry is removed
//     if its age, (new timestamp - its timestamp) as signed 64-bit RTP ticks
//     turned into single-precision milliseconds at 90 kHz, is greater than the
//     window; at most that one entry goes.
template <typename Value>
class BufferModel {
 public:
  explicit BufferModel(int64_t windowMs) : windowMs_(windowMs) {}

  void Push(uint16_t seq, uint32_t timestamp, Value value) {
    auto [it, inserted] = entries_.insert_or_assign(seq, Entry{std::move(value), timestamp});
    if (inserted) order_.push_back(seq);
    if (order_.size() >= 2000) {
      const Entry& oldest = entries_.at(order_.front());
      const int64_t diff = int64_t{timestamp} - int64_t{oldest.timestamp};
      const float ageMs = static_cast<float>(diff) / 90000.0f * 1000.0f;
      if (ageMs > static_cast<float>(windowMs_)) {
        entries_.erase(order_.front());
        order_.pop_front();
      }
    }
  }

  // Removes the oldest entry, as the byte budget of the buffer does.
  void EvictOldest() {
    if (order_.empty()) return;
    entries_.erase(order_.front());
    order_.pop_front();
  }

  // The stored value, or nullptr.
  const Value* Find(uint16_t seq) const {
    auto it = entries_.find(seq);
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  void Clear() {
    entries_.clear();
    order_.clear();
  }

  size_t Size() const { return order_.size(); }
  // The stored sequence numbers, oldest first.
  const std::deque<uint16_t>& Order() const { return order_; }

 private:
  struct Entry {
    Value value;
    uint32_t timestamp;
  };
  const int64_t windowMs_;
  std::deque<uint16_t> order_;
  std::unordered_map<uint16_t, Entry> entries_;
};

// A run of packets with evenly stepped sequence numbers and timestamps, read
// from the input as count(u16, 1..4096) seq(u16) seq step(u8) ts(u32) ts step(i16).
struct BulkRun {
  size_t count = 0;
  uint16_t seq = 0;
  uint8_t seqStep = 0;
  uint32_t timestamp = 0;
  int16_t timestampStep = 0;

  static BulkRun Read(Reader& in) {
    BulkRun r;
    r.count = in.U16() % 4096 + 1;
    r.seq = in.U16();
    r.seqStep = in.U8();
    r.timestamp = in.U32();
    r.timestampStep = in.I16();
    return r;
  }

  // Calls push(index, seq, timestamp) for each packet of the run; timestamps wrap.
  template <typename Push>
  void ForEach(Push&& push) const {
    uint16_t s = seq;
    uint32_t ts = timestamp;
    for (size_t i = 0; i < count; ++i) {
      push(i, s, ts);
      s = static_cast<uint16_t>(s + seqStep);
      ts = static_cast<uint32_t>(ts + static_cast<uint32_t>(static_cast<int32_t>(timestampStep)));
    }
  }
};

}  // namespace fuzz
