#include "rtp/retranslator.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtp_test_util.h"
#include "wait.h"

namespace {

using rtptest::Bytes;
using rtptest::Logged;
using rtptest::MakePacket;
using rtptest::Serialized;
using rtptest::UdpPeer;

constexpr std::string_view kUnmarshal = "can't unmarshal rtp packet: ";
constexpr std::string_view kWarn = "\"level\":\"[WARN]\"";
constexpr std::string_view kError = "\"level\":\"[ERROR]\"";

// Two loops, so that relays of one test may share a loop or not. Made before
// any test runs, so that tests counting descriptors do not count the engine's.
const std::shared_ptr<rtp::RelayEngine> kEngine = [] {
  auto e = rtp::RelayEngine::Create(2, "test-relay");
  if (!e) throw std::runtime_error(e.error().Message());
  return *e;
}();

// A retranslator listening on a kernel-chosen port and relaying to `to`.
std::shared_ptr<rtp::RtpRetranslator> Open(const UdpPeer& to, const logger::Logger& log, int64_t windowMs = 30000) {
  auto r = rtp::NewRTPRetranslator(":0", to.Addr(), windowMs, log, kEngine);
  if (!r) throw std::runtime_error(r.error().Message());
  return *r;
}

// Sends `b` from `from` to the relay and returns what the receiver gets.
Bytes Relay(const UdpPeer& from, const UdpPeer& to, const rtp::RtpRetranslator& r, const Bytes& b) {
  EXPECT_TRUE(from.SendTo(r.ListenPort(), b));
  auto got = to.Recv();
  if (!got) {
    ADD_FAILURE() << "nothing relayed";
    return {};
  }
  return *got;
}

TEST(RetranslatorTest, RelaysDatagramsUnchangedAndStoresThem) {
  Logged l;
  UdpPeer sender, receiver;
  auto r = Open(receiver, l.log);
  EXPECT_NE(r->ListenPort(), 0);
  EXPECT_EQ(r->RetranslatorOutputVideoAddr(), receiver.Addr());
  r->Start();

  std::vector<Bytes> sent;
  for (uint16_t seq = 65530; seq != 6; ++seq) {  // the sequence number wraps
    rtp::Packet p = MakePacket(seq, 1000u * seq, 50 + seq % 7);
    p.Header.Marker = seq % 3 == 0;
    sent.push_back(Serialized(p));
    EXPECT_EQ(Relay(sender, receiver, *r, sent.back()), sent.back());
  }
  for (const Bytes& b : sent) {
    rtp::Packet want;
    ASSERT_FALSE(rtp::Parse(b, want));
    auto got = r->GetFromBuffer(want.Header.SequenceNumber);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(**got, want);
  }
  // The relay counts a batch once sendmmsg returns, which may be just after
  // the receiver already has the last datagram.
  testsupport::WaitUntil([&] { return r->Stats().DatagramsRelayed >= sent.size(); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(1));
  rtp::RelayStats s = r->Stats();
  EXPECT_EQ(s.DatagramsRelayed, sent.size());
  EXPECT_EQ(s.MalformedDatagrams, 0u);
  EXPECT_EQ(s.BufferEntries, sent.size());
  EXPECT_EQ(s.NackFound, sent.size());
  size_t bytes = 0;
  for (const Bytes& b : sent) bytes += b.size();
  EXPECT_EQ(s.BytesRelayed, bytes);
  r->Stop();
}

TEST(RetranslatorTest, BurstIsRelayedWholeAndInOrder) {
  Logged l;
  UdpPeer sender, receiver;
  auto r = Open(receiver, l.log);
  r->Start();
  // Sent back to back, so that the relay reads several per system call.
  std::vector<Bytes> sent;
  for (uint16_t seq = 0; seq < 200; ++seq) {
    sent.push_back(seq % 50 == 7 ? Bytes{1, 2, 3} : Serialized(MakePacket(seq, seq / 10 * 3000u, 100 + seq)));
    ASSERT_TRUE(sender.SendTo(r->ListenPort(), sent.back()));
  }
  for (const Bytes& want : sent) {
    auto got = receiver.Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(r->Stats().BufferEntries, 196u);
  EXPECT_EQ(r->Stats().MalformedDatagrams, 4u);
  r->Stop();
}

// A backlog of several batches that is already queued when the relay starts:
// each wake-up reads one batch, and what is left is still read although no
// further datagram arrives to report it.
TEST(RetranslatorTest, BacklogOfManyBatchesDrainsWithoutNewArrivals) {
  Logged l;
  UdpPeer sender, receiver;
  auto r = Open(receiver, l.log);
  std::vector<Bytes> sent;
  for (uint16_t seq = 0; seq < 5 * rtp::kRelayBatch + 3; ++seq) {
    sent.push_back(Serialized(MakePacket(seq, seq * 3000u, 100)));
    ASSERT_TRUE(sender.SendTo(r->ListenPort(), sent.back()));
  }
  r->Start();
  for (const Bytes& want : sent) {
    auto got = receiver.Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(r->Stats().BufferEntries, sent.size());
  r->Stop();
  EXPECT_EQ(l.sink->Count({"video exit"}), 1u);
}

TEST(RetranslatorTest, ForwardsMalformedDatagramsWithoutStoringThem) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t forwarded;  // bytes the receiver gets
  };
  Bytes lyingCsrc = {0x8F, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4};
  Bytes lyingExtension = {0x90, 0x60, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0x01, 0x00, 1, 2, 3, 4};
  Bytes longPadding = {0xA0, 0x60, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 250};
  // The largest UDP datagram, a valid RTP packet if it were not cut at 12000.
  Bytes huge = Serialized(MakePacket(4, 1, 65507 - 12));
  const Case cases[] = {
      {"ten bytes", {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0}, 10},
      {"empty datagram", {}, 0},
      {"lying csrc count", lyingCsrc, lyingCsrc.size()},
      {"lying extension length", lyingExtension, lyingExtension.size()},
      {"padding longer than packet", longPadding, longPadding.size()},
      {"65507 bytes cut at 12000", huge, rtp::kReadBufferSize},
  };
  Logged l;
  UdpPeer sender, receiver;
  auto r = Open(receiver, l.log);
  r->Start();
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes got = Relay(sender, receiver, *r, c.bytes);
    EXPECT_EQ(got, Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.forwarded)));
    ++n;
    // One warn line per datagram; its message ends in a line feed.
    EXPECT_TRUE(l.sink->WaitFor({kWarn, kUnmarshal}, n));
    EXPECT_EQ(l.sink->Count({kWarn, kUnmarshal, "\\n\""}), n);
    EXPECT_EQ(r->Stats().BufferEntries, 0u);
  }
  EXPECT_EQ(l.sink->Count({"can't unmarshal rtp packet: rtp header size insufficient: needs 12 bytes, has 10\\n"}), 1u);
  EXPECT_EQ(l.sink->Count({"can't unmarshal rtp packet: datagram of 65507 bytes cut to 12000\\n"}), 1u);
  EXPECT_FALSE(r->GetFromBuffer(4));
  EXPECT_EQ(r->Stats().MalformedDatagrams, std::size(cases));

  // The relay goes on with well-formed packets afterwards.
  Bytes good = Serialized(MakePacket(9, 9));
  EXPECT_EQ(Relay(sender, receiver, *r, good), good);
  EXPECT_TRUE(r->GetFromBuffer(9));
  r->Stop();
}

