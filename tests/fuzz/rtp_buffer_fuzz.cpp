// Fuzz target: the retransmission buffer unit on its own, fed with datagrams
// as the relay receives them (any bytes; only those that parse as RTP are
// stored), checked against a plain model of the buffer's rule:
//   - a push stores the bytes under their sequence number; a stored key keeps
//     its place in the order and gets the new bytes;
//   - then, when 2000 entries or more are stored, the oldest entry is removed
//     if its age, (new timestamp - its timestamp) as signed 64-bit RTP ticks
//     turned into single-precision milliseconds at 90 kHz, is greater than the
//     window; at most that one entry goes.
// and the buffer's limits:
//   - a packet longer than the longest stored is not stored and changes nothing;
//   - the memory the buffer holds never exceeds its byte budget; a packet that
//     does not fit first evicts the oldest entries, and only when the log has
//     used its segments (all but the one kept for compaction).
// The model learns how many entries the budget took from the buffer's count
// and removes as many of its oldest before it stores the packet.
// After every operation the number of entries must agree; a copy-out must
// give exactly the bytes the model holds, and the order of the entries must
// be the model's.
//
// Program (big-endian fields): window ms (i16), budget (u8: 2 MiB plus that
// many 64 KiB), longest stored packet (u8: 0 for 12000 bytes, else 12 plus 8
// times it), then operations, each one byte whose low two bits pick it:
//   0 push       length(u8), then that many bytes taken as the datagram
//   1 bulk push  count(u16, 1..4096) seq(u16) seq step(u8) ts(u32) ts step(i16) size(u8)
//   2 copy out   seq(u16)
//   3 clear the buffer when the op byte's bit 2 is set, else compare everything

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "buffer_model.h"
#include "fuzz_support.h"
#include "rtp/packet.h"
#include "rtp/retransmission_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Model = fuzz::BufferModel<Bytes>;

struct Limited {
  rtp::RetransmissionBuffer& buffer;
  Model& model;
  const rtp::BufferLimits limits;

  // Segments the log may fill before a packet has to make room.
  size_t SegmentsForPushes() const {
    return (std::max(limits.maxBytes, rtp::kMinBufferMaxBytes) - rtp::kBufferIndexBytes) / rtp::kBufferSegmentBytes -
           1;
  }
};

void Push(Limited& l, const Bytes& bytes) {
  rtp::PacketView v;
  if (rtp::ParseView(bytes, v)) return;  // not RTP: the relay forwards it and stores nothing
  fuzz::Check(v.Size == bytes.size() && v.HeaderSize <= v.Size, "view sizes");
  const rtp::BufferUsage before = l.buffer.Usage();
  l.buffer.Push(bytes, v);
  const rtp::BufferUsage after = l.buffer.Usage();
  fuzz::Check(after.footprintBytes <= std::max(l.limits.maxBytes, rtp::kMinBufferMaxBytes), "over the budget",
              fmt::format("{} bytes", after.footprintBytes));
  if (bytes.size() > l.limits.maxPacketBytes) {
    fuzz::Check(after.entries == before.entries && after.budgetEvictions == before.budgetEvictions,
                "a packet too long to store changed the buffer");
    return;
  }
  const uint64_t evicted = after.budgetEvictions - before.budgetEvictions;
  if (evicted > 0) {
    fuzz::Check(before.footprintBytes >= l.SegmentsForPushes() * rtp::kBufferSegmentBytes,
                "evicted for the budget before the log was full", fmt::format("{} bytes", before.footprintBytes));
  }
  for (uint64_t i = 0; i < evicted; ++i) l.model.EvictOldest();
  l.model.Push(v.SequenceNumber, v.Timestamp, bytes);
}

void CheckOne(const rtp::RetransmissionBuffer& b, const Model& m, uint16_t seq) {
  Bytes got;
  const bool found = b.CopyOut(seq, got);
  const Bytes* want = m.Find(seq);
  fuzz::Check(found == (want != nullptr), "presence differs", fmt::format("seq {}", seq));
  if (want != nullptr) fuzz::Check(got == *want, "stored bytes differ", fmt::format("seq {}", seq));
}

void CheckAll(const rtp::RetransmissionBuffer& b, const Model& m) {
  fuzz::Check(b.Size() == m.Size(), "size", fmt::format("buffer {}, model {}", b.Size(), m.Size()));
  size_t i = 0;
  b.ForEach([&](std::span<const uint8_t> bytes) {
    fuzz::Check(i < m.Order().size(), "more entries than the model");
    const Bytes* want = m.Find(m.Order()[i]);
    fuzz::Check(want != nullptr && Bytes(bytes.begin(), bytes.end()) == *want, "order or bytes differ",
                fmt::format("entry {}", i));
    ++i;
  });
  fuzz::Check(i == m.Size(), "fewer entries than the model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const int64_t windowMs = in.I16();
  const size_t budget = rtp::kMinBufferMaxBytes + in.U8() * rtp::kBufferSegmentBytes;
  const uint8_t longest = in.U8();
  const rtp::BufferLimits limits{.windowMs = windowMs,
                                 .maxBytes = budget,
                                 .maxPacketBytes = longest == 0 ? rtp::kDefaultBufferMaxPacketBytes : 12u + 8u * longest};
  rtp::RetransmissionBuffer buffer(limits);
  Model model(windowMs);
  Limited l{buffer, model, limits};
  while (!in.Empty()) {
    const uint8_t op = in.U8();
    switch (op & 3) {
      case 0: {
        const std::string raw = in.Bytes(in.U8());
        Push(l, Bytes(raw.begin(), raw.end()));
        fuzz::Check(buffer.Size() == model.Size(), "size after push");
        break;
      }
      case 1: {
        const fuzz::BulkRun run = fuzz::BulkRun::Read(in);
        const size_t payload = in.U8() * 8u;
        Bytes b(12 + payload, 0);
        b[0] = 0x80;
        b[1] = 96;
        run.ForEach([&](size_t i, uint16_t seq, uint32_t ts) {
          b[2] = static_cast<uint8_t>(seq >> 8);
          b[3] = static_cast<uint8_t>(seq);
          b[4] = static_cast<uint8_t>(ts >> 24);
          b[5] = static_cast<uint8_t>(ts >> 16);
          b[6] = static_cast<uint8_t>(ts >> 8);
          b[7] = static_cast<uint8_t>(ts);
          if (payload > 0) b[12] = static_cast<uint8_t>(i);
          Push(l, b);
        });
        fuzz::Check(buffer.Size() == model.Size(), "size after bulk push");
        break;
      }
      case 2:
        CheckOne(buffer, model, in.U16());
        break;
      case 3:
        if ((op & 4) != 0) {
          buffer.Clear();
          model.Clear();
          fuzz::Check(buffer.Size() == 0 && buffer.FootprintBytes() == 0, "clear left something");
        } else {
          CheckAll(buffer, model);
        }
        break;
    }
  }
  CheckAll(buffer, model);
  return 0;
}
