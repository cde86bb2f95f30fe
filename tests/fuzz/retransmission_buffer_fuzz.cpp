// Fuzz target: the retransmission buffer of the RTP relay.
//
// The input is a window and a program of pushes, bulk pushes, lookups and
// re-sends run against a real RtpRetranslator (its output is a local UDP
// socket of this process) and, side by side, against a plain model of the
// buffer's rule:
//   - a push stores the packet under its sequence number; a stored key keeps
//     its place in the order and gets the new packet;
//   - then, when 2000 entries or more are stored, the oldest entry is removed
//     if its age, (new timestamp - its timestamp) as signed 64-bit RTP ticks
//     turned into single-precision milliseconds at 90 kHz, is greater than the
//     window; at most that one entry goes.
// After every operation the number of entries must agree; every lookup must
// find exactly the packet the model holds (an equal copy) or fail with the
// "key <n> dosn't exist in buffer" text; every re-send must put the packet's
// serialization on the wire, also for a packet taken before it was evicted or
// replaced, and a packet that cannot be serialized must fail without sending.
//
// Program (big-endian fields): window ms (i16), then operations, each one
// byte whose low three bits pick it:
//   0 push       seq(u16) ts(u32) flags(u8) payload type(u8) payload length(u8)
//   1 bulk push  count(u16, 1..4096) seq(u16) seq step(u8) ts(u32) ts step(i16)
//   2 lookup     seq(u16)
//   3 re-send    seq(u16)
//   4 hold       seq(u16): keep the stored packet for a later re-send
//   5 re-send the held packet
//   6 clear the buffer
//   7 compare every stored key
// flags: bit 0 marker, bit 1 P bit, bit 2 X bit, bit 3 two CSRCs, bits 4-7 the
// padding length (0 with the P bit set makes a packet that cannot be written).
// Packets are pushed as the bytes the relay would receive.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "buffer_model.h"
#include "fuzz_support.h"
#include "logger/logger.h"
#include "rtp/packet.h"
#include "rtp/retranslator.h"

namespace {

using PacketPtr = rtp::RtpRetranslator::PacketPtr;

using Model = fuzz::BufferModel<PacketPtr>;

// The relay's output: a UDP socket on the loopback address.
class Sink {
 public:
  Sink() { fd_ = fuzz::BoundLoopbackSocket(SOCK_DGRAM, address_); }

  const std::string& Address() const { return address_; }

  // The next datagram, waiting up to `timeoutMs`; nothing when none came.
  bool Receive(std::vector<uint8_t>& out, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    out.resize(65536);
    const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    return true;
  }

  void Drain() {
    std::vector<uint8_t> junk;
    while (Receive(junk, 0)) {
    }
  }