TEST(RetranslatorTest, LimitsBoundWhatIsStoredNotWhatIsRelayed) {
  // At most 1000-byte packets, in a budget of 2 MiB (seven segments of 64 KiB
  // for packets: 65 of these 1000-byte ones each).
  Logged l;
  UdpPeer sender, receiver;
  auto made = rtp::NewRTPRetranslator(
      ":0", receiver.Addr(), rtp::BufferLimits{.windowMs = 30000, .maxBytes = 0, .maxPacketBytes = 1000}, l.log, kEngine);
  ASSERT_TRUE(made) << made.error().Message();
  auto r = *made;
  r->Start();
  const Bytes longer = Serialized(MakePacket(1, 0, 1001 - rtp::kFixedHeaderSize));
  EXPECT_EQ(Relay(sender, receiver, *r, longer), longer);
  EXPECT_FALSE(r->GetFromBuffer(1));
  uint16_t seq = 2;
  for (; seq < 1002; ++seq) {
    const Bytes b = Serialized(MakePacket(seq, 0, 1000 - rtp::kFixedHeaderSize));
    ASSERT_EQ(Relay(sender, receiver, *r, b), b);
  }
  testsupport::WaitUntil([&] { return r->Stats().DatagramsRelayed >= 1001; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(1));
  const rtp::RelayStats s = r->Stats();
  EXPECT_EQ(s.DatagramsRelayed, 1001u);
  EXPECT_EQ(s.OversizedDatagrams, 1u);
  EXPECT_EQ(s.MalformedDatagrams, 0u);
  // The oldest segment is evicted whole when the seventh is full.
  EXPECT_GT(s.BufferEntries, 6u * 65u);
  EXPECT_LE(s.BufferEntries, 7u * 65u);
  EXPECT_EQ(s.BufferBudgetEvictions, 1000u - s.BufferEntries);
  EXPECT_LE(s.BufferBytes, rtp::kMinBufferMaxBytes);
  EXPECT_TRUE(r->GetFromBuffer(static_cast<uint16_t>(seq - 1)));
  EXPECT_FALSE(r->GetFromBuffer(2));
  // Nothing about it is logged: a stream of such packets would flood the log.
  EXPECT_EQ(l.sink->Count({kUnmarshal}), 0u);

  auto p = r->GetFromBuffer(static_cast<uint16_t>(seq - 1));
  ASSERT_TRUE(p);
  ASSERT_TRUE(r->WriteOneNack(**p));
  ASSERT_TRUE(receiver.Recv());
  EXPECT_EQ(r->Stats().PacketsResent, 1u);
  EXPECT_EQ(r->Stats().BytesResent, 1000u);
  r->Stop();
}

TEST(RetranslatorTest, SameSequenceNumberTwiceReplacesInPlace) {
  Logged l;
  UdpPeer sender, receiver;
  auto r = Open(receiver, l.log);
  r->Start();
  Bytes first = Serialized(MakePacket(0, 0, 10));
  rtp::Packet secondPacket = MakePacket(0, 0, 20);
  Bytes second = Serialized(secondPacket);
  EXPECT_EQ(Relay(sender, receiver, *r, first), first);
  for (uint16_t seq = 1; seq < 1999; ++seq) r->PushToBuffer(MakePacket(seq, 0, 1));
  EXPECT_EQ(Relay(sender, receiver, *r, second), second);
  ASSERT_EQ(r->Stats().BufferEntries, 1999u);
  EXPECT_EQ(**r->GetFromBuffer(0), secondPacket);

  // Sequence number 0 kept its place as the oldest entry: it is the one evicted.
  r->PushToBuffer(MakePacket(1999, 2700001, 1));
  EXPECT_FALSE(r->GetFromBuffer(0));
  EXPECT_TRUE(r->GetFromBuffer(1));
  EXPECT_EQ(r->Stats().BufferEntries, 1999u);
  r->Stop();
}

TEST(RetranslatorTest, EvictsAtMostTheOldestEntryByRtpTime) {
  struct Case {
    const char* name;
    int64_t windowMs;
    std::vector<uint32_t> stored;  // timestamps, sequence numbers 0, 1, ...
    uint32_t newTimestamp;
    size_t wantEntries;
    bool oldestKept;
  };
  auto repeat = [](size_t n, uint32_t ts) { return std::vector<uint32_t>(n, ts); };
  auto spread = [](size_t n, uint32_t span) {
    std::vector<uint32_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint32_t>(i * span / n));
    return v;
  };
  const Case cases[] = {
      {"just over the window", 30000, repeat(1999, 0), 2700001, 1999, false},
      {"exactly the window", 30000, repeat(1999, 0), 2700000, 2000, true},
      {"below 2000 entries nothing goes", 30000, spread(1500, 9000000), 9000000, 1501, true},
      {"wrapped timestamp gives a negative age", 30000, repeat(1999, 4294960000u), 1000, 2000, true},
      {"at 2000 entries only one goes", 1000, repeat(2500, 0), 4000000, 2500, false},
      {"negative window evicts even the same instant", -1, repeat(1999, 5), 5, 1999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logged l;
    UdpPeer receiver;
    auto r = Open(receiver, l.log, c.windowMs);
    // Loading evicts nothing: below 2000 entries, or with ages within the window.
    uint16_t seq = 0;
    for (uint32_t ts : c.stored) r->PushToBuffer(MakePacket(seq++, ts, 1));
    ASSERT_EQ(r->Stats().BufferEntries, c.stored.size());
    r->PushToBuffer(MakePacket(seq, c.newTimestamp, 1));
    EXPECT_EQ(r->Stats().BufferEntries, c.wantEntries);
    EXPECT_EQ(r->GetFromBuffer(0).has_value(), c.oldestKept);
    EXPECT_TRUE(r->GetFromBuffer(seq));
  }
}

TEST(RetranslatorTest, BufferSettlesAtOneWindowOfSteadyTraffic) {
  Logged l;
  UdpPeer receiver;
  auto r = Open(receiver, l.log, 1000);  // one second at 3000 packets/s (30 ticks apart)
  uint16_t seq = 0;
  for (int i = 0; i < 20000; ++i, ++seq) {
    r->PushToBuffer(MakePacket(seq, static_cast<uint32_t>(i) * 30, 1));
  }
  size_t entries = r->Stats().BufferEntries;
  EXPECT_GE(entries, 3000u);
  EXPECT_LE(entries, 3002u);
  // The oldest kept is about one second (90000 ticks) behind the newest.
  EXPECT_FALSE(r->GetFromBuffer(static_cast<uint16_t>(seq - 3010)));
  EXPECT_TRUE(r->GetFromBuffer(static_cast<uint16_t>(seq - 2990)));
}

TEST(RetranslatorTest, SequenceNumbersWrapInInsertionOrder) {
  Logged l;
  UdpPeer receiver;
  auto r = Open(receiver, l.log, 30000);
  // 2000 packets from 65000, wrapping after 65535; all within the window.
  uint16_t seq = 65000;
  for (int i = 0; i < 2000; ++i) r->PushToBuffer(MakePacket(seq++, 0, 1));
  for (uint16_t s : {65000, 65535, 0, 1, 1463}) EXPECT_TRUE(r->GetFromBuffer(s)) << s;
  EXPECT_FALSE(r->GetFromBuffer(1464));
  EXPECT_EQ(r->Stats().BufferEntries, 2000u);
  // Past the window: the oldest by insertion (65000) goes, not the lowest number (0).
  r->PushToBuffer(MakePacket(seq, 2700001, 1));
  EXPECT_FALSE(r->GetFromBuffer(65000));
  EXPECT_TRUE(r->GetFromBuffer(0));
  EXPECT_TRUE(r->GetFromBuffer(65001));
  EXPECT_EQ(r->Stats().BufferEntries, 2000u);
}

TEST(RetranslatorTest, BufferHoldsAtMostOneEntryPerSequenceNumber) {
  Logged l;
  UdpPeer receiver;
  auto r = Open(receiver, l.log, int64_t{1} << 40);
  uint16_t seq = 0;
  for (int i = 0; i < 70000; ++i) r->PushToBuffer(MakePacket(seq++, 7, 0));
  EXPECT_EQ(r->Stats().BufferEntries, 65536u);
}

TEST(RetranslatorTest, MissingSequenceNumberIsAnError) {
  Logged l;
  UdpPeer receiver;
  auto r = Open(receiver, l.log);
  auto got = r->GetFromBuffer(1234);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "key 1234 dosn't exist in buffer");
  EXPECT_EQ(r->Stats().NackMissing, 1u);
}

