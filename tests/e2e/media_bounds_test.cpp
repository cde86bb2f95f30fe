// The whole service against a sender of RTP and a sender of NACKs that ask for
// more than an output should cost: a flood of the largest datagrams with one
// timestamp (which the age rule alone never evicts), and NACK requests that
// name the same packets over and over or more pairs than allowed, or that come
// faster than the output's re-send budget refills.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "reliability.h"
#include "service.h"

namespace {

using namespace std::chrono_literals;
using siptranslator::Siptranslator;
using testsupport::kSanitized;
using testsupport::Service;
using testsupport::SipEndpoint;
using testsupport::UdpSocket;
using testsupport::WaitUntil;

constexpr int64_t kMiB = int64_t{1} << 20;

// An RTP packet of `size` bytes (at least the 12-byte header).
std::vector<uint8_t> RtpPacket(uint16_t seq, uint32_t ts, size_t size) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  p[4] = static_cast<uint8_t>(ts >> 24);
  p[5] = static_cast<uint8_t>(ts >> 16);
  p[6] = static_cast<uint8_t>(ts >> 8);
  p[7] = static_cast<uint8_t>(ts);
  p[11] = 7;
  for (size_t i = 12; i < size; ++i) p[i] = static_cast<uint8_t>(seq + i);
  return p;
}

// Service settings that run the stand-in transcoder sending nothing, with its
// start report (where it would send: the relay's port) written into `dir`.
std::map<std::string, std::string> SilentTranscoder(const std::string& dir) {
  return {{"TRANSCODER_CONTAINER_NAME", reliability::StubPath()},
          {"CONTAINER_EXTRA_FLAGS", "-e,BENCH_RATE_PPS=0,-e,BENCH_REPORT_DIR=" + dir},
          {"LOG_LEVEL", "0"}};
}

// The relay port the transcoder was told to send to; 0 when no report came.
uint16_t RelayPort(const std::string& dir) {
  uint16_t port = 0;
  WaitUntil(
      [&] {
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
          if (e.path().extension() != ".report") continue;
          std::ifstream in(e.path());
          std::string host;
          int p = 0;
          if (in >> host >> p && p > 0) port = static_cast<uint16_t>(p);
        }
        return port != 0;
      },
      60s);
  return port;
}

