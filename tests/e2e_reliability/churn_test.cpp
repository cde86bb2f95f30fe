// Churn and request storms against the whole service, bounded in time: the
// service, the stand-in platform, the local container manager and the light
// stand-in transcoder (stub-transcoder) are real processes and servers.
// Afterwards the service's /proc and /metrics must show nothing left behind,
// and the outputs that lived through it must have relayed every datagram.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "reliability.h"

namespace {

using namespace std::chrono_literals;
using reliability::kSanitized;
using reliability::Receiver;
using siptranslator::Siptranslator;
using testsupport::Service;

// Scale: 1000 AddOutput/RemoveOutput cycles (80-110 s on two cores; 100 in
// sanitizer builds, where every process start is several times slower) from
// 4 callers, with 20 outputs alive throughout, 6 SetOutputLive callers and
// every 10th churned output left to expire by ping.
// SIPTRANSLATOR_CHURN_CYCLES runs another count.
// Pings wait for the registry's lock while outputs are being built and
// started, which a sanitizer build makes several times slower.
constexpr int kMaxPingTimeSec = kSanitized ? 15 : 6;

int Cycles() {
  if (const char* v = std::getenv("SIPTRANSLATOR_CHURN_CYCLES"); v != nullptr && *v != '\0') return std::atoi(v);
  return kSanitized ? 100 : 1000;
}
constexpr int kChurners = 4;
constexpr int kLive = 20;
constexpr int kPingers = 6;
constexpr int kCapacity = 36;  // translators the port range holds: 20 live, 16 for the churn

grpc::Status AddWithEvent(Service& svc, const std::string& id, const std::string& event, const std::string& addr) {
  auto req = Service::AddRequest(id, addr);
  req.set_eventid(event);
  return svc.Call(&Siptranslator::Stub::AddOutput, req);
}

grpc::Status Ping(Service& svc, const std::string& id, const std::string& event) {
  siptranslator::SetOutputLiveRequest req;
  req.set_outputid(id);
  req.set_eventid(event);
  return svc.Call(&Siptranslator::Stub::SetOutputLive, req);
}

bool NoRoom(const grpc::Status& st) {
  return st.error_code() == grpc::StatusCode::INTERNAL &&
         st.error_message().find("no free udp port in range") != std::string::npos;
}

// A port the allocator found free was bound by another program before the
// relay bound it: the output is refused and cleaned up, and a retry gets
// another port.
bool PortTaken(const grpc::Status& st) {
  return st.error_code() == grpc::StatusCode::INTERNAL &&
         st.error_message().find("bind: Address already in use") != std::string::npos;
}

std::string Describe(const grpc::Status& st) {
  return std::to_string(static_cast<int>(st.error_code())) + " " + st.error_message();
}

// Collects unexpected outcomes from many threads.
class Problems {
 public:
  void Add(std::string p) {
    std::lock_guard lock(mu_);
    if (list_.size() < 50) list_.push_back(std::move(p));
    ++count_;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out = std::to_string(count_) + " problems";
    for (const auto& p : list_) out += "\n  " + p;
    return out;
  }
  bool Empty() const {
    std::lock_guard lock(mu_);
    return count_ == 0;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
  size_t count_ = 0;
};

// The service's fds and threads return to what they were at `base` (a
// per-output leak over hundreds of outputs would be far beyond the slack,
// which only absorbs the gRPC runtime's own pools: a few threads, and the
// pool of its asynchronous calls, half the cores but 2 to 16, which the
// first removal notice or container shutdown starts).
void ExpectNoLeaks(pid_t pid, const reliability::Snapshot& base, const std::vector<std::string>& base_fds) {
  const int slack = 6 + std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 16);
  reliability::Snapshot now;
  const bool settled = reliability::WaitUntil(
      [&] {
        now = reliability::Take(pid);
        return now.fds <= base.fds + slack && now.threads <= base.threads + slack;
      },
      90s, 250ms);
  std::string fds;
  if (!settled) {
    std::set<std::string> before(base_fds.begin(), base_fds.end());
    for (const auto& f : reliability::FdTargets(pid)) {
      if (!before.contains(f)) fds += "\n  new fd " + f;
    }
  }
  ::testing::Test::RecordProperty("fds", std::to_string(base.fds) + " -> " + std::to_string(now.fds));
  ::testing::Test::RecordProperty("threads", std::to_string(base.threads) + " -> " + std::to_string(now.threads));
  EXPECT_TRUE(settled) << "fds " << base.fds << " -> " << now.fds << ", threads " << base.threads << " -> "
                       << now.threads << fds;
}

// Why outputs ended, from the service's log, for failure messages.
std::string EndCauses(const Service& svc) {
  const std::string out = svc.child->Stdout();
  std::string text;
  for (const std::string marker : {"Remove siptranslator by ping!", "Chrome transcoder end! will stop siptranslator!",
                                   "process was down!!!", "Error start process", "errShutDown"}) {
    size_t n = 0;
    for (size_t pos = out.find(marker); pos != std::string::npos; pos = out.find(marker, pos + 1)) ++n;
    text += "\n  " + std::to_string(n) + " x " + marker;
  }
  if (auto pos = out.find("process was down!!!"); pos != std::string::npos) {
    text += "\n  first: " + out.substr(pos, std::min<size_t>(300, out.size() - pos));
  }
  return text;
}

// Every port of the range can be taken again: as many translators fit as
// at the start.
void ExpectFullCapacity(Service& svc, int expected) {
  std::string problem;
  int fitted = reliability::FillAndEmpty(svc, "refill-", &problem);
  if (fitted != expected) {
    // A release may trail the container's end by a moment.
    std::this_thread::sleep_for(1s);
    fitted = reliability::FillAndEmpty(svc, "refill-again-", &problem);
  }
  EXPECT_EQ(fitted, expected) << problem << EndCauses(svc);
  EXPECT_TRUE(problem.empty()) << problem;
}

TEST(ChurnTest, ChurnCyclesWith20LiveOutputsPingsAndExpiries) {
  const int cycles = Cycles();
  RecordProperty("cycles", cycles);
  reliability::PortBlock ports(kCapacity * 4);
  reliability::TempDir dir;
  auto overrides = ports.Env(kCapacity);
  overrides.merge(reliability::StubEnv({.mode = "normal", .shutdown = "refuse", .pps = 50, .dir = dir.Path()}));
  overrides["SIP_TRANSLATOR_MAX_PING_TIME_SEC"] = std::to_string(kMaxPingTimeSec);
  overrides["LOG_LEVEL"] = "0";
  Service svc(overrides);
  const pid_t pid = svc.child->Pid();
  const int http_port = std::stoi(svc.env["HTTP_PORT"]);

  // Warm up (every lazily made resource exists afterwards) and learn the room.
  std::string problem;
  ASSERT_EQ(reliability::FillAndEmpty(svc, "warm-", &problem), kCapacity) << problem << EndCauses(svc);
  ASSERT_TRUE(reliability::WaitUntil([&] { return reliability::GaugeAllZero(http_port); }, 30s));
  std::this_thread::sleep_for(1s);
  const reliability::Snapshot base = reliability::Take(pid);
  const std::vector<std::string> base_fds = reliability::FdTargets(pid);

  std::vector<std::unique_ptr<Receiver>> live;
  std::atomic<int> live_added{0};
  Problems problems;
  std::atomic<bool> stop_pinging{false};
  std::mutex recent_mu;
  // Churned outputs about to be removed, for pings that may come too late.
  std::vector<std::pair<std::string, std::string>> recent;
  std::vector<std::thread> pingers;
  // Stops and joins the pingers on every way out of the test.
  struct StopPingers {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~StopPingers() {
      stop.store(true);
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } stop_pingers_guard{stop_pinging, pingers};
  for (int p = 0; p < kPingers; ++p) {
    pingers.emplace_back([&, p] {
      std::mt19937 gen(static_cast<unsigned>(p));
      while (!stop_pinging.load()) {
        for (int k = 0; k < live_added.load(); ++k) {
          auto st = Ping(svc, "live-" + std::to_string(k), "ev-live-" + std::to_string(k % 4));
          if (!st.ok()) problems.Add("live ping: " + Describe(st));
        }
        std::pair<std::string, std::string> other;
        {
          std::lock_guard lock(recent_mu);
          if (!recent.empty()) other = recent[gen() % recent.size()];
        }
        if (!other.first.empty()) {
          auto st = Ping(svc, other.first, other.second);
          if (!st.ok() && st.error_code() != grpc::StatusCode::NOT_FOUND) problems.Add("churn ping: " + Describe(st));
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  // The outputs that live through the churn, pinged by many callers from
  // the moment each is added.
  for (int k = 0; k < kLive; ++k) {
    live.push_back(std::make_unique<Receiver>());
    auto st = AddWithEvent(svc, "live-" + std::to_string(k), "ev-live-" + std::to_string(k % 4), live[k]->Addr());
    ASSERT_TRUE(st.ok()) << Describe(st);
    live_added.store(k + 1);
  }
  for (auto& r : live) ASSERT_TRUE(r->WaitForStream(1, 60s)) << "a live output relays nothing";

  // The churn. Churned outputs relay to one sink through distinct address texts.
  Receiver sink(/*any_address=*/true);
  std::mutex expiring_mu;
  std::set<std::string> expiring;
  std::atomic<int> no_room{0};
  std::atomic<int> port_taken{0};
  std::vector<std::thread> churners;
  const auto churn_start = std::chrono::steady_clock::now();
  for (int t = 0; t < kChurners; ++t) {
    churners.emplace_back([&, t] {
      for (int i = 0; i < cycles / kChurners; ++i) {
        const std::string id = "churn-" + std::to_string(t) + "-" + std::to_string(i);
        const std::string event = "ev-churn-" + std::to_string(i % 3);
        const std::string addr = "127." + std::to_string(10 + t) + "." + std::to_string(i / 250) + "." +
                                 std::to_string(1 + i % 250) + ":" + std::to_string(sink.Port());
        grpc::Status st;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
          st = AddWithEvent(svc, id, event, addr);
          if (PortTaken(st)) {
            port_taken.fetch_add(1);
          } else if (NoRoom(st)) {
            no_room.fetch_add(1);  // earlier outputs still being torn down
          } else {
            break;
          }
          std::this_thread::sleep_for(50ms);
        }
        if (!st.ok()) {
          problems.Add("add " + id + ": " + Describe(st));
          continue;
        }
        if (i % 10 == 5) {  // left to its ping watchdog: nobody pings it
          std::lock_guard lock(expiring_mu);
          expiring.insert(id);
          continue;
        }
        {
          std::lock_guard lock(recent_mu);
          recent.emplace_back(id, event);
          if (recent.size() > 16) recent.erase(recent.begin());
        }
        auto rm = svc.Remove(id);
        if (!rm.ok()) problems.Add("remove " + id + ": " + Describe(rm));
      }
    });
  }
  for (auto& t : churners) t.join();
  RecordProperty("churn_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - churn_start)
                                                  .count()));
  RecordProperty("no_room_retries", no_room.load());
  RecordProperty("port_taken_retries", port_taken.load());
  EXPECT_EQ(sink.Foreign(), 0u) << "a churned output relayed something its transcoder did not send";

  // The expired ones were reported to the media controller; the churn is gone.
  EXPECT_TRUE(problems.Empty()) << problems.Text();
  ASSERT_TRUE(svc.platform->WaitForCalls(platform::kRemoveOutputSipTranslator, expiring.size(), 120s))
      << svc.platform->Calls(platform::kRemoveOutputSipTranslator).size() << " of " << expiring.size()
      << " expiries reported";
  EXPECT_TRUE(reliability::WaitUntil([&] { return svc.Descendants().size() == 2 * kLive; }, 60s))
      << svc.Descendants().size() << " processes below the service";

  // The live outputs relayed every datagram their transcoders sent.
  reliability::StopSending(dir.Path());
  for (int k = 0; k < kLive; ++k) {
    auto ids = live[k]->StreamIDs();
    ASSERT_EQ(ids.size(), 1u) << "live-" << k << " got packets of several transcoders";
    std::optional<reliability::StubReport> report;
    ASSERT_TRUE(reliability::WaitUntil([&] { return (report = reliability::ReadReport(dir.Path(), ids[0])).has_value(); },
                                       30s));
    EXPECT_TRUE(live[k]->WaitComplete(ids[0], report->sent, 30s))
        << "live-" << k << ": sent " << report->sent << ", received " << live[k]->Get(ids[0])->counts.size()
        << ", dropped at the receiver's socket " << live[k]->KernelDrops() << "; the service says:\n"
        << reliability::RelayLinesOf(http_port, "live-" + std::to_string(k));
    EXPECT_EQ(live[k]->Get(ids[0])->duplicates, 0u);
    EXPECT_EQ(live[k]->Foreign(), 0u);
  }
  stop_pinging.store(true);
  for (auto& t : pingers) t.join();
  EXPECT_TRUE(problems.Empty()) << problems.Text();

  for (int k = 0; k < kLive; ++k) EXPECT_OK(svc.Remove("live-" + std::to_string(k)));
  EXPECT_TRUE(reliability::WaitUntil([&] { return svc.Descendants().empty(); }, 60s));
  EXPECT_TRUE(reliability::WaitUntil([&] { return reliability::GaugeAllZero(http_port); }, 30s))
      << "gauge not back to 0";

  // Exactly the expired outputs were reported, once each.
  std::map<std::string, int> reported;
  for (const auto& c : svc.platform->Calls(platform::kRemoveOutputSipTranslator)) {
    if (c.output_id.rfind("churn-", 0) == 0 || c.output_id.rfind("live-", 0) == 0) ++reported[c.output_id];
  }
  for (const auto& id : expiring) EXPECT_EQ(reported[id], 1) << id;
  for (const auto& [id, n] : reported) {
    EXPECT_TRUE(expiring.contains(id)) << id << " reported without expiring";
    EXPECT_EQ(n, 1) << id;
  }

  ExpectNoLeaks(pid, base, base_fds);
  ExpectFullCapacity(svc, kCapacity);
  EXPECT_TRUE(reliability::GaugeAllZero(http_port));
  svc.child->Signal(SIGTERM);
  EXPECT_EQ(svc.child->Wait(60s), 0);
}


// Drives `call` from `threads` callers at `rate` calls per second in all for
// `duration`; returns the answers by status text ("OK" for success).
std::map<std::string, int> Storm(int threads, int rate, std::chrono::seconds duration,
                                 const std::function<grpc::Status(std::mt19937&)>& call) {
  std::mutex mu;
  std::map<std::string, int> answers;
  std::vector<std::thread> callers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      std::mt19937 gen(static_cast<unsigned>(t));
      std::map<std::string, int> mine;
      const auto period = std::chrono::nanoseconds(1'000'000'000LL * threads / rate);
      auto next = start;
      while (std::chrono::steady_clock::now() - start < duration) {
        auto st = call(gen);
        ++mine[st.ok() ? "OK" : Describe(st)];
        next += period;
        std::this_thread::sleep_until(next);
      }
      std::lock_guard lock(mu);
      for (auto& [k, v] : mine) answers[k] += v;
    });
  }
  for (auto& c : callers) c.join();
  return answers;
}

std::string Summary(const std::map<std::string, int>& answers) {
  std::string out;
  for (const auto& [k, v] : answers) out += k + ": " + std::to_string(v) + "; ";
  return out;
}

// Scale: 5000 requests per second from 8 callers for 3 seconds each, NACKs
// (REGULATIVE_NACK_INTERVAL_MS 0, so about one list per millisecond passes)
// and then key-frame requests (the default 1000 ms interval), against one of
// 6 outputs.
TEST(StormTest, NackAndKeyFrameStormsAt5000PerSecondFor3Seconds) {
  constexpr int kOutputs = 6;
  reliability::PortBlock ports(kOutputs * 4);
  reliability::TempDir dir;
  auto overrides = ports.Env(kOutputs);
  overrides.merge(reliability::StubEnv({.mode = "normal", .shutdown = "refuse", .pps = 50, .dir = dir.Path()}));
  overrides["REGULATIVE_NACK_INTERVAL_MS"] = "0";
  overrides["LOG_LEVEL"] = "0";
  Service svc(overrides);
  const pid_t pid = svc.child->Pid();
  const int http_port = std::stoi(svc.env["HTTP_PORT"]);

  std::string problem;
  ASSERT_EQ(reliability::FillAndEmpty(svc, "warm-", &problem), kOutputs) << problem << EndCauses(svc);
  std::this_thread::sleep_for(1s);
  const reliability::Snapshot base = reliability::Take(pid);
  const std::vector<std::string> base_fds = reliability::FdTargets(pid);

  std::vector<std::unique_ptr<Receiver>> rx;
  for (int k = 0; k < kOutputs; ++k) {
    rx.push_back(std::make_unique<Receiver>(false, /*keep_bytes=*/k == 0));
    auto st = svc.Add("out-" + std::to_string(k), rx[k]->Addr());
    ASSERT_TRUE(st.ok()) << Describe(st);
  }
  for (auto& r : rx) ASSERT_TRUE(r->WaitForStream(50, 60s)) << "an output relays nothing";

  // NACKs for packets the target has relayed (any of the first 50), with the
  // next two flagged; the high bits of the packet ID do not count.
  auto nacks = Storm(8, 5000, 3s, [&](std::mt19937& gen) {
    siptranslator::RequestNackRequest req;
    req.set_outputid("out-0");
    auto* pair = req.add_nacks();
    pair->set_packetid(static_cast<uint32_t>(gen() % 48) + 65536u * (gen() % 4));
    pair->set_lostpackets(0x3);
    return svc.Call(&Siptranslator::Stub::RequestNack, req, 10s);
  });
  RecordProperty("nack_answers", Summary(nacks));
  EXPECT_GT(nacks["OK"], 0) << Summary(nacks);
  for (const auto& [answer, n] : nacks) {
    EXPECT_TRUE(answer == "OK" || answer == "13 very often rtp requests") << answer << " x" << n;
  }

  auto keyframes = Storm(8, 5000, 3s, [&](std::mt19937&) {
    siptranslator::RequestKeyFrameRequest req;
    req.set_outputid("out-0");
    return svc.Call(&Siptranslator::Stub::RequestKeyFrame, req, 10s);
  });
  RecordProperty("keyframe_answers", Summary(keyframes));
  EXPECT_GT(keyframes["OK"], 0) << Summary(keyframes);
  for (const auto& [answer, n] : keyframes) {
    EXPECT_TRUE(answer == "OK" || answer == "13 very often rtp requests") << answer << " x" << n;
  }
  siptranslator::SetBitrateRequest br;
  br.set_outputid("out-0");
  br.set_bitrate(321);
  EXPECT_OK(svc.Call(&Siptranslator::Stub::SetBitrate, br));

  // Every output relayed every datagram; the target's copies re-sent on
  // NACK are byte-identical to the originals; every passed key-frame request
  // reached the transcoder.
  reliability::StopSending(dir.Path());
  for (int k = 0; k < kOutputs; ++k) {
    auto ids = rx[k]->StreamIDs();
    ASSERT_EQ(ids.size(), 1u);
    std::optional<reliability::StubReport> report;
    ASSERT_TRUE(reliability::WaitUntil([&] { return (report = reliability::ReadReport(dir.Path(), ids[0])).has_value(); },
                                       30s));
    EXPECT_TRUE(rx[k]->WaitComplete(ids[0], report->sent, 30s))
        << "out-" << k << ": sent " << report->sent << ", received " << rx[k]->Get(ids[0])->counts.size();
    EXPECT_EQ(rx[k]->Foreign(), 0u);
    auto stream = rx[k]->Get(ids[0]);
    if (k == 0) {
      EXPECT_GT(stream->duplicates, 0u) << "no NACK answered";
      EXPECT_EQ(stream->mismatched, 0u) << "a re-sent packet differs from the original";
      EXPECT_EQ(report->keyframes, static_cast<uint64_t>(keyframes["OK"]));
      EXPECT_EQ(report->bitrate, 321);
    } else {
      EXPECT_EQ(stream->duplicates, 0u);
      EXPECT_EQ(report->keyframes, 0u);
    }
  }

  for (int k = 0; k < kOutputs; ++k) EXPECT_OK(svc.Remove("out-" + std::to_string(k)));
  EXPECT_TRUE(reliability::WaitUntil([&] { return svc.Descendants().empty(); }, 60s));
  EXPECT_TRUE(reliability::WaitUntil([&] { return reliability::GaugeAllZero(http_port); }, 30s));
  EXPECT_TRUE(svc.platform->Calls(platform::kRemoveOutputSipTranslator).empty());
  ExpectNoLeaks(pid, base, base_fds);
  ExpectFullCapacity(svc, kOutputs);
  svc.child->Signal(SIGTERM);
  EXPECT_EQ(svc.child->Wait(60s), 0);
}

}  // namespace