TEST(RetranslatorTest, NackResendIsByteIdentical) {
  Logged l;
  UdpPeer sender, receiver;
  auto r = Open(receiver, l.log);
  r->Start();
  rtp::Packet full = MakePacket(65535, 0xFFFFFFFF, 300, 111);
  full.Header.Marker = true;
  full.Header.CSRC = {7, 8, 9};
  full.Header.Extension = true;
  full.Header.ExtensionProfile = 0x1000;
  full.Header.ExtensionPayload = {1, 2, 3, 4, 5, 6, 7, 8};
  full.Header.Padding = true;
  full.PaddingSize = 7;
  for (const Bytes& b : {Serialized(MakePacket(10, 20)), Serialized(full)}) {
    EXPECT_EQ(Relay(sender, receiver, *r, b), b);
    rtp::Packet parsed;
    ASSERT_FALSE(rtp::Parse(b, parsed));
    auto stored = r->GetFromBuffer(parsed.Header.SequenceNumber);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(r->WriteOneNack(**stored));
    auto again = receiver.Recv();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, b);
  }
  EXPECT_EQ(r->Stats().PacketsResent, 2u);
  r->Stop();
}

TEST(RetranslatorTest, StoredPacketOutlivesEvictionAndReplacement) {
  Logged l;
  UdpPeer receiver;
  auto r = Open(receiver, l.log, 0);
  rtp::Packet original = MakePacket(5, 0, 500);
  Bytes want = Serialized(original);
  r->PushToBuffer(original);
  auto held = r->GetFromBuffer(5);
  ASSERT_TRUE(held);
  // Replace it, then push it out of the buffer, then empty the buffer.
  r->PushToBuffer(MakePacket(5, 0, 3));
  for (uint16_t s = 6; s < 2100; ++s) r->PushToBuffer(MakePacket(s, 90000, 1));
  EXPECT_FALSE(r->GetFromBuffer(5));
  r->ClearBuffer();
  EXPECT_EQ(r->Stats().BufferEntries, 0u);
  ASSERT_TRUE(r->WriteOneNack(**held));
  auto got = receiver.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

TEST(RetranslatorTest, ResendOfUnserializablePacketFailsAndIsLogged) {
  Logged l;
  UdpPeer receiver;
  auto r = Open(receiver, l.log);
  rtp::Packet p = MakePacket(1, 1);
  p.Header.Padding = true;
  p.PaddingSize = 0;
  auto res = r->WriteOneNack(p);
  ASSERT_FALSE(res);
  EXPECT_EQ(l.sink->Count({kError, res.error().Message()}), 1u);
  EXPECT_FALSE(receiver.Recv(std::chrono::milliseconds(100)));
  EXPECT_EQ(r->Stats().PacketsResent, 0u);
}

TEST(RetranslatorTest, ResendAfterStopFails) {
  Logged l;
  UdpPeer receiver;
  auto r = Open(receiver, l.log);
  r->Stop();
  auto res = r->WriteOneNack(MakePacket(1, 1));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("use of closed network connection"), std::string::npos);
  EXPECT_EQ(l.sink->Count({kError, "use of closed network connection"}), 1u);
}

