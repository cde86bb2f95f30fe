#include "rtp/retransmission_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "rtp_test_util.h"
#include "sanitized.h"

// Heap allocations of the calling thread, to check that storing allocates
// nothing once the buffer has settled.
namespace {
thread_local size_t tAllocations = 0;
}  // namespace

// g++ pairs the malloc below with the frees of the replaced deletes and, once
// both are inlined, takes them for a mismatch; they are this file's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using rtptest::Bytes;
using rtptest::MakePacket;
using rtptest::Serialized;

constexpr int64_t kWindowMs = 30000;
constexpr uint32_t kWindowTicks = 2700000;  // 30000 ms at 90 kHz

// Pushes the serialization of a packet with this sequence number, timestamp
// and payload size; returns the bytes stored.
Bytes Push(rtp::RetransmissionBuffer& b, uint16_t seq, uint32_t ts, size_t payload = 1) {
  Bytes bytes = Serialized(MakePacket(seq, ts, payload));
  rtp::PacketView v;
  EXPECT_FALSE(rtp::ParseView(bytes, v));
  b.Push(bytes, v);
  return bytes;
}

std::optional<Bytes> Get(const rtp::RetransmissionBuffer& b, uint16_t seq) {
  Bytes out;
  if (!b.CopyOut(seq, out)) return std::nullopt;
  return out;
}

// Sequence numbers, oldest first.
std::vector<uint16_t> Order(const rtp::RetransmissionBuffer& b) {
  std::vector<uint16_t> seqs;
  b.ForEach([&](std::span<const uint8_t> bytes) {
    rtp::PacketView v;
    EXPECT_FALSE(rtp::ParseView(bytes, v));
    seqs.push_back(v.SequenceNumber);
  });
  return seqs;
}

TEST(RetransmissionBufferTest, StoresAndCopiesOutTheBytesAsPushed) {
  rtp::RetransmissionBuffer b(kWindowMs);
  // Sizes around the block size and the largest datagram the relay keeps.
  uint16_t seq = 0;
  std::vector<Bytes> pushed;
  for (size_t payload : {0, 1, 243, 244, 245, 500, 1188, 11988}) pushed.push_back(Push(b, seq++, 1, payload));
  EXPECT_EQ(b.Size(), pushed.size());
  for (uint16_t s = 0; s < seq; ++s) EXPECT_EQ(Get(b, s), pushed[s]) << s;
  EXPECT_FALSE(Get(b, seq));
}

TEST(RetransmissionBufferTest, ReplacingAKeyKeepsItsPlace) {
  rtp::RetransmissionBuffer b(kWindowMs);
  Push(b, 7, 1, 10);
  Push(b, 8, 1, 10);
  Push(b, 9, 1, 10);
  const Bytes second = Push(b, 8, 2, 900);  // larger: other blocks
  EXPECT_EQ(Order(b), (std::vector<uint16_t>{7, 8, 9}));
  EXPECT_EQ(Get(b, 8), second);
  EXPECT_EQ(b.Size(), 3u);
}

TEST(RetransmissionBufferTest, SequenceNumbersWrapInInsertionOrder) {
  rtp::RetransmissionBuffer b(kWindowMs);
  uint16_t seq = 65534;
  for (int i = 0; i < 2000; ++i) Push(b, seq++, 0);
  std::vector<uint16_t> order = Order(b);
  ASSERT_EQ(order.size(), 2000u);
  EXPECT_EQ(order.front(), 65534);
  EXPECT_EQ(order[1], 65535);
  EXPECT_EQ(order[2], 0);
  EXPECT_EQ(order.back(), 1997);
  // The oldest (65534) goes first, across the wrap.
  Push(b, seq, kWindowTicks + 1);
  EXPECT_FALSE(Get(b, 65534));
  EXPECT_TRUE(Get(b, 65535));
  EXPECT_TRUE(Get(b, 0));
}

