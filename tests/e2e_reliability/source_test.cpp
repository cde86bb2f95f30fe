// Datagrams that reach an output's video port from others than its
// transcoder, through the whole service: another port of the transcoder's
// address, another address (127.0.0.2), a sender that starts first. With
// RTP_STRICT_SOURCE the relay takes only the pipeline's SSRC, and only from the
// sender it learned that SSRC from; without the setting it relays everything.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "reliability.h"

namespace {

using namespace std::chrono_literals;
using reliability::Receiver;
using reliability::WaitUntil;
using siptranslator::Siptranslator;
using testsupport::Service;
using testsupport::UdpSocket;
using Bytes = std::vector<uint8_t>;

constexpr char kForeignFamily[] = "siptranslator_relay_foreign_datagrams_total";
// The service draws SSRCs below 1000000: this one is never the pipeline's.
constexpr uint32_t kWrongSsrc = 0x7E57AB1E;
// The stream ID of the strangers' own packets (the stand-in's are random).
constexpr uint64_t kStrangerStream = 0x5742414E47455253;

struct Case {
  const char* name;
  std::map<std::string, std::string> settings;
  bool strict;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A packet laid out like the stand-in transcoder's (124 bytes: header, stream
// ID, packet count, 100 bytes), so that the receiver accounts for it.
Bytes Counted(uint64_t stream, uint32_t count, uint32_t ssrc) {
  Bytes p(124, 0xEE);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<uint8_t>(count >> 8);
  p[3] = static_cast<uint8_t>(count);
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) p[12 + i] = static_cast<uint8_t>(stream >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) p[20 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
  return p;
}

uint32_t SsrcOf(const std::string& packet) {
  uint32_t ssrc = 0;
  for (int i = 0; i < 4; ++i) ssrc = (ssrc << 8) | static_cast<uint8_t>(packet[8 + i]);
  return ssrc;
}

// A relayed packet with its payload changed: what a forger would send.
Bytes Forged(const std::string& genuine) {
  Bytes p(genuine.begin(), genuine.end());
  for (size_t i = 24; i < p.size(); ++i) p[i] ^= 0xFF;
  return p;
}

class SourceTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto env = ports_.Env(1);
    env.merge(reliability::StubEnv({.dir = dir_.Path()}));
    env["LOG_LEVEL"] = "0";
    // NACK lists a millisecond apart are served.
    env["REGULATIVE_NACK_INTERVAL_MS"] = "0";
    for (const auto& [k, v] : GetParam().settings) env[k] = v;
    svc_ = std::make_unique<Service>(env);
    http_port_ = std::stoi(svc_->env.at("HTTP_PORT"));
    stranger_ = UdpSocket::OnHost("127.0.0.2");
    ASSERT_TRUE(stranger_) << "127.0.0.2 cannot be bound";
  }

  // The only translator takes the range's first two candidates: the control
  // port at its start, the video port two above.
  uint16_t VideoPort() const { return static_cast<uint16_t>(ports_.Min() + 2); }

  // The stand-in's stream, once it has relayed `n` packets.
  std::optional<uint64_t> Genuine(const Receiver& rx, size_t n) const {
    std::optional<uint64_t> found;
    WaitUntil(
        [&] {
          for (uint64_t id : rx.StreamIDs()) {
            if (id != kStrangerStream && rx.Get(id)->counts.size() >= n) found = id;
          }
          return found.has_value();
        },
        60s);
    return found;
  }

  double Foreign() const { return reliability::RelayValue(http_port_, kForeignFamily, "o1").value_or(-1); }

  grpc::Status Nack(uint32_t packet, uint32_t mask) {
    siptranslator::RequestNackRequest req;
    req.set_outputid("o1");
    auto* pair = req.add_nacks();
    pair->set_packetid(packet);
    pair->set_lostpackets(mask);
    return svc_->Call(&Siptranslator::Stub::RequestNack, req);
  }

  reliability::PortBlock ports_{4};
  reliability::TempDir dir_;
  std::unique_ptr<Service> svc_;
  int http_port_ = 0;
  std::unique_ptr<UdpSocket> stranger_;  // 127.0.0.2
  UdpSocket neighbour_;                  // the transcoder's address, another port
};