TEST(RetranslatorTest, StopWithoutStartClosesEverythingSilently) {
  Logged l;
  UdpPeer receiver;
  const size_t fds = rtptest::OpenFdCount();
  auto r = Open(receiver, l.log);
  EXPECT_EQ(rtptest::OpenFdCount(), fds + 2);
  r->PushToBuffer(MakePacket(1, 1));
  uint16_t port = r->ListenPort();
  r->Stop();
  EXPECT_EQ(rtptest::OpenFdCount(), fds);
  EXPECT_EQ(r->Stats().BufferEntries, 0u);
  EXPECT_TRUE(rtptest::UdpPortFree(port));
  EXPECT_TRUE(l.sink->Lines().empty());
  r->Start();  // no relay after Stop
  r->Stop();
  EXPECT_TRUE(l.sink->Lines().empty());
}

TEST(RetranslatorTest, StopWhileRelayingEndsTheRelayOnce) {
  Logged l;
  UdpPeer sender, receiver;
  const size_t fds = rtptest::OpenFdCount();
  auto r = Open(receiver, l.log);
  r->Start();
  Bytes b = Serialized(MakePacket(3, 3));
  EXPECT_EQ(Relay(sender, receiver, *r, b), b);
  const uint16_t port = r->ListenPort();

  // Concurrent and repeated stops: the sockets close once, "video exit" once.
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { r->Stop(); });
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(l.sink->Count({"\"level\":\"[INFO]\"", "\"msg\":\"video exit\""}), 1u);
  EXPECT_EQ(rtptest::OpenFdCount(), fds);
  EXPECT_TRUE(rtptest::UdpPortFree(port));
  EXPECT_EQ(r->Stats().BufferEntries, 0u);

  // A later Stop only empties the buffer again.
  r->PushToBuffer(MakePacket(1, 1));
  r->Stop();
  EXPECT_EQ(r->Stats().BufferEntries, 0u);
  EXPECT_EQ(l.sink->Count({"video exit"}), 1u);
}