TEST(RetransmissionBufferTest, EvictsAtMostTheOldestEntryByRtpTime) {
  struct Case {
    const char* name;
    size_t stored;          // entries before the push, timestamps all `oldTs`
    uint32_t oldTs;
    uint32_t newTs;
    int64_t windowMs;
    bool oldestKept;
    size_t sizeAfter;
  };
  const Case cases[] = {
      {"just over the window at 2000", 1999, 0, kWindowTicks + 1, kWindowMs, false, 1999},
      {"exactly the window", 1999, 0, kWindowTicks, kWindowMs, true, 2000},
      {"below 2000 entries nothing goes", 1500, 0, 9000000, kWindowMs, true, 1501},
      {"wrapped timestamp is a negative age", 1999, 4294960000u, 1000, kWindowMs, true, 2000},
      {"one entry per push at most", 2500, 0, 0xFFFFFFF0u, kWindowMs, false, 2500},
      {"window 0 evicts any older entry", 1999, 5, 6, 0, false, 1999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtp::RetransmissionBuffer b(c.windowMs);
    uint16_t seq = 0;
    // Equal timestamps while filling: an age of 0 evicts nothing.
    for (size_t i = 0; i < c.stored; ++i) Push(b, seq++, c.oldTs);
    ASSERT_EQ(b.Size(), c.stored);
    Push(b, seq, c.newTs);
    EXPECT_EQ(Get(b, 0).has_value(), c.oldestKept);
    EXPECT_TRUE(Get(b, 1));
    EXPECT_TRUE(Get(b, seq));
    EXPECT_EQ(b.Size(), c.sizeAfter);
  }
}

TEST(RetransmissionBufferTest, ReplacingTheOldestMeasuresItsNewTimestamp) {
  rtp::RetransmissionBuffer b(kWindowMs);
  for (uint16_t s = 0; s < 2000; ++s) Push(b, s, 0);
  // Key 0 is the oldest and is replaced by a packet far ahead: its age is 0.
  Push(b, 0, kWindowTicks * 2);
  EXPECT_TRUE(Get(b, 0));
  EXPECT_EQ(Order(b).front(), 0);
  EXPECT_EQ(b.Size(), 2000u);
}

TEST(RetransmissionBufferTest, HoldsAtMostOneEntryPerSequenceNumber) {
  rtp::RetransmissionBuffer b(kWindowMs);
  uint16_t seq = 100;
  for (int i = 0; i < 70000; ++i) Push(b, seq++, 7);
  EXPECT_EQ(b.Size(), rtp::kMaxBufferEntries);
  // The last 4464 pushes replaced the first keys in place.
  EXPECT_EQ(Order(b).front(), 100);
  for (uint16_t s : {0, 99, 100, 65535}) EXPECT_TRUE(Get(b, s)) << s;
}

TEST(RetransmissionBufferTest, ClearEmptiesAndTheBufferIsReusable) {
  rtp::RetransmissionBuffer b(kWindowMs);
  for (uint16_t s = 0; s < 3000; ++s) Push(b, s, s, 1200);
  EXPECT_GT(b.FootprintBytes(), 3000u * 1200u);
  b.Clear();
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_FALSE(Get(b, 5));
  EXPECT_EQ(b.FootprintBytes(), 0u);
  EXPECT_TRUE(Order(b).empty());
  const Bytes again = Push(b, 5, 1, 300);
  EXPECT_EQ(Get(b, 5), again);
  EXPECT_EQ(Order(b), (std::vector<uint16_t>{5}));
}

TEST(RetransmissionBufferTest, SteadyStateStoresWithoutAllocating) {
  // 100 pps of 1200-byte packets against a 10 s window: the buffer settles
  // at 2000 entries (the window holds 1000), one eviction per push.
  rtp::RetransmissionBuffer b(10000);
  std::vector<Bytes> packets;
  for (uint16_t s = 0; s < 512; ++s) packets.push_back(Serialized(MakePacket(s, 0, 1188)));
  auto push = [&](uint32_t i) {
    Bytes& p = packets[i % packets.size()];
    const auto seq = static_cast<uint16_t>(i);
    const uint32_t ts = i * 900;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[4] = static_cast<uint8_t>(ts >> 24);
    p[5] = static_cast<uint8_t>(ts >> 16);
    p[6] = static_cast<uint8_t>(ts >> 8);
    p[7] = static_cast<uint8_t>(ts);
    rtp::PacketView v;
    ASSERT_FALSE(rtp::ParseView(p, v));
    b.Push(p, v);
  };
  uint32_t i = 0;
  for (; i < 5000; ++i) push(i);
  const size_t before = tAllocations;
  for (; i < 100000; ++i) push(i);  // the sequence numbers wrap on the way
  EXPECT_EQ(tAllocations - before, 0u);
  EXPECT_EQ(b.Size(), 1999u);
  // Storage per stored byte stays close to one.
  EXPECT_LT(static_cast<double>(b.FootprintBytes()) / (1999.0 * 1200.0), 1.2);
}

TEST(RetransmissionBufferTest, ScatteredReplacementsAreCompactedAway) {
  // Equal timestamps: nothing ages out, so every dead byte comes from
  // replacing keys spread over the whole log, which no segment outgrows on
  // its own; compaction must move the live packets intact and in place.
  rtp::RetransmissionBuffer b(kWindowMs);
  constexpr uint16_t kKeys = 20000;
  std::vector<Bytes> latest(kKeys);
  for (uint16_t s = 0; s < kKeys; ++s) latest[s] = Push(b, s, 7, 1188 - s % 300);
  const size_t full = b.FootprintBytes();
  // Three keys in four: every segment of the first pass keeps a quarter of
  // its bytes live.
  for (uint16_t s = 0; s < kKeys; ++s) {
    if (s % 4 != 0) latest[s] = Push(b, s, 7, 1188 - s % 500);
  }
  EXPECT_EQ(b.Size(), kKeys);
  std::vector<uint16_t> order = Order(b);
  ASSERT_EQ(order.size(), kKeys);
  for (uint16_t s = 0; s < kKeys; ++s) {
    ASSERT_EQ(order[s], s);
    ASSERT_EQ(Get(b, s), latest[s]) << s;
  }
  // The replaced bytes did not pile up (kept, they would make it 1.75 times).
  EXPECT_LT(static_cast<double>(b.FootprintBytes()), 1.3 * static_cast<double>(full));
}

TEST(RetransmissionBufferTest, CopyOutRacingEvictionIsIntact) {
  // Every packet's payload is a function of its sequence number and
  // timestamp, so a copy torn by a concurrent replacement or eviction shows.
  rtp::RetransmissionBuffer b(0);
  std::atomic<bool> done{false};
  // Enough pushes for the reader to meet replacements and evictions many
  // times; ThreadSanitizer slows every access, so it gets fewer.
  const uint32_t pushes = testsupport::kSanitized ? 30000 : 200000;
  std::thread writer([&] {
    for (uint32_t i = 0; i < pushes; ++i) {
      rtp::Packet p = MakePacket(static_cast<uint16_t>(i % 4096), i, 300 + i % 700);
      for (size_t k = 0; k < p.Payload.size(); ++k) p.Payload[k] = static_cast<uint8_t>(i + k);
      Bytes bytes = Serialized(p);
      rtp::PacketView v;
      ASSERT_FALSE(rtp::ParseView(bytes, v));
      b.Push(bytes, v);
    }
    done = true;
  });
  size_t checked = 0;
  Bytes out;
  while (!done) {
    for (uint16_t s = 0; s < 4096; s += 7) {
      if (!b.CopyOut(s, out)) continue;
      rtp::Packet p;
      ASSERT_FALSE(rtp::Parse(out, p));
      ASSERT_EQ(p.Header.SequenceNumber, s);
      ASSERT_EQ(p.Payload.size(), 300 + p.Header.Timestamp % 700);
      for (size_t k = 0; k < p.Payload.size(); ++k) {
        ASSERT_EQ(p.Payload[k], static_cast<uint8_t>(p.Header.Timestamp + k));
      }
      ++checked;
    }
  }
  writer.join();
  EXPECT_GT(checked, 0u);
}

}  // namespace