// Forged copies of relayed packets (the right SSRC), a forged new packet, a
// packet of another SSRC and a datagram that is not RTP, from another port
// and from another address while the transcoder relays; then NACKs for the
// forged packets.
TEST_P(SourceTest, StrangersWhileTheTranscoderSends) {
  const Case& c = GetParam();
  Receiver rx(false, /*keep_bytes=*/true);
  ASSERT_OK(svc_->Add("o1", rx.Addr()));
  const auto id = Genuine(rx, 10);
  ASSERT_TRUE(id) << "the transcoder relays nothing";
  const auto relayed = rx.Get(*id)->first;
  const uint32_t ssrc = SsrcOf(relayed.at(0));

  int sent = 0;
  auto send = [&](const UdpSocket& from, const Bytes& b) {
    ASSERT_TRUE(from.SendTo(VideoPort(), b));
    ++sent;
  };
  for (const UdpSocket* from : {&neighbour_, stranger_.get()}) {
    send(*from, Counted(kStrangerStream, static_cast<uint32_t>(sent), kWrongSsrc));
    send(*from, Bytes{0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0});
  }
  send(neighbour_, Forged(relayed.at(3)));
  send(neighbour_, Forged(relayed.at(4)));
  send(*stranger_, Forged(relayed.at(5)));
  send(*stranger_, Forged(relayed.at(6)));
  send(*stranger_, Counted(*id, 40000, ssrc));

  if (c.strict) {
    // All of them dropped, and counted for this output.
    EXPECT_TRUE(WaitUntil([&] { return Foreign() == sent; }, 30s)) << reliability::RelayLinesOf(http_port_, "o1");
  } else {
    // All of them relayed; the forged copies arrive as copies that differ.
    EXPECT_TRUE(WaitUntil(
        [&] {
          const auto s = rx.Get(*id);
          const auto strangers = rx.Get(kStrangerStream);
          return s->mismatched == 4 && s->counts.contains(40000) && strangers && strangers->datagrams == 2 &&
                 rx.Foreign() == 2;
        },
        30s))
        << "mismatched " << rx.Get(*id)->mismatched << ", not RTP " << rx.Foreign();
    EXPECT_EQ(Foreign(), 0);
  }

  // The NACKed packets come again: the genuine copies under the setting, the
  // forged ones that replaced them in the buffer without it.
  const auto before = rx.Get(*id);
  ASSERT_OK(Nack(3, 0x7));
  EXPECT_TRUE(WaitUntil([&] { return rx.Get(*id)->duplicates == before->duplicates + 4; }, 30s));
  const auto after = rx.Get(*id);
  EXPECT_EQ(after->mismatched - before->mismatched, c.strict ? 0u : 4u);
  // The forged new packet is stored only without the setting. (The throttle
  // passes one NACK list per millisecond.)
  grpc::Status forgedNew;
  WaitUntil(
      [&] {
        forgedNew = Nack(40000, 0);
        return forgedNew.error_message() != "very often rtp requests";
      },
      30s, 1ms);
  if (c.strict) {
    EXPECT_EQ(forgedNew.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(forgedNew.error_message(), "all nacks not found in buffer");
    EXPECT_FALSE(rx.Get(kStrangerStream).has_value());
    EXPECT_EQ(rx.Foreign(), 0u) << "a datagram that is not RTP reached the endpoint";
    EXPECT_FALSE(after->counts.contains(40000));
  } else {
    EXPECT_TRUE(forgedNew.ok()) << forgedNew.error_message();
  }

  // The transcoder's own stream goes on.
  const size_t had = rx.Get(*id)->counts.size();
  EXPECT_TRUE(WaitUntil([&] { return rx.Get(*id)->counts.size() >= had + 10; }, 30s));
  EXPECT_OK(svc_->Remove("o1"));
}

// Sends packets of another SSRC from `from` to `port` every 2 ms until destroyed.
class Flood {
 public:
  Flood(const UdpSocket& from, uint16_t port) : thread_([this, &from, port] {
    for (uint32_t n = 0; !stop_.load(); ++n) {
      from.SendTo(port, Counted(kStrangerStream, n, kWrongSsrc));
      std::this_thread::sleep_for(2ms);
    }
  }) {}
  ~Flood() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A sender that cannot know the SSRC sends to the video port before the
// transcoder starts and on while it runs.
TEST_P(SourceTest, StrangerBeforeTheTranscoder) {
  const Case& c = GetParam();
  Receiver rx;
  {
    Flood early(*stranger_, VideoPort());
    ASSERT_OK(svc_->Add("o1", rx.Addr()));
    ASSERT_TRUE(Genuine(rx, 20)) << "the transcoder's stream did not come through";
    if (c.strict) {
      // Counted while the transcoder's stream runs, so also after it was learned.
      EXPECT_TRUE(WaitUntil([&] { return Foreign() > 0; }, 30s));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return rx.Get(kStrangerStream).has_value(); }, 30s));
    }
  }
  if (c.strict) {
    EXPECT_FALSE(rx.Get(kStrangerStream).has_value()) << "the stranger's packets reached the endpoint";
  }
  EXPECT_OK(svc_->Remove("o1"));
}

INSTANTIATE_TEST_SUITE_P(Settings, SourceTest,
                         ::testing::Values(Case{"StrictSource", {{"RTP_STRICT_SOURCE", "true"}}, true},
                                           Case{"Default", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