TEST(RetranslatorTest, DestroyingARunningRelayStopsIt) {
  Logged l;
  UdpPeer receiver;
  const size_t fds = rtptest::OpenFdCount();
  {
    auto r = Open(receiver, l.log);
    r->Start();
  }
  EXPECT_EQ(l.sink->Count({"video exit"}), 1u);
  EXPECT_EQ(rtptest::OpenFdCount(), fds);
}

TEST(RetranslatorTest, ConstructionFailuresLeaveNothingOpen) {
  UdpPeer receiver;
  // A port that is taken, to make the listening step fail.
  int busy = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int off = 0;
  ::setsockopt(busy, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busyListen = ":" + std::to_string(ntohs(a.sin6_port));

  struct Case {
    const char* name;
    std::string listen;
    std::string out;
    std::string errorPart;
  };
  const Case cases[] = {
      {"output without port", ":0", "127.0.0.1", "missing port in address"},
      {"output host unknown", ":0", "no-such-host.invalid:5000", "dial udp no-such-host.invalid:5000"},
      {"output port out of range", ":0", "127.0.0.1:70000", "invalid port"},
      {"listen port taken", busyListen, receiver.Addr(), "bind: Address already in use"},
      {"listen address without colon", "5000", receiver.Addr(), "missing port in address"},
      {"listen port not a number", ":abc", receiver.Addr(), "listen udp :abc"},
  };
  const size_t fds = rtptest::OpenFdCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rtp::NewRTPRetranslator(c.listen, c.out, 30000, logger::Logger(), kEngine);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.errorPart), std::string::npos) << r.error().Message();
    EXPECT_EQ(rtptest::OpenFdCount(), fds);
  }
  auto engineless = rtp::NewRTPRetranslator(":0", receiver.Addr(), 30000, logger::Logger(), nullptr);
  ASSERT_FALSE(engineless);
  EXPECT_EQ(engineless.error().Message(), "nil relay engine");
  EXPECT_EQ(rtptest::OpenFdCount(), fds);
  ::close(busy);
}

TEST(RetranslatorTest, RelaysToAnIpv6Output) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Logged l;
  UdpPeer sender;
  auto r = rtp::NewRTPRetranslator(":0", "[::1]:" + std::to_string(ntohs(a.sin6_port)), 30000, l.log, kEngine);
  ASSERT_TRUE(r) << r.error().Message();
  (*r)->Start();
  Bytes b = Serialized(MakePacket(1, 2));
  ASSERT_TRUE(sender.SendTo((*r)->ListenPort(), b));  // IPv4 sender, dual-stack listener
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  Bytes got(2000);
  got.resize(static_cast<size_t>(::recv(fd, got.data(), got.size(), 0)));
  EXPECT_EQ(got, b);
  (*r)->Stop();
  ::close(fd);
}