// Resident memory of a process, in bytes (from VmRSS); -1 when unreadable.
int64_t ResidentBytes(pid_t pid) {
  std::istringstream in(testsupport::ProcFile(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Sends `p` to the relay and waits until the SIP side has it, so that no
// datagram is lost at a full socket and every one passes the buffer.
::testing::AssertionResult Relay(const UdpSocket& from, uint16_t port, const SipEndpoint& sip,
                                 const std::vector<uint8_t>& p) {
  if (!from.SendTo(port, p)) return ::testing::AssertionFailure() << "send failed";
  auto got = sip.Recv();
  if (!got) return ::testing::AssertionFailure() << "datagram " << testsupport::Seq(p) << " not relayed";
  if (*got != p) return ::testing::AssertionFailure() << "datagram " << testsupport::Seq(p) << " changed";
  return ::testing::AssertionSuccess();
}

grpc::Status Nack(Service& svc, const std::string& output, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  siptranslator::RequestNackRequest req;
  req.set_outputid(output);
  for (const auto& [id, mask] : pairs) {
    auto* p = req.add_nacks();
    p->set_packetid(id);
    p->set_lostpackets(mask);
  }
  return svc.Call(&Siptranslator::Stub::RequestNack, req);
}

double Series(int http_port, const std::string& name, const std::string& output) {
  return reliability::RelayValue(http_port, name, output).value_or(-1);
}

// 12000-byte datagrams, all with one RTP timestamp, many times the budget:
// the buffer keeps the newest of them within VIDEO_BUFFER_MAX_BYTES, and so
// does the process's resident memory.
TEST(MediaBoundsTest, FloodOfLargeDatagramsStaysWithinTheBufferBudget) {
  constexpr int64_t kBudget = 4 * kMiB;
  constexpr size_t kSize = 12000;
  constexpr int kFlood = 2500;  // 30 MB
  reliability::TempDir dir;
  auto env = SilentTranscoder(dir.Path());
  env["VIDEO_BUFFER_MAX_BYTES"] = std::to_string(kBudget);
  env["REGULATIVE_NACK_INTERVAL_MS"] = "-1";
  Service svc(env);
  const int http_port = std::stoi(svc.env["HTTP_PORT"]);
  SipEndpoint sip(10s);
  ASSERT_TRUE(svc.Add("flood", sip.Addr()).ok());
  const uint16_t port = RelayPort(dir.Path());
  ASSERT_NE(port, 0) << "the transcoder never reported";

  UdpSocket sender;
  uint16_t seq = 0;
  // The first datagrams warm the relay's read storage and socket paths.
  for (int i = 0; i < 20; ++i, ++seq) ASSERT_TRUE(Relay(sender, port, sip, RtpPacket(seq, 90000, kSize)));
  const int64_t before = ResidentBytes(svc.child->Pid());
  ASSERT_GT(before, 0);
  for (int i = 0; i < kFlood; ++i, ++seq) ASSERT_TRUE(Relay(sender, port, sip, RtpPacket(seq, 90000, kSize)));
  const int64_t grown = ResidentBytes(svc.child->Pid()) - before;
  RecordProperty("rss_growth_bytes", std::to_string(grown));

  // Sanitizers keep shadow memory beside every byte the service touches:
  // an eighth of it under AddressSanitizer, several times it under
  // ThreadSanitizer. Unbounded, the flood would grow the service by 30 MB
  // (times the same factor).
#if defined(__SANITIZE_ADDRESS__)
  const int64_t allowed = 2 * kBudget;
#else
  const int64_t allowed = kSanitized ? 6 * kBudget : kBudget + kBudget / 2;
#endif
  EXPECT_LE(grown, allowed) << "resident memory grew by " << grown / kMiB << " MiB under a "
                            << kBudget / kMiB << " MiB budget";
  const double held = Series(http_port, "siptranslator_relay_buffer_bytes", "flood");
  EXPECT_GT(held, 0);
  EXPECT_LE(held, static_cast<double>(kBudget));
  EXPECT_GT(Series(http_port, "siptranslator_relay_buffer_budget_evictions_total", "flood"), 0);
  const double entries = Series(http_port, "siptranslator_relay_buffer_entries", "flood");
  EXPECT_GT(entries, 100) << "the budget holds some 190 such packets";
  EXPECT_LT(entries, 400);

  // Oldest first: the newest packet is still there, the first one is gone.
  const double resent = Series(http_port, "siptranslator_relay_resent_packets_total", "flood");
  const uint16_t newest = static_cast<uint16_t>(seq - 1);
  EXPECT_TRUE(Nack(svc, "flood", {{0, 0}, {newest, 0}}).ok());
  EXPECT_EQ(Series(http_port, "siptranslator_relay_resent_packets_total", "flood"), resent + 1);
  auto again = sip.Recv();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, RtpPacket(newest, 90000, kSize));
  const grpc::Status none = Nack(svc, "flood", {{0, 0}});
  EXPECT_EQ(none.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(none.error_message(), "all nacks not found in buffer");
}

// One request naming the same 17 packets a thousand times re-sends each once;
// a request with more pairs than NACK_MAX_PAIRS is refused whole; and requests
// in a row re-send no more than the output's budget of twice its bitrate.
TEST(MediaBoundsTest, NackAnswersAreBounded) {
  constexpr size_t kSize = 100;
  reliability::TempDir dir;
  auto env = SilentTranscoder(dir.Path());
  env["REGULATIVE_NACK_INTERVAL_MS"] = "-1";  // only the budget limits calls here
  env["NACK_RESEND_MIN_BYTES_PER_SEC"] = "1000";
  Service svc(env);
  const int http_port = std::stoi(svc.env["HTTP_PORT"]);
  SipEndpoint sip(10s);
  ASSERT_TRUE(svc.Add("nacked", sip.Addr()).ok());  // 200 kbit/s: 50000 bytes/s of re-sends
  const uint16_t port = RelayPort(dir.Path());
  ASSERT_NE(port, 0) << "the transcoder never reported";
  UdpSocket sender;
  for (uint16_t seq = 0; seq < 17; ++seq) ASSERT_TRUE(Relay(sender, port, sip, RtpPacket(seq, 3000u * seq, kSize)));
  auto resent = [&] { return Series(http_port, "siptranslator_relay_resent_packets_total", "nacked"); };

  const std::vector<std::pair<uint32_t, uint32_t>> same(1000, {0, 0xFFFF});
  ASSERT_TRUE(Nack(svc, "nacked", same).ok());
  EXPECT_EQ(resent(), 17);
  EXPECT_EQ(Series(http_port, "siptranslator_relay_nack_duplicates_total", "nacked"), 999 * 17);

  const std::vector<std::pair<uint32_t, uint32_t>> tooMany(1025, {0, 0});
  const grpc::Status refused = Nack(svc, "nacked", tooMany);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << refused.error_message();
  EXPECT_EQ(refused.error_message(), "too many nack pairs: 1025, at most 1024");
  EXPECT_EQ(resent(), 17) << "a refused request re-sent packets";
  EXPECT_EQ(Series(http_port, "siptranslator_relay_nack_requests_too_large_total", "nacked"), 1);
  ASSERT_TRUE(Nack(svc, "nacked", std::vector<std::pair<uint32_t, uint32_t>>(1024, {16, 0})).ok());
  EXPECT_EQ(resent(), 18);

  // 1700 bytes a request against 50000 bytes a second.
  constexpr int kCalls = 300;
  int ok = 0, throttled = 0;
  const double resentBefore = resent();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const grpc::Status st = Nack(svc, "nacked", {{0, 0xFFFF}});
    if (st.ok()) {
      ++ok;
    } else if (st.error_code() == grpc::StatusCode::INTERNAL && st.error_message() == "very often rtp requests") {
      ++throttled;
    } else {
      ADD_FAILURE() << static_cast<int>(st.error_code()) << " " << st.error_message();
    }
  }
  const double elapsedSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double resentBytes = (resent() - resentBefore) * kSize;
  RecordProperty("resent_bytes", std::to_string(resentBytes));
  // A full bucket to start with, its refill meanwhile, and the one packet a
  // request may take beyond what is left.
  EXPECT_LE(resentBytes, 50000 + 50000 * elapsedSec + kSize) << ok << " requests answered in " << elapsedSec << " s";
  EXPECT_GT(throttled, 0);
  EXPECT_EQ(Series(http_port, "siptranslator_relay_nack_requests_over_budget_total", "nacked"), throttled);
}

}  // namespace
