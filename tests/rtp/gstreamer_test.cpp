// RTP produced by real GStreamer payloaders: parsed, serialized back byte for
// byte, and relayed through a retranslator.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "rtp/packet.h"
#include "rtp/retranslator.h"
#include "rtp_test_util.h"


namespace {

using rtptest::Bytes;
using rtptest::UdpPeer;

constexpr uint32_t kSsrc = 0x12345678;
constexpr uint16_t kFirstSeq = 65530;           // wraps after six packets
// One frame later the timestamp is 4294967000 + 3000 - 2^32 = 2704.
constexpr uint32_t kFirstTimestamp = 4294967000u;  // wraps in the second frame
// Three bytes are fewer than the 12 of a fixed RTP header, so the marker can't be mistaken for a
// packet; a relay forwards it but counts it as malformed.
const Bytes kEnd = {'E', 'N', 'D'};

// Tries the PATH directories in order and returns the first executable match. An empty result
// means not found, which the fixture turns into a skip.
std::string FindGstLaunch() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/gst-launch-1.0";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

struct Codec {
  const char* name;
  // The payloader must come last: RunPipeline appends its options straight after these elements,
  // and gst-launch applies options to the element before them.
  std::vector<std::string> encodeAndPay;  // elements after the raw caps, without the payloader's options
  uint8_t payloadType;
};

// GoogleTest finds this by argument-dependent lookup and prints the codec's name for a parameter
// instead of its raw bytes.
void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

// The zerolatency tuning turns B-frames off, so frames leave in display order and timestamps only
// step forward, as the checks on timestamp steps need.
const Codec kCodecs[] = {
    {"h264", {"x264enc", "tune=zerolatency", "key-int-max=5", "!", "rtph264pay", "config-interval=-1"}, 96},
    {"vp8", {"vp8enc", "deadline=1", "keyframe-max-dist=5", "!", "rtpvp8pay"}, 100},
};

// Runs the payloader for `frames` test frames, sending RTP to 127.0.0.1:port.
void RunPipeline(const Codec& c, uint16_t port, int frames) {
  std::string gst = FindGstLaunch();
  std::vector<std::string> argv = {gst,
                                   "-q",
                                   "videotestsrc",
                                   "num-buffers=" + std::to_string(frames),
                                   "!",
                                   "video/x-raw,width=320,height=240,framerate=30/1",
                                   "!"};
  argv.insert(argv.end(), c.encodeAndPay.begin(), c.encodeAndPay.end());
  // The small MTU splits larger frames over several packets, which the H.264 check for fragments
  // relies on and which helps the sequence number get past its wrap.
  argv.insert(argv.end(), {"pt=" + std::to_string(c.payloadType), "ssrc=" + std::to_string(kSsrc),
                           "seqnum-offset=" + std::to_string(kFirstSeq),
                           "timestamp-offset=" + std::to_string(kFirstTimestamp), "mtu=400", "!", "udpsink",
                           "host=127.0.0.1", "port=" + std::to_string(port)});
  testsupport::Child child({.argv = argv, .env = testsupport::EnvWith({})});
  auto status = child.Wait(std::chrono::seconds(120));
  // A fatal assertion returns from this function alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(status.has_value()) << "gst-launch-1.0 did not end";
  ASSERT_EQ(*status, 0) << child.Stderr();
}

// Everything `rx` received before the end marker sent after the pipeline ended.
std::vector<Bytes> DrainUntilEnd(const UdpPeer& rx, uint16_t markerPort) {
  // The pipeline has exited by now, so its datagrams were sent before the marker. Sent to the
  // relay's port instead of the receiver's, the marker takes the same path as the packets and
  // still comes last. Nothing reads the receiver while the pipeline runs, so its socket buffer has
  // to hold the whole output; many more frames could overflow it.
  UdpPeer marker;
  EXPECT_TRUE(marker.SendTo(markerPort, kEnd));
  std::vector<Bytes> got;
  // The 20 seconds apply to each datagram, not to the whole drain. On a timeout the datagrams
  // received so far are still returned, along with a test failure.
  while (auto d = rx.Recv(std::chrono::seconds(20))) {
    if (*d == kEnd) return got;
    got.push_back(std::move(*d));
  }
  ADD_FAILURE() << "end marker not received";
  return got;
}

class GstreamerTest : public ::testing::TestWithParam<Codec> {
 protected:
  void SetUp() override {
    if (FindGstLaunch().empty()) GTEST_SKIP() << "gst-launch-1.0 not installed";
  }
};

TEST_P(GstreamerTest, PayloaderOutputParsesAndSerializesBackExactly) {
  const Codec& c = GetParam();
  UdpPeer rx;
  ASSERT_NO_FATAL_FAILURE(RunPipeline(c, rx.Port(), 10));
  std::vector<Bytes> datagrams = DrainUntilEnd(rx, rx.Port());
  ASSERT_GE(datagrams.size(), 10u);

  std::vector<rtp::Packet> packets;
  for (const Bytes& d : datagrams) {
    rtp::Packet p;
    auto err = rtp::Parse(d, p);
    ASSERT_FALSE(err) << err->Message();
    Bytes back;
    ASSERT_FALSE(rtp::Serialize(p, back));
    EXPECT_EQ(back, d);
    packets.push_back(std::move(p));
  }

  // Header fields as the payloader was told, sequence numbers consecutive
  // through the wrap, one RTP timestamp per frame with the marker on its last
  // packet, 3000 ticks (90 kHz at 30 fps, give or take rounding) between frames.
  std::set<uint32_t> frames;
  for (size_t i = 0; i < packets.size(); ++i) {
    const rtp::Header& h = packets[i].Header;
    SCOPED_TRACE(i);
    EXPECT_EQ(h.Version, 2);
    EXPECT_EQ(h.PayloadType, c.payloadType);
    EXPECT_EQ(h.SSRC, kSsrc);
    EXPECT_TRUE(h.CSRC.empty());
    EXPECT_FALSE(h.Padding);
    // The cast brings the int sum back to 16 bits: for i = 6, 65536 becomes 0.
    EXPECT_EQ(h.SequenceNumber, static_cast<uint16_t>(kFirstSeq + i));
    // Unsigned subtraction gives the distance from the first frame even across the wrap, so the
    // set ends up with one entry per frame: 0, about 3000, about 6000 and so on.
    frames.insert(h.Timestamp - kFirstTimestamp);
    if (i + 1 < packets.size()) {
      const uint32_t next = packets[i + 1].Header.Timestamp;
      // A packet is the last of its frame exactly when the next one has another timestamp. The
      // final packet has no successor and is checked in the else branch.
      EXPECT_EQ(h.Marker, next != h.Timestamp);
      const uint32_t step = next - h.Timestamp;  // modulo 2^32
      if (step != 0) {
        EXPECT_GE(step, 2999u);
        EXPECT_LE(step, 3001u);
      }
    } else {
      EXPECT_TRUE(h.Marker);
    }
  }
  EXPECT_EQ(packets.front().Header.Timestamp, kFirstTimestamp);
  EXPECT_EQ(frames.size(), 10u);
  // The tenth frame is 9 * 3000 = 27000 ticks after the first, which wraps to about 26704.
  EXPECT_LT(packets.back().Header.Timestamp, kFirstTimestamp);  // the timestamp wrapped
  EXPECT_GT(packets.size(), 6u);                                 // so did the sequence number

  if (std::string(c.name) == "h264") {
    // Single NAL units, and FU-A fragments for the frames larger than the MTU.
    std::set<int> nalTypes;
    for (const rtp::Packet& p : packets) {
      ASSERT_FALSE(p.Payload.empty());
      // The low five bits of the first payload byte hold the NAL unit type: 0x67 & 0x1F = 7. In a
      // fragment this byte is the FU indicator, whose type is 28.
      nalTypes.insert(p.Payload[0] & 0x1F);
    }
    EXPECT_TRUE(nalTypes.contains(7)) << "SPS";
    EXPECT_TRUE(nalTypes.contains(8)) << "PPS";
    EXPECT_TRUE(nalTypes.contains(28)) << "FU-A";
  }
}

TEST_P(GstreamerTest, RelayedPayloaderOutputIsStoredAndResentExactly) {
  const Codec& c = GetParam();
  rtptest::Logged l;
  UdpPeer rx;
  auto engine = rtp::RelayEngine::Create(1, "test-gst-relay");
  ASSERT_TRUE(engine) << engine.error().Message();
  auto r = rtp::NewRTPRetranslator(":0", rx.Addr(), 30000, l.log, *engine);
  ASSERT_TRUE(r) << r.error().Message();
  (*r)->Start();
  ASSERT_NO_FATAL_FAILURE(RunPipeline(c, (*r)->ListenPort(), 10));
  std::vector<Bytes> relayed = DrainUntilEnd(rx, (*r)->ListenPort());
  ASSERT_GE(relayed.size(), 10u);
  // Sequence numbers don't repeat in so short a stream, so each relayed packet has its own buffer
  // entry. The end marker was relayed too, but not stored.
  EXPECT_EQ((*r)->Stats().BufferEntries, relayed.size());
  EXPECT_EQ((*r)->Stats().MalformedDatagrams, 1u);  // the end marker

  for (const Bytes& d : relayed) {
    rtp::Packet p;
    ASSERT_FALSE(rtp::Parse(d, p));
    auto stored = (*r)->GetFromBuffer(p.Header.SequenceNumber);
    ASSERT_TRUE(stored) << stored.error().Message();
    // The drain has emptied the receiver, so the next datagram it gets is this resend. Resending
    // one at a time keeps each answer paired with its request.
    ASSERT_TRUE((*r)->WriteOneNack(**stored));
    auto again = rx.Recv();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, d);
  }
  (*r)->Stop();
  EXPECT_EQ(l.sink->Count({"video exit"}), 1u);
}

// The codec name becomes the test name's suffix, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Payloaders, GstreamerTest, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<Codec>& i) { return std::string(i.param.name); });

}  // namespace