// Where the sender is told to send to an IPv4 address, the relay listens on
// IPv4 alone; otherwise on every local address.
TEST(RetranslatorTest, ListenAddressFollowsTheSendersTarget) {
  struct Case {
    std::string_view target;
    std::string_view want;
  };
  for (const Case& c : {Case{"127.0.0.1", "0.0.0.0:5004"}, Case{"10.1.2.3", "0.0.0.0:5004"},
                        Case{"::1", ":5004"}, Case{"2001:db8::1", ":5004"}, Case{"media.example", ":5004"},
                        Case{"", ":5004"}, Case{"127.0.0.1.5", ":5004"}}) {
    EXPECT_EQ(rtp::RelayListenAddress(c.target, 5004), c.want) << c.target;
  }
  Logged l;
  UdpPeer sender, receiver;
  auto r = rtp::NewRTPRetranslator(rtp::RelayListenAddress("127.0.0.1", 0), receiver.Addr(), 30000, l.log, kEngine);
  ASSERT_TRUE(r) << r.error().Message();
  // The listening socket is an IPv4 one: a plain IPv4 bind of the same port
  // on another address would collide with it, an IPv6-only one would not.
  int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons((*r)->ListenPort());
  if (v6 >= 0 && ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
      ::bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "the port is held on IPv6 too";
  }
  if (v6 >= 0) ::close(v6);
  (*r)->Start();
  const Bytes b = Serialized(MakePacket(1, 2));
  EXPECT_EQ(Relay(sender, receiver, **r, b), b);
  (*r)->Stop();
}

TEST(RetranslatorTest, WatchVideoBufferDumpsOldestFirst) {
  Logged l;
  UdpPeer receiver;
  auto r = Open(receiver, l.log);
  for (uint16_t s : {65535, 0, 1}) r->PushToBuffer(MakePacket(s, 42));
  r->WatchVideoBuffer();
  auto lines = l.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("\"msg\":\"video buffer: 3 entries ["), std::string::npos) << line;
  size_t a = line.find("seq=65535"), b = line.find("seq=0 "), c = line.find("seq=1 ");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// NACK answering runs on other threads while the relay stores and evicts.
TEST(RetranslatorTest, NackAnsweringRunsBesideTheRelay) {
  Logged l;
  UdpPeer sender, receiver;
  auto r = Open(receiver, l.log, 0);  // every push at 2000 entries evicts
  r->Start();
  std::atomic<bool> done{false};
  std::atomic<int> resent{0};
  std::vector<std::thread> nackers;
  for (int t = 0; t < 3; ++t) {
    nackers.emplace_back([&, t] {
      uint16_t seq = static_cast<uint16_t>(t);
      while (!done.load()) {
        if (auto p = r->GetFromBuffer(seq)) {
          if (r->WriteOneNack(**p)) resent.fetch_add(1);
        }
        seq = static_cast<uint16_t>(seq + 7);
      }
    });
  }
  // Paced in batches that fit the socket buffers, each relayed before the next.
  const uint64_t kPackets = 5000;
  for (uint64_t i = 0; i < kPackets; ++i) {
    ASSERT_TRUE(sender.SendTo(r->ListenPort(), Serialized(MakePacket(static_cast<uint16_t>(i), 3000u * i, 200))));
    if (i % 100 == 99) {
      testsupport::WaitUntil([&] { return r->Stats().DatagramsRelayed > i; }, std::chrono::seconds(10),
                             std::chrono::milliseconds(0));
    }
  }
  done = true;
  for (auto& t : nackers) t.join();
  r->Stop();
  rtp::RelayStats s = r->Stats();
  EXPECT_GT(s.DatagramsRelayed, 0u);
  EXPECT_EQ(s.PacketsResent, static_cast<uint64_t>(resent.load()));
  // Every datagram the receiver got is a whole packet the sender sent.
  while (auto got = receiver.Recv(std::chrono::milliseconds(200))) {
    rtp::Packet p;
    ASSERT_FALSE(rtp::Parse(*got, p));
    EXPECT_EQ(*got, Serialized(MakePacket(p.Header.SequenceNumber, p.Header.Timestamp, 200)));
  }
}

