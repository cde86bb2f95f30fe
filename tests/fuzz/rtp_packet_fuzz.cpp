// Fuzz target: RTP parse -> serialize -> parse.
//
// For any bytes that parse, serialization must give back the same bytes
// (except the content of padding, written as zeros and the count), and parsing
// that must give the same packet. The only packet that parses but cannot be
// written is one with the P bit and a padding length of 0.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "rtp/packet.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  rtp::Packet p;
  if (auto err = rtp::Parse(in, p)) {
    Check(err->size == size && err->needed > size, "parse error sizes");
    Check(!err->Message().empty(), "parse error text");
    return 0;
  }
  Check(size >= rtp::kFixedHeaderSize, "parsed fewer than 12 bytes");
  Check(p.Header.CSRC.size() <= rtp::kMaxCsrcCount, "csrc count");

  std::vector<uint8_t> out;
  if (auto err = rtp::Serialize(p, out)) {
    Check(err->kind == rtp::SerializeError::Kind::kZeroPadding && p.Header.Padding && p.PaddingSize == 0,
          "unexpected serialize failure");
    Check(out.empty(), "output left after failure");
    return 0;
  }
  Check(out.size() == size, "serialized size differs");
  Check(rtp::SerializedSize(p) == size, "SerializedSize differs");
  const size_t padding = p.Header.Padding ? p.PaddingSize : 0;
  const size_t body = size - padding;
  Check(std::memcmp(out.data(), data, body) == 0, "serialized bytes differ");
  for (size_t i = body; i + 1 < size; ++i) Check(out[i] == 0, "padding not zero");
  if (padding > 0) Check(out[size - 1] == padding && data[size - 1] == padding, "padding count");

  rtp::Packet again;
  Check(!rtp::Parse(out, again), "serialized packet does not parse");
  Check(again == p, "reparsed packet differs");

  // Into a larger buffer: same bytes, nothing written past them.
  std::vector<uint8_t> big(size + 8, 0xA5);
  size_t written = 0;
  Check(!rtp::SerializeTo(p, big, &written), "SerializeTo failed");
  Check(written == size && std::memcmp(big.data(), out.data(), size) == 0, "SerializeTo bytes");
  for (size_t i = size; i < big.size(); ++i) Check(big[i] == 0xA5, "wrote past the packet");
  // Into a shorter one: refused.
  if (size > 0) {
    std::vector<uint8_t> small(size - 1);
    auto err = rtp::SerializeTo(p, small);
    Check(err && err->kind == rtp::SerializeError::Kind::kBufferTooSmall, "short buffer accepted");
  }
  (void)rtp::Describe(p);
  return 0;
}