 private:
  int fd_ = -1;  // kept for the life of the process
  std::string address_;
};

Sink& TheSink() {
  static Sink* sink = new Sink();  // never destroyed: the fuzzer exits without unwinding
  return *sink;
}

// One loop for every input's relay, kept like the sink.
const std::shared_ptr<rtp::RelayEngine>& TheEngine() {
  static const auto* engine = [] {
    auto made = rtp::RelayEngine::Create(1, "fuzz-relay");
    if (!made) fuzz::Broken("relay engine", made.error().Message());
    return new std::shared_ptr<rtp::RelayEngine>(*made);
  }();
  return *engine;
}

// A packet as received bytes, and as the relay parses them.
struct Made {
  std::vector<uint8_t> bytes;
  PacketPtr packet;
};

Made MakePacket(uint16_t seq, uint32_t ts, uint8_t flags, uint8_t payloadType, size_t payloadLength) {
  rtp::Packet p;
  p.Header.Marker = (flags & 1) != 0;
  p.Header.PayloadType = payloadType & 0x7F;
  p.Header.SequenceNumber = seq;
  p.Header.Timestamp = ts;
  p.Header.SSRC = 0x5eed0000u | seq;
  if ((flags & 4) != 0) {
    p.Header.Extension = true;
    p.Header.ExtensionProfile = 0xBEDE;
    p.Header.ExtensionPayload = {0x10, static_cast<uint8_t>(seq), 0, 0};
  }
  if ((flags & 8) != 0) p.Header.CSRC = {1, ts};
  p.Payload.resize(payloadLength);
  for (size_t i = 0; i < payloadLength; ++i) p.Payload[i] = static_cast<uint8_t>(seq + i);
  const auto padding = static_cast<uint8_t>(flags >> 4);
  const bool padded = (flags & 2) != 0;
  if (padded && padding > 0) {
    p.Header.Padding = true;
    p.PaddingSize = padding;
  }
  Made m;
  fuzz::Check(!rtp::Serialize(p, m.bytes), "test packet serialization");
  if (padded && padding == 0) {
    // The P bit with a last byte of 0: such a packet parses, but cannot be written.
    m.bytes[0] |= 0x20;
    m.bytes.push_back(0);
  }
  auto parsed = std::make_shared<rtp::Packet>();
  fuzz::Check(!rtp::Parse(m.bytes, *parsed), "test packet parse");
  m.packet = std::move(parsed);
  return m;
}

void CheckSize(const rtp::RtpRetranslator& relay, const Model& model) {
  const uint64_t entries = relay.Stats().BufferEntries;
  if (entries != model.Size()) {
    fuzz::Broken("buffer size", fmt::format("relay holds {}, model {}", entries, model.Size()));
  }
}

void CheckLookup(const rtp::RtpRetranslator& relay, const Model& model, uint16_t seq) {
  auto got = relay.GetFromBuffer(seq);
  const PacketPtr* want = model.Find(seq);
  if (want != nullptr) {
    if (!got) fuzz::Broken("stored packet not found", got.error().Message());
    fuzz::Check(**got == **want, "lookup returned another packet", fmt::format("seq {}", seq));
  } else {
    if (got) fuzz::Broken("evicted or never stored packet found", fmt::format("seq {}", seq));
    fuzz::Check(got.error().Message() == fmt::format("key {} dosn't exist in buffer", seq), "missing-key text",
                got.error().Message());
  }
}

// Re-sends `p` and checks what reaches the output.
void CheckResend(rtp::RtpRetranslator& relay, const rtp::Packet& p) {
  std::vector<uint8_t> want;
  const auto serializeErr = rtp::Serialize(p, want);
  auto sent = relay.WriteOneNack(p);
  std::vector<uint8_t> got;
  if (serializeErr) {
    if (sent) fuzz::Broken("unserializable packet re-sent", serializeErr->Message());
    fuzz::Check(sent.error().Message() == serializeErr->Message(), "re-send error text", sent.error().Message());
    fuzz::Check(!TheSink().Receive(got, 0), "a failed re-send put a datagram on the wire");
    return;
  }
  if (!sent) fuzz::Broken("re-send failed", sent.error().Message());
  fuzz::Check(TheSink().Receive(got, 5000), "re-sent packet did not arrive");
  fuzz::Check(got == want, "re-sent bytes differ from the packet's serialization");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const int64_t windowMs = in.I16();
  Sink& sink = TheSink();
  sink.Drain();

  auto relay = rtp::NewRTPRetranslator(":0", sink.Address(), windowMs, logger::Logger(), TheEngine());
  if (!relay) fuzz::Broken("relay construction", relay.error().Message());
  rtp::RtpRetranslator& r = **relay;
  Model model(windowMs);
  PacketPtr held;

  while (!in.Empty()) {
    switch (in.U8() & 7) {
      case 0: {
        const uint16_t seq = in.U16();
        const uint32_t ts = in.U32();
        const uint8_t flags = in.U8();
        const uint8_t payloadType = in.U8();
        const uint8_t length = in.U8();
        Made m = MakePacket(seq, ts, flags, payloadType, length);
        model.Push(seq, ts, m.packet);
        fuzz::Check(r.PushToBuffer(m.bytes), "push of a well-formed packet refused");
        CheckSize(r, model);
        break;
      }
      case 1: {
        fuzz::BulkRun::Read(in).ForEach([&](size_t, uint16_t seq, uint32_t ts) {
          Made m = MakePacket(seq, ts, 0, 96, 4);
          model.Push(seq, ts, m.packet);
          fuzz::Check(r.PushToBuffer(m.bytes), "push of a well-formed packet refused");
        });
        CheckSize(r, model);
        break;
      }
      case 2:
        CheckLookup(r, model, in.U16());
        break;
      case 3: {
        const uint16_t seq = in.U16();
        CheckLookup(r, model, seq);
        if (auto p = r.GetFromBuffer(seq)) CheckResend(r, **p);
        break;
      }
      case 4: {
        const uint16_t seq = in.U16();
        CheckLookup(r, model, seq);
        if (auto p = r.GetFromBuffer(seq)) held = *p;
        break;
      }
      case 5:
        if (held) CheckResend(r, *held);
        break;
      case 6:
        r.ClearBuffer();
        model.Clear();
        CheckSize(r, model);
        break;
      case 7:
        for (uint16_t seq : model.Order()) CheckLookup(r, model, seq);
        break;
    }
  }
  CheckSize(r, model);
  for (uint16_t seq : model.Order()) CheckLookup(r, model, seq);

  // Stop empties the buffer; a held packet stays intact, but the closed output
  // refuses it.
  r.Stop();
  fuzz::Check(r.Stats().BufferEntries == 0, "buffer not empty after Stop");
  if (held) {
    fuzz::Check(!r.WriteOneNack(*held), "re-send after Stop succeeded");
    std::vector<uint8_t> got;
    fuzz::Check(!sink.Receive(got, 0), "a re-send after Stop put a datagram on the wire");
  }
  return 0;
}
