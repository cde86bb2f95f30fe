#include "rtp/retransmission_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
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

// A buffer of the least budget: 2 MiB, of which the index takes 1.5 MiB and
// the log eight 64 KiB segments (seven for pushes, one kept for compaction).
rtp::BufferLimits Small(size_t maxPacketBytes = rtp::kDefaultBufferMaxPacketBytes) {
  return {.windowMs = kWindowMs, .maxBytes = rtp::kMinBufferMaxBytes, .maxPacketBytes = maxPacketBytes};
}

TEST(RetransmissionBufferTest, BudgetKeepsTheNewestPacketsOfAFloodWithOneTimestamp) {
  // 12000-byte packets, all of one RTP time: the window never evicts, the
  // budget must. Five fit a segment, so seven segments hold 35 of them, and
  // the oldest segment is evicted whole once the seventh is full.
  rtp::RetransmissionBuffer b(Small());
  std::vector<Bytes> pushed;
  for (uint16_t s = 0; s < 3000; ++s) {
    pushed.push_back(Push(b, s, 90000, 11988));
    ASSERT_LE(b.FootprintBytes(), rtp::kMinBufferMaxBytes) << "after packet " << s;
  }
  const rtp::BufferUsage u = b.Usage();
  EXPECT_GT(u.entries, 30u);
  EXPECT_LE(u.entries, 35u);
  EXPECT_EQ(u.budgetEvictions, 3000u - u.entries);
  // Oldest first: what is left is the newest run, in order and intact.
  const std::vector<uint16_t> order = Order(b);
  ASSERT_EQ(order.size(), u.entries);
  for (size_t i = 0; i < order.size(); ++i) {
    const auto want = static_cast<uint16_t>(3000 - order.size() + i);
    ASSERT_EQ(order[i], want);
    EXPECT_EQ(Get(b, want), pushed[want]);
  }
  EXPECT_FALSE(Get(b, 0));
}

TEST(RetransmissionBufferTest, ABudgetBelowTheLeastIsTheLeast) {
  rtp::RetransmissionBuffer b({.windowMs = kWindowMs, .maxBytes = 1000});
  for (uint16_t s = 0; s < 500; ++s) Push(b, s, 0, 11988);
  EXPECT_GT(b.Size(), 30u);
  EXPECT_LE(b.Size(), 35u);
  EXPECT_LE(b.FootprintBytes(), rtp::kMinBufferMaxBytes);
}

TEST(RetransmissionBufferTest, WithinTheBudgetOnlyTheWindowEvicts) {
  // 2000 packets of 100 bytes fill well under a 2 MiB budget: the rules of
  // the window hold as they are.
  rtp::RetransmissionBuffer b(Small());
  for (uint16_t s = 0; s < 1999; ++s) Push(b, s, 0);
  Push(b, 1999, kWindowTicks);
  EXPECT_EQ(b.Size(), 2000u);
  Push(b, 2000, kWindowTicks + 1);
  EXPECT_EQ(b.Size(), 2000u);
  EXPECT_FALSE(Get(b, 0));
  EXPECT_EQ(b.Usage().budgetEvictions, 0u);
}

TEST(RetransmissionBufferTest, PacketsLongerThanTheLimitAreNotStored) {
  rtp::RetransmissionBuffer b(Small(1000));
  const Bytes fits = Push(b, 1, 0, 1000 - rtp::kFixedHeaderSize);
  Push(b, 2, 0, 1001 - rtp::kFixedHeaderSize);
  EXPECT_EQ(Get(b, 1), fits);
  EXPECT_FALSE(Get(b, 2));
  EXPECT_EQ(b.Size(), 1u);
  // A stored key is left as it was by a longer packet under it.
  Push(b, 1, 0, 5000);
  EXPECT_EQ(Get(b, 1), fits);
}

TEST(RetransmissionBufferTest, ScatteredReplacementsAtTheBudgetEvictOldestFirst) {
  // Replacements leave dead bytes all over the log while it is full: the
  // budget holds, and the entries left are always the newest of the order
  // (replacements keep their place), each with its latest bytes.
  rtp::RetransmissionBuffer b(Small());
  std::deque<uint16_t> order;  // the rule: insertion order, oldest first
  std::map<uint16_t, Bytes> latest;
  uint32_t x = 12345;
  uint64_t evicted = 0;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    const auto seq = static_cast<uint16_t>((x >> 16) % 400);
    const size_t payload = 200 + (x >> 8) % 2000;
    const Bytes bytes = Push(b, seq, 7, payload);
    ASSERT_LE(b.FootprintBytes(), rtp::kMinBufferMaxBytes);
    // Room is made before the packet goes in: the oldest leave first, then
    // the key is replaced or appended.
    for (const uint64_t now = b.Usage().budgetEvictions; evicted < now; ++evicted) {
      ASSERT_FALSE(order.empty());
      latest.erase(order.front());
      order.pop_front();
    }
    if (latest.find(seq) == latest.end()) order.push_back(seq);
    latest[seq] = bytes;
    ASSERT_EQ(b.Size(), order.size()) << "after push " << i;
  }
  EXPECT_GT(evicted, 0u);
  ASSERT_EQ(Order(b), std::vector<uint16_t>(order.begin(), order.end()));
  for (uint16_t s : order) ASSERT_EQ(Get(b, s), latest[s]) << s;
}

TEST(RetransmissionBufferTest, StoringAtTheBudgetAllocatesNothing) {
  rtp::RetransmissionBuffer b(Small());
  std::vector<Bytes> packets;
  for (uint16_t s = 0; s < 64; ++s) packets.push_back(Serialized(MakePacket(s, 0, 11988)));
  auto push = [&](uint32_t i) {
    Bytes& p = packets[i % packets.size()];
    const auto seq = static_cast<uint16_t>(i);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    rtp::PacketView v;
    ASSERT_FALSE(rtp::ParseView(p, v));
    b.Push(p, v);
  };
  uint32_t i = 0;
  for (; i < 1000; ++i) push(i);
  const size_t before = tAllocations;
  for (; i < 100000; ++i) push(i);
  EXPECT_EQ(tAllocations - before, 0u);
  EXPECT_LE(b.Size(), 35u);
}

}  // namespace