// Many outputs share one loop: each relays its own stream unchanged, and a
// flood of oversized datagrams on one of them does not starve the others.
TEST(RetranslatorTest, OutputsSharingALoopStayApart) {
  auto engine = rtp::RelayEngine::Create(1, "test-one-loop");
  ASSERT_TRUE(engine);
  Logged l;
  constexpr int kOutputs = 8;
  UdpPeer sender, flooder;
  std::vector<std::unique_ptr<UdpPeer>> receivers;
  std::vector<std::shared_ptr<rtp::RtpRetranslator>> relays;
  for (int i = 0; i < kOutputs; ++i) {
    receivers.push_back(std::make_unique<UdpPeer>());
    auto r = rtp::NewRTPRetranslator(":0", receivers.back()->Addr(), 30000, l.log, *engine);
    ASSERT_TRUE(r);
    (*r)->Start();
    relays.push_back(*r);
  }
  EXPECT_EQ((*engine)->Loop(0).Registrations(), static_cast<size_t>(kOutputs));

  // Output 0 gets 65507-byte datagrams as fast as the sender can make them.
  std::atomic<bool> flooding{true};
  std::atomic<int> floodSent{0};
  std::thread flood([&] {
    const Bytes big(65507, 0xEE);
    while (flooding.load()) {
      if (flooder.SendTo(relays[0]->ListenPort(), big)) floodSent.fetch_add(1);
    }
  });
  // The flood is under way before the other outputs are measured.
  while (floodSent.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (uint16_t seq = 0; seq < 20; ++seq) {
    for (int i = 1; i < kOutputs; ++i) {
      const Bytes b = Serialized(MakePacket(seq, seq * 3000u, 100 + static_cast<size_t>(i)));
      ASSERT_TRUE(sender.SendTo(relays[static_cast<size_t>(i)]->ListenPort(), b));
      auto got = receivers[static_cast<size_t>(i)]->Recv();
      ASSERT_TRUE(got) << "output " << i << " seq " << seq;
      EXPECT_EQ(*got, b);
    }
  }
  flooding = false;
  flood.join();
  for (int i = 1; i < kOutputs; ++i) EXPECT_EQ(relays[static_cast<size_t>(i)]->Stats().BufferEntries, 20u);
  // The loop may still be reading the flood's backlog.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (relays[0]->Stats().MalformedDatagrams == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(relays[0]->Stats().MalformedDatagrams, 0u);  // cut, so forwarded but not stored
  EXPECT_EQ(relays[0]->Stats().BufferEntries, 0u);

  // Stopping one output leaves the others relaying on the same loop.
  const uint16_t port = relays[3]->ListenPort();
  relays[3]->Stop();
  EXPECT_TRUE(rtptest::UdpPortFree(port));
  EXPECT_EQ((*engine)->Loop(0).Registrations(), static_cast<size_t>(kOutputs - 1));
  const Bytes b = Serialized(MakePacket(99, 99, 10));
  ASSERT_TRUE(sender.SendTo(relays[4]->ListenPort(), b));
  EXPECT_EQ(receivers[4]->Recv(), b);
  for (auto& r : relays) r->Stop();
  EXPECT_EQ(l.sink->Count({"video exit"}), static_cast<size_t>(kOutputs));
  (*engine)->Stop();
}

// The relay's peers under StrictSource: the transcoder, another port of its
// address and another address.
struct StrictPeers {
  UdpPeer transcoder, neighbour;
  std::unique_ptr<UdpPeer> stranger = testsupport::UdpSocket::OnHost("127.0.0.2");
};

constexpr uint32_t kSsrc = 0x01020304;  // MakePacket's

Bytes WithSsrc(rtp::Packet p, uint32_t ssrc) {
  p.Header.SSRC = ssrc;
  return Serialized(p);
}

TEST(RetranslatorTest, StrictSourceRelaysOnlyTheLearnedSendersStream) {
  // One loop for a strict relay and a plain one, so that they share its read storage.
  auto engine = rtp::RelayEngine::Create(1, "test-strict");
  ASSERT_TRUE(engine);
  Logged l;
  StrictPeers peers;
  ASSERT_TRUE(peers.stranger) << "127.0.0.2 cannot be bound";
  UdpPeer receiver, plainReceiver;
  auto strict = rtp::NewRTPRetranslator(":0", receiver.Addr(), 30000, l.log, *engine);
  auto plain = rtp::NewRTPRetranslator(":0", plainReceiver.Addr(), 30000, l.log, *engine);
  ASSERT_TRUE(strict && plain);
  (*strict)->StrictSource(kSsrc);
  (*strict)->Start();
  (*plain)->Start();
  rtp::RtpRetranslator& r = **strict;

  const Bytes huge = Serialized(MakePacket(9, 9, 65507 - 12));
  rtp::Packet forged = MakePacket(1, 1000);
  forged.Payload.assign(forged.Payload.size(), 0xEE);
  struct Step {
    const char* name;
    const UdpPeer* from;
    Bytes bytes;
    bool relayed;
  };
  const Step steps[] = {
      {"another ssrc before learning", &peers.neighbour, WithSsrc(MakePacket(1, 1000), 7), false},
      {"not rtp before learning", peers.stranger.get(), {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0}, false},
      {"cut before learning", peers.stranger.get(), huge, false},
      {"the ssrc teaches its sender", &peers.transcoder, Serialized(MakePacket(1, 1000)), true},
      {"forged copy from another port", &peers.neighbour, Serialized(forged), false},
      {"the ssrc from another address", peers.stranger.get(), Serialized(MakePacket(2, 2000)), false},
      {"another ssrc from the sender", &peers.transcoder, WithSsrc(MakePacket(3, 3000), 7), false},
      {"not rtp from the sender", &peers.transcoder, {0x80, 0x60, 0, 5, 0, 0, 0, 1, 0, 0}, true},
      {"cut from the sender", &peers.transcoder, huge, true},
      {"the sender again", &peers.transcoder, Serialized(MakePacket(4, 4000)), true},
  };
  size_t relayed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.from->SendTo(r.ListenPort(), step.bytes));
    // A plain relay on the same loop in between relays everything as before.
    const Bytes other = WithSsrc(MakePacket(100, 100), 7);
    ASSERT_TRUE(peers.neighbour.SendTo((*plain)->ListenPort(), other));
    EXPECT_EQ(plainReceiver.Recv(), other);
    if (!step.relayed) continue;
    // In order through one socket: had a dropped datagram gone out, it would
    // have come first.
    const size_t length = std::min(step.bytes.size(), rtp::kReadBufferSize);
    EXPECT_EQ(receiver.Recv(), Bytes(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(length)));
    ++relayed;
  }

  EXPECT_EQ(**r.GetFromBuffer(1), MakePacket(1, 1000)) << "the forged copy replaced the stored packet";
  EXPECT_FALSE(r.GetFromBuffer(2));
  EXPECT_FALSE(r.GetFromBuffer(3));
  EXPECT_TRUE(r.GetFromBuffer(4));
  EXPECT_FALSE(r.GetFromBuffer(9));
  // A batch is counted once its send returns, which may be just after the receiver has it.
  testsupport::WaitUntil(
      [&] { return r.Stats().DatagramsRelayed >= relayed && (*plain)->Stats().DatagramsRelayed >= std::size(steps); },
      std::chrono::seconds(10), std::chrono::milliseconds(1));
  const rtp::RelayStats s = r.Stats();
  EXPECT_EQ(s.DatagramsRelayed, relayed);
  EXPECT_EQ(s.ForeignDatagrams, std::size(steps) - relayed);
  EXPECT_EQ(s.MalformedDatagrams, 2u);
  EXPECT_EQ(s.BufferEntries, 2u);
  EXPECT_EQ((*plain)->Stats().ForeignDatagrams, 0u);
  EXPECT_EQ((*plain)->Stats().DatagramsRelayed, std::size(steps));

  // One line when the sender is learned; one drop logged before it and one after.
  const std::string transcoder = "127.0.0.1:" + std::to_string(peers.transcoder.Port());
  EXPECT_EQ(l.sink->Count({"rtp source " + transcoder + " learned for ssrc 16909060"}), 1u);
  EXPECT_EQ(l.sink->Count({kWarn, "rtp packet from unknown ip:port dropped: "}), 2u);
  EXPECT_EQ(l.sink->Count({"dropped: 127.0.0.1:" + std::to_string(peers.neighbour.Port()) + " (another ssrc)"}), 1u);
  EXPECT_EQ(l.sink->Count({"dropped: 127.0.0.1:" + std::to_string(peers.neighbour.Port()) +
                           " (not the learned sender)"}),
            1u);
  r.Stop();
  (*plain)->Stop();
  (*engine)->Stop();
}

