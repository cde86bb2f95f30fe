/*
 * Checks RTP parsing and serialization against hand-written packets, mostly by a round trip: bytes
 * are parsed to a packet, its fields are compared, and serializing it must give the same bytes
 * back. Malformed input and packets that can't be expressed on the wire must be refused with a
 * specific error kind. Two golden packets, one minimal and one with every optional part, are the
 * base that many tests copy and alter. No sockets or shared mutable state are involved, so tests
 * can run in any order.
 */
#include "rtp/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Uses EXPECT because ASSERT can't be used in a function that returns a value; after a failure the
// test goes on with whatever the packet holds. The error is dereferenced only when the expectation
// fails, so success never touches an empty optional.
rtp::Packet MustParse(const Bytes& b) {
  rtp::Packet p;
  auto err = rtp::Parse(b, p);
  EXPECT_FALSE(err.has_value()) << err->Message();
  return p;
}

Bytes MustSerialize(const rtp::Packet& p) {
  Bytes out;
  auto err = rtp::Serialize(p, out);
  EXPECT_FALSE(err.has_value()) << err->Message();
  // Ties the two size sources together: callers that allocate by SerializedSize rely on it
  // matching what is really written.
  EXPECT_EQ(out.size(), rtp::SerializedSize(p));
  return out;
}

// Minimal packet: V=2, PT 96, seq 1, ts 10, SSRC 0x12345678, payload "abc".
const Bytes kMinimal = {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x12, 0x34, 0x56, 0x78, 'a', 'b', 'c'};

// Every optional part: P, X, CC=2, marker, PT 111, seq 65535, ts 0xFFFFFFFF,
// two CSRC, a one-word extension with profile 0xBEDE, payload 5 bytes and 4
// padding bytes (zeros, then the count).
const Bytes kFull = {
    0xB2, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF,  // fixed header
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,                          // CSRC
    0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAA, 0x00, 0x00,                          // extension
    0x01, 0x02, 0x03, 0x04, 0x05,                                            // payload
    0x00, 0x00, 0x00, 0x04,                                                  // padding
};

