#pragma once

// RTP packets (RFC 3550): the fixed header, the CSRC list, one header
// extension and padding. Parsing reads big-endian fields over a byte view and
// checks every offset before it moves past it; serialization writes exactly
// SerializedSize() bytes. This library uses nothing but the standard library,
// so that it can be tested and fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rtp {

inline constexpr size_t kFixedHeaderSize = 12;
inline constexpr size_t kMaxCsrcCount = 15;

struct Header {
  uint8_t Version = 2;  // kept as received, never checked
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  uint8_t PayloadType = 0;  // 7 bits
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRC;  // at most 15
  // The header extension, present when Extension is set: its 16-bit profile
  // ("defined by profile" field) and its data, a whole number of 32-bit words.
  uint16_t ExtensionProfile = 0;
  std::vector<uint8_t> ExtensionPayload;

  bool operator==(const Header&) const = default;
};

// One RTP packet. It owns all its bytes and shares none with the buffer it
// was parsed from.
struct Packet {
  rtp::Header Header;
  std::vector<uint8_t> Payload;
  // Number of padding bytes at the end, the last of which holds this number;
  // meaningful only when Header.Padding is set.
  uint8_t PaddingSize = 0;

  bool operator==(const Packet&) const = default;
};

// Why bytes are not an RTP packet.
struct ParseError {
  enum class Kind : uint8_t {
    kHeaderTooShort,     // fewer than 12 bytes
    kCsrcTooShort,       // the CSRC count reaches past the end
    kExtensionTooShort,  // the extension's own header or its length reaches past the end
    kPaddingTooShort,    // the P bit is set but no byte follows the headers
    kPaddingTooLong,     // the padding length reaches into the headers
  };
  Kind kind;
  size_t needed;  // bytes the packet claims up to the failing part
  size_t size;    // bytes there are

  std::string Message() const;
};

// What the relay needs of a packet, borrowed from the bytes it was parsed
// from; filling one never allocates.
struct PacketView {
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  bool Padding = false;
  uint8_t PaddingSize = 0;  // the last byte when Padding is set
  size_t HeaderSize = 0;    // fixed header + CSRC list + extension
  size_t Size = 0;          // the whole packet, padding included
};

// Checks `data` by the same rules as Parse and fills `out` (overwritten).
// Returns nothing on success, otherwise why the bytes are not a packet.
std::optional<ParseError> ParseView(std::span<const uint8_t> data, PacketView& out);

// The SSRC field of bytes that ParseView or Parse accepted (at least the fixed header).
inline uint32_t SSRCOf(std::span<const uint8_t> packet) {
  return static_cast<uint32_t>(packet[8]) << 24 | static_cast<uint32_t>(packet[9]) << 16 |
         static_cast<uint32_t>(packet[10]) << 8 | static_cast<uint32_t>(packet[11]);
}

// Parses `data` as one RTP packet into `out` (overwritten). Returns nothing on
// success, otherwise why the bytes are not a packet; `out` is then unspecified.
// A P bit with a padding length of 0 parses (the packet then fails to serialize).
std::optional<ParseError> Parse(std::span<const uint8_t> data, Packet& out);

// Why a packet cannot be written.
struct SerializeError {
  enum class Kind : uint8_t {
    kZeroPadding,          // P bit set with a padding length of 0
    kTooManyCsrc,          // more than 15 CSRC
    kExtensionNotAligned,  // extension data not a whole number of 32-bit words
    kExtensionTooLong,     // extension data longer than 65535 words
    kFieldOutOfRange,      // version above 3 or payload type above 127
    kBufferTooSmall,       // the output view is shorter than SerializedSize()
  };
  Kind kind;

  std::string Message() const;
};

// Number of bytes Serialize writes for `p`: 12 + 4 per CSRC + the extension
// (4 + its data) when the X bit is set + payload + padding when the P bit is set.
size_t SerializedSize(const Packet& p);

// Writes `p` to the front of `out`: the header with every field as stored, the
// CSRC list, the extension when the X bit is set, the payload and, when the P
// bit is set, PaddingSize bytes that are zero except the last, which holds
// PaddingSize. On success `*written` (when given) is SerializedSize(p).
std::optional<SerializeError> SerializeTo(const Packet& p, std::span<uint8_t> out, size_t* written = nullptr);

// Serializes `p` into `out`, which is resized to exactly SerializedSize(p).
std::optional<SerializeError> Serialize(const Packet& p, std::vector<uint8_t>& out);

// A one-line description for diagnostics: the header fields and the sizes.
std::string Describe(const Packet& p);

}  // namespace rtp