TEST(RetranslatorTest, ForgetSourceLearnsTheNextSender) {
  Logged l;
  StrictPeers peers;
  ASSERT_TRUE(peers.stranger) << "127.0.0.2 cannot be bound";
  UdpPeer receiver;
  auto r = Open(receiver, l.log);
  r->ForgetSource();  // nothing learned yet: no effect
  r->StrictSource(kSsrc);
  r->Start();
  struct Step {
    const UdpPeer* from;
    uint16_t seq;
    bool relayed;
    bool forgetFirst = false;
  };
  const Step steps[] = {
      {&peers.transcoder, 1, true},         {peers.stranger.get(), 2, false}, {&peers.transcoder, 3, true},
      // The container was started again: its successor sends from elsewhere.
      {peers.stranger.get(), 4, true, true}, {&peers.transcoder, 5, false},   {peers.stranger.get(), 6, true},
      // And once more, back to the first address.
      {&peers.transcoder, 7, true, true},    {peers.stranger.get(), 8, false}, {&peers.transcoder, 9, true},
  };
  size_t foreign = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seq);
    if (step.forgetFirst) r->ForgetSource();
    const Bytes b = Serialized(MakePacket(step.seq, step.seq * 3000u));
    ASSERT_TRUE(step.from->SendTo(r->ListenPort(), b));
    if (step.relayed) {
      EXPECT_EQ(receiver.Recv(), b);
    } else {
      ++foreign;
    }
    EXPECT_EQ(r->GetFromBuffer(step.seq).has_value(), step.relayed);
  }
  EXPECT_EQ(r->Stats().ForeignDatagrams, foreign);
  EXPECT_EQ(l.sink->Count({"rtp source 127.0.0.1:" + std::to_string(peers.transcoder.Port()) + " forgotten"}), 1u);
  EXPECT_EQ(l.sink->Count({"rtp source 127.0.0.2:" + std::to_string(peers.stranger->Port()) + " forgotten"}), 1u);
  EXPECT_EQ(l.sink->Count({" learned for ssrc "}), 3u);
  r->Stop();
}

TEST(RetranslatorTest, StrictSourceAfterStartChangesNothing) {
  Logged l;
  UdpPeer sender, receiver;
  auto r = Open(receiver, l.log);
  r->Start();
  r->StrictSource(kSsrc);
  const Bytes b = WithSsrc(MakePacket(1, 1), 7);
  EXPECT_EQ(Relay(sender, receiver, *r, b), b);
  EXPECT_EQ(r->Stats().ForeignDatagrams, 0u);
  r->Stop();
}

}  // namespace