TEST(PacketTest, ParsesMinimalPacket) {
  rtp::Packet p = MustParse(kMinimal);
  EXPECT_EQ(p.Header.Version, 2);
  EXPECT_FALSE(p.Header.Padding);
  EXPECT_FALSE(p.Header.Extension);
  EXPECT_FALSE(p.Header.Marker);
  EXPECT_EQ(p.Header.PayloadType, 96);
  EXPECT_EQ(p.Header.SequenceNumber, 1);
  EXPECT_EQ(p.Header.Timestamp, 10u);
  EXPECT_EQ(p.Header.SSRC, 0x12345678u);
  EXPECT_TRUE(p.Header.CSRC.empty());
  EXPECT_EQ(p.Payload, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(p.PaddingSize, 0);
  EXPECT_EQ(MustSerialize(p), kMinimal);
}

TEST(PacketTest, ParsesEveryOptionalPart) {
  // The first byte, 0xB2, is binary 10 1 1 0010: version 2, padding, extension, two CSRC. The
  // second, 0xEF, is the marker bit plus 0x6F = 111.
  rtp::Packet p = MustParse(kFull);
  EXPECT_EQ(p.Header.Version, 2);
  EXPECT_TRUE(p.Header.Padding);
  EXPECT_TRUE(p.Header.Extension);
  EXPECT_TRUE(p.Header.Marker);
  EXPECT_EQ(p.Header.PayloadType, 111);
  EXPECT_EQ(p.Header.SequenceNumber, 65535);
  EXPECT_EQ(p.Header.Timestamp, 0xFFFFFFFFu);
  EXPECT_EQ(p.Header.SSRC, 0xDEADBEEFu);
  EXPECT_EQ(p.Header.CSRC, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(p.Header.ExtensionProfile, 0xBEDE);
  EXPECT_EQ(p.Header.ExtensionPayload, (Bytes{0x10, 0xAA, 0x00, 0x00}));
  // Nine bytes follow the extension. The last one says 4, which counts itself, so 9 - 4 = 5 bytes
  // are payload.
  EXPECT_EQ(p.Payload, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(p.PaddingSize, 4);
  EXPECT_EQ(MustSerialize(p), kFull);
}

TEST(PacketTest, GoldenPacketsRoundTripByteForByte) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // These inputs must come back unchanged, so any padding in them is zeros before the count, as
  // the serializer writes it. An extension of zero words still takes its 4 header bytes, padding
  // may leave an empty payload, and fifteen CSRC, the most a 4-bit count can hold, give 12 + 60 +
  // 1 = 73 bytes.
  const Case cases[] = {
      {"minimal", kMinimal},
      {"full", kFull},
      {"header only", {0x80, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"version 0 is not examined", {0x00, 0x60, 0x00, 0x07, 0, 0, 0, 1, 0, 0, 0, 2, 9}},
      {"version 3 is not examined", {0xC0, 0x60, 0x00, 0x07, 0, 0, 0, 1, 0, 0, 0, 2, 9}},
      {"empty extension", {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0x10, 0x00, 0x00, 0x00, 7, 7}},
      {"padding is the whole rest", {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 3}},
      {"fifteen csrc", [] {
         Bytes b = {0x8F, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2};
         for (int i = 0; i < 15; ++i) b.insert(b.end(), {0, 0, 0, static_cast<uint8_t>(i)});
         b.push_back(0x42);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtp::Packet p = MustParse(c.bytes);
    EXPECT_EQ(MustSerialize(p), c.bytes);
    // Parsing the serialization gives the same packet.
    EXPECT_EQ(MustParse(MustSerialize(p)), p);
  }
}

TEST(PacketTest, VersionBitsAreKeptAsReceived) {
  Bytes b = kMinimal;
  // 0x40 is binary 01 000000: the top two bits are the version, and the flags and CSRC count stay
  // zero as in the minimal packet.
  b[0] = 0x40;  // version 1
  EXPECT_EQ(MustParse(b).Header.Version, 1);
}

TEST(PacketTest, RefusesMalformedBytes) {
  using K = rtp::ParseError::Kind;
  struct Case {
    const char* name;
    Bytes bytes;
    K kind;
  };
  Bytes fourteenCsrcOnly = {0x8F, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2};
  // The count in the first byte says 15, which needs 12 + 15 * 4 = 72 bytes, but the buffer has
  // 68.
  fourteenCsrcOnly.resize(12 + 14 * 4);
  // Each length field promises more than the buffer holds. An extension of 2 words needs 12 + 4 +
  // 8 = 24 bytes where 20 are present. Padding may take no more than what follows the CSRC list
  // and extension: in the CSRC case 2 bytes are left after byte 16 and the count says 6, although
  // 6 would fit in the packet as a whole.
  const Case cases[] = {
      {"empty", {}, K::kHeaderTooShort},
      {"ten bytes", {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0}, K::kHeaderTooShort},
      {"eleven bytes", {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0}, K::kHeaderTooShort},
      {"csrc count lies", fourteenCsrcOnly, K::kCsrcTooShort},
      {"one csrc cut", {0x81, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, K::kCsrcTooShort},
      {"extension header cut", {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE}, K::kExtensionTooShort},
      {"extension length lies",
       {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4},
       K::kExtensionTooShort},
      {"extension length max", {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0xFF, 0xFF}, K::kExtensionTooShort},
      {"padding bit on bare header", {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}, K::kPaddingTooShort},
      {"padding longer than packet", {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 200}, K::kPaddingTooLong},
      {"padding reaching into csrc",
       {0xA1, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 1, 6},
       K::kPaddingTooLong},
      {"padding reaching into extension",
       {0xB0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0, 5},
       K::kPaddingTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exactly sized heap copy, so that the sanitizers see any read past the end.
    Bytes exact(c.bytes.begin(), c.bytes.end());
    rtp::Packet p;
    auto err = rtp::Parse(exact, p);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, c.kind);
    EXPECT_EQ(err->size, c.bytes.size());
    // Holds for every kind of parse error here: the reported need is more than the size given, so
    // the message never contradicts itself.
    EXPECT_GT(err->needed, err->size);
    EXPECT_FALSE(err->Message().empty());
  }
}

TEST(PacketTest, ErrorMessageNamesTheSizes) {
  rtp::Packet p;
  // Ten bytes fall short of the fixed header, so the length error comes first, whatever the bytes
  // contain.
  auto err = rtp::Parse(Bytes(10, 0x80), p);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "rtp header size insufficient: needs 12 bytes, has 10");
}

TEST(PacketTest, PacketOwnsItsBytes) {
  Bytes b = kFull;
  rtp::Packet p = MustParse(b);
  // Overwriting the source shows up in the output if the packet still refers to the caller's
  // buffer for its payload, CSRC or extension.
  std::fill(b.begin(), b.end(), 0xEE);
  EXPECT_EQ(MustSerialize(p), kFull);
}

TEST(PacketTest, ParseOverwritesAReusedPacket) {
  rtp::Packet p = MustParse(kFull);
  p = MustParse(kMinimal);
  EXPECT_TRUE(p.Header.CSRC.empty());
  EXPECT_TRUE(p.Header.ExtensionPayload.empty());
  EXPECT_EQ(p.Header.ExtensionProfile, 0);
  EXPECT_EQ(p.PaddingSize, 0);
  EXPECT_EQ(MustSerialize(p), kMinimal);
}

TEST(PacketTest, PaddingIsWrittenAsZerosAndItsLength) {
  Bytes b = kFull;
  // Changes the first and third of the four padding bytes and leaves the last, the count, at 4.
  // The parsed packet keeps the padding's length but not its content, so the result is kFull and
  // not the altered input.
  b[b.size() - 4] = 0x11;  // padding content other than zero
  b[b.size() - 2] = 0x22;
  rtp::Packet p = MustParse(b);
  EXPECT_EQ(MustSerialize(p), kFull);
}

TEST(PacketTest, PaddingLengthZeroParsesButDoesNotSerialize) {
  // A count of zero removes nothing, so the final zero byte stays in the payload. Written back,
  // the padding bit would need at least the count byte itself, which a size of zero does not
  // provide.
  const Bytes b = {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 7, 8, 0};
  rtp::Packet p = MustParse(b);
  EXPECT_TRUE(p.Header.Padding);
  EXPECT_EQ(p.PaddingSize, 0);
  EXPECT_EQ(p.Payload, (Bytes{7, 8, 0}));
  // Starts non-empty so that the check below can tell a cleared output from one left untouched on
  // failure.
  Bytes out = {1, 2, 3};
  auto err = rtp::Serialize(p, out);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, rtp::SerializeError::Kind::kZeroPadding);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(err->Message().empty());
}

TEST(PacketTest, RefusesToSerializeImpossiblePackets) {
  using K = rtp::SerializeError::Kind;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*mutate)(rtp::Packet&);
    K kind;
  };
  // Each value is just past its field on the wire: 4 bits for the CSRC count, 7 for the payload
  // type, 2 for the version, and 16 for the extension length in words. The long extension is 65536
  // words, one more than fits, and a multiple of 4 bytes so that the alignment error can't come
  // first.
  const Case cases[] = {
      {"sixteen csrc", [](rtp::Packet& p) { p.Header.CSRC.assign(16, 1); }, K::kTooManyCsrc},
      {"extension not word aligned",
       [](rtp::Packet& p) {
         p.Header.Extension = true;
         p.Header.ExtensionPayload = {1, 2, 3};
       },
       K::kExtensionNotAligned},
      {"extension too long",
       [](rtp::Packet& p) {
         p.Header.Extension = true;
         p.Header.ExtensionPayload.assign(size_t{0x10000} * 4, 0);
       },
       K::kExtensionTooLong},
      {"payload type 128", [](rtp::Packet& p) { p.Header.PayloadType = 128; }, K::kFieldOutOfRange},
      {"version 4", [](rtp::Packet& p) { p.Header.Version = 4; }, K::kFieldOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh packet per case keeps one mutation from causing the next case's error.
    rtp::Packet p = MustParse(kMinimal);
    c.mutate(p);
    Bytes out;
    auto err = rtp::Serialize(p, out);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, c.kind);
  }
}

TEST(PacketTest, SerializeToChecksTheOutputSize) {
  rtp::Packet p = MustParse(kFull);
  // One byte short of the 37 that kFull takes, the tightest size that must be refused.
  Bytes small(kFull.size() - 1);
  auto err = rtp::SerializeTo(p, small);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, rtp::SerializeError::Kind::kBufferTooSmall);

  // The filler makes a stray write visible: bytes 0 to 36 become the packet, and byte 37 must
  // still be 0xEE.
  Bytes big(kFull.size() + 10, 0xEE);
  size_t written = 0;
  EXPECT_FALSE(rtp::SerializeTo(p, big, &written).has_value());
  EXPECT_EQ(written, kFull.size());
  EXPECT_TRUE(std::equal(kFull.begin(), kFull.end(), big.begin()));
  EXPECT_EQ(big[kFull.size()], 0xEE);  // nothing written past the packet
}

TEST(PacketTest, ExtensionDataIsWrittenOnlyWithTheXBit) {
  rtp::Packet p = MustParse(kMinimal);
  p.Header.ExtensionProfile = 0xBEDE;
  p.Header.ExtensionPayload = {1, 2, 3, 4};
  // With the X bit clear, the profile and data set above are left out instead of causing an error.
  EXPECT_EQ(MustSerialize(p), kMinimal);
  p.Header.Extension = true;
  Bytes out = MustSerialize(p);
  // The extension adds 4 bytes of profile and length plus 4 of data, so 15 becomes 23, and the X
  // bit turns the first byte from 0x80 into 0x90.
  EXPECT_EQ(out.size(), kMinimal.size() + 8);
  EXPECT_EQ(out[0], 0x90);
  EXPECT_EQ(MustParse(out), p);
}

TEST(PacketTest, DescribeNamesTheHeaderFields) {
  std::string d = rtp::Describe(MustParse(kFull));
  // Searches for single fields, so their order and the text around them may change without
  // breaking the test.
  EXPECT_NE(d.find("seq=65535"), std::string::npos) << d;
  EXPECT_NE(d.find("ts=4294967295"), std::string::npos) << d;
  EXPECT_NE(d.find("pt=111"), std::string::npos) << d;
  EXPECT_NE(d.find("marker=true"), std::string::npos) << d;
  EXPECT_NE(d.find("payload=5"), std::string::npos) << d;
}

}  // namespace
