// Translators and the registry with an in-process container and a manual
// clock: ping deadlines, container supervision, throttling and the order of a
// stop, without sleeping. The relay, the ports and the media controller are real.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/capi.h"
#include "clients/media_controller.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "platform/fake_platform.h"
#include "fixture.h"
#include "translators/registry.h"
#include "timer/timer.h"
#include "timer/worker_pool.h"
#include "control/capacity.h"
#include "metrics/exposition.h"
#include "translator/translator.h"
#include "udp.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

// Fine-grained polling: the manual clock moves only when a test moves it.
bool Eventually(const std::function<bool()>& done) { return testsupport::WaitUntil(done, 30s, 2ms); }

// A gate that blocks callers until opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A container that lives in this process and counts what it is asked.
class FakeContainer final : public transcoder::ContainerHandler {
 public:
  FakeContainer(transcoder::Config cfg, std::shared_ptr<timer::WorkerPool> loop)
      : config(std::move(cfg)), loop_(std::move(loop)) {}

  // transcoder::ContainerHandler
  void SetListener(std::weak_ptr<Listener> listener) override {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
  }
  common::Result<void> Run() override {
    ++runs;
    if (failRun) return common::Fail("exec: \"manager\": executable file not found in $PATH");
    return {};
  }
  void Stop(std::function<void()> done) override {
    if (!done_.Raised()) {
      if (onStop) onStop();
      ++stops;
      done_.Raise();
    }
    // Never on the caller's thread, as the real handler.
    loop_->Post(std::move(done));
  }
  common::Result<void> Ping() override {
    if (pingGate) pingGate->Pass();
    ++pings;
    if (failPing) return common::Fail("rpc error: code = Unavailable desc = connection refused");
    return {};
  }
  common::Result<void> InsertKeyFrame() override {
    ++keyFrames;
    return {};
  }
  common::Result<void> ChangeBitrate(int64_t) override { return {}; }
  // An in-process container is gone as soon as it is stopped.
  bool ContainerGone() const override { return true; }
  void WhenContainerGone(std::function<void()> fn) override { fn(); }
  std::optional<common::Error> ErrorOnStop() const override {
    std::lock_guard lock(mu_);
    return reason_;
  }

  // The container ends by itself, with `reason` as the real handler's console would give.
  void End(std::optional<common::Error> reason = std::nullopt) {
    {
      std::lock_guard lock(mu_);
      if (done_.Raised()) return;
      reason_ = std::move(reason);
    }
    if (!done_.Raise()) return;
    if (auto listener = Listening()) listener->OnContainerEnded();
  }
  // The container ended early and is started again.
  void Restart() {
    if (auto listener = Listening()) listener->OnContainerRestarted();
  }

  const transcoder::Config config;
  std::atomic<int> runs{0}, stops{0}, pings{0}, keyFrames{0};
  std::atomic<bool> failRun{false}, failPing{false};
  std::function<void()> onStop;            // set before the translator starts
  std::shared_ptr<Gate> pingGate;          // set before the translator starts

 private:
  const std::shared_ptr<timer::WorkerPool> loop_;
  common::StopSignal done_;
  mutable std::mutex mu_;
  std::weak_ptr<Listener> listener_;       // guarded by mu_
  std::optional<common::Error> reason_;    // guarded by mu_

  std::shared_ptr<Listener> Listening() {
    std::lock_guard lock(mu_);
    return listener_.lock();
  }
};

class SupervisionTest : public translatortest::TranslatorFixture {
 protected:
  void SetUp() override {
    // Room for three translators.
    SetUpPlatform(12, [](config::Config& cfg) {
      cfg.Transcoder.ContainerManager = "podman";
      cfg.Transcoder.PingTimeSec = 5;
    });
  }

  void TearDown() override {
    for (auto& t : made_) t->Stop(false)->Wait();
    made_.clear();
    timers_->Stop();
    workers_->Stop();
  }

  translator::ContainerHandlerFactory Factory() {
    return [this](const config::Config&, transcoder::Config c,
                  logger::Logger) -> common::Result<std::shared_ptr<transcoder::ContainerHandler>> {
      auto fake = std::make_shared<FakeContainer>(std::move(c), workers_);
      if (prepare_) prepare_(*fake);
      std::lock_guard lock(mu_);
      containers_.push_back(fake);
      return fake;
    };
  }

  translator::Translator::Params Params(const std::string& id) {
    auto p = BaseParams(id, "127.0.0.1:9");
    p.timers = timers_;
    p.workers = workers_;
    p.containerHandlers = Factory();
    return p;
  }

  // A started translator and its container; its video goes to `videoAddr`.
  std::pair<std::shared_ptr<translator::Translator>, std::shared_ptr<FakeContainer>> Started(
      const std::string& id, const std::string& videoAddr = "127.0.0.1:9") {
    auto p = Params(id);
    p.output.set_videoaddr(videoAddr);
    auto t = translator::NewSipTranslator(p);
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) return {};
    made_.push_back(*t);
    auto r = (*t)->Start();
    EXPECT_TRUE(r) << r.error().Message();
    std::lock_guard lock(mu_);
    return {*t, containers_.back()};
  }

  std::shared_ptr<translators::SipTranslatorService> Registry() {
    auto options = RegistryOptions();
    options.timers = timers_;
    options.workers = workers_;
    options.containerHandlers = Factory();
    auto reg = translators::NewSipTranslatorService(cfg_, log_, capi_, mk_, ports_, std::move(options));
    EXPECT_TRUE(reg) << reg.error().Message();
    return reg ? *reg : nullptr;
  }

  // siptranslator_translators_ended_total of the reason.
  double Ended(const char* reason) const {
    auto c = metrics_->TranslatorsEnded()->GetMetricWithLabelValues({reason});
    return c ? (*c)->Value() : -1;
  }

  size_t FreePorts() {
    std::vector<int64_t> taken;
    while (auto p = ports_->GetFreePort()) taken.push_back(*p);
    for (auto p : taken) ports_->DeletePort(p);
    return taken.size();
  }

  std::shared_ptr<timer::ManualClock> clock_ = std::make_shared<timer::ManualClock>();
  std::shared_ptr<timer::Timers> timers_ = std::make_shared<timer::Timers>(clock_);
  std::shared_ptr<timer::WorkerPool> workers_ = std::make_shared<timer::WorkerPool>(2);
  std::function<void(FakeContainer&)> prepare_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeContainer>> containers_;  // guarded by mu_
  std::vector<std::shared_ptr<translator::Translator>> made_;
};

TEST_F(SupervisionTest, ContainerGetsTheTranslatorsSettings) {
  auto started_t = Started("o1");
  auto& t = started_t.first;
  auto& c = started_t.second;
  ASSERT_TRUE(t);
  EXPECT_EQ(c->runs, 1);
  EXPECT_EQ(c->config.GRPCPort, t->TranscoderPort());
  EXPECT_EQ(c->config.TranscoderType, "sip");
  EXPECT_EQ(c->config.MaxPingTime, 30);
  EXPECT_NE(c->config.TranscoderArgs.find(std::to_string(t->OutVideoPort())), std::string::npos);
}

TEST_F(SupervisionTest, PingsMoveTheDeadline) {
  struct Step {
    std::chrono::milliseconds advance;
    bool pingAfter;
    bool stopped;
  };
  // MAX_PING_TIME_SEC 30: the deadline is always 30 s after the last ping.
  const std::vector<Step> steps = {
      {29s, true, false},      // t=29: ping, deadline 59
      {29999ms, false, false},  // t=58.999
      {0ms, true, false},      // ping at 58.999: deadline 88.999
      {29999ms, false, false},  // t=88.998
      {1ms, false, true},      // t=88.999: expired
  };
  const double before = Ended("ping_timeout");
  auto started_t = Started("o1");
  auto& t = started_t.first;
  auto& c = started_t.second;
  ASSERT_TRUE(t);
  for (size_t i = 0; i < steps.size(); ++i) {
    clock_->Advance(steps[i].advance);
    EXPECT_EQ(t->Done().Raised(), steps[i].stopped) << "step " << i;
    if (steps[i].pingAfter) t->Ping();
  }
  EXPECT_EQ(sink_->Count("Remove siptranslator by ping!"), 1u);
  ASSERT_TRUE(platform_->WaitForCalls(platform::kRemoveOutputSipTranslator, 1, 30000ms));
  auto calls = platform_->Calls(platform::kRemoveOutputSipTranslator);
  EXPECT_EQ(calls[0].event_id, "event-o1");
  EXPECT_EQ(calls[0].output_id, "o1");
  EXPECT_TRUE(Eventually([&] { return c->stops == 1 && FreePorts() == 6; }));
  EXPECT_EQ(Ended("ping_timeout"), before + 1);
  t->Ping();  // after the stop: no effect
  clock_->Advance(1h);
  EXPECT_EQ(c->stops, 1);
  EXPECT_EQ(timers_->Pending(), 0u);
}

TEST_F(SupervisionTest, ContainerEndStopsWithNotification) {
  const double before = Ended("container_ended");
  auto started_t = Started("o1");
  auto& t = started_t.first;
  auto& c = started_t.second;
  ASSERT_TRUE(t);
  clock_->Advance(10s);
  EXPECT_FALSE(t->Done().Raised());
  // The handler tells the translator at once; nothing polls for it.
  c->End();
  EXPECT_TRUE(t->Done().Raised());
  EXPECT_EQ(sink_->Count("Chrome transcoder end! will stop siptranslator!"), 1u);
  EXPECT_TRUE(platform_->WaitForCalls(platform::kRemoveOutputSipTranslator, 1, 30000ms));
  EXPECT_EQ(Ended("container_ended"), before + 1);
  EXPECT_EQ(sink_->Count("Remove siptranslator by ping!"), 0u);
}

TEST_F(SupervisionTest, ContainerEndReasonIsLoggedAndCounted) {
  struct Row {
    std::optional<common::Error> reason;
    const char* counted;
    const char* logged;  // nullptr: no reason line
  };
  const Row rows[] = {
      {transcoder::kErrPageLoadFailed, "page_load_failed", "transcoder ended: conference page load failed"},
      {transcoder::kErrTranslationEnded, "container_ended", "transcoder ended: translation ended"},
      {std::nullopt, "container_ended", nullptr},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.counted);
    const double before = Ended(r.counted);
    const size_t loggedBefore = r.logged != nullptr ? sink_->Count(r.logged) : 0;
    auto started_t = Started(fmt::format("r{}", i++));
    ASSERT_TRUE(started_t.first);
    started_t.second->End(r.reason);
    EXPECT_TRUE(started_t.first->Done().Raised());
    EXPECT_EQ(Ended(r.counted), before + 1);
    if (r.logged != nullptr) {
      EXPECT_EQ(sink_->Count(r.logged), loggedBefore + 1);
    }
  }
  EXPECT_TRUE(platform_->WaitForCalls(platform::kRemoveOutputSipTranslator, 3, 30000ms));
}

TEST_F(SupervisionTest, ContainerIsPingedEveryPeriodAndFailuresStopNothing) {
  auto started_t = Started("o1");
  auto& t = started_t.first;
  auto& c = started_t.second;
  ASSERT_TRUE(t);
  // Watchdog and container ping.
  EXPECT_EQ(timers_->Pending(), 2u);
  clock_->Advance(4999ms);
  EXPECT_EQ(c->pings, 0);
  clock_->Advance(1ms);
  // The ping runs on the pool; the next period is armed once it returns.
  ASSERT_TRUE(Eventually([&] { return c->pings == 1 && timers_->Pending() == 2; }));
  c->failPing = true;
  clock_->Advance(5s);
  ASSERT_TRUE(Eventually([&] {
    return sink_->Count("error ping chrome container! err=rpc error: code = Unavailable desc = connection refused") ==
               1 &&
           timers_->Pending() == 2;
  }));
  EXPECT_EQ(c->pings, 2);
  EXPECT_FALSE(t->Done().Raised());
}

TEST_F(SupervisionTest, ABlockedContainerPingStallsNoOtherTimer) {
  auto gate = std::make_shared<Gate>();
  prepare_ = [gate](FakeContainer& c) { c.pingGate = gate; };
  auto started_stuck = Started("o1");
  auto& stuck = started_stuck.first;
  auto& c1 = started_stuck.second;
  ASSERT_TRUE(stuck);
  prepare_ = nullptr;
  auto started_other = Started("o2");
  auto& other = started_other.first;
  auto& c2 = started_other.second;
  ASSERT_TRUE(other);
  clock_->Advance(5s);  // o1's ping now blocks a worker
  // o2 is pinged by the other worker, and the timers keep running: o2 expires.
  EXPECT_TRUE(Eventually([&] { return c2->pings == 1 && timers_->Pending() == 3; }));
  stuck->Ping();
  clock_->Advance(25s);
  EXPECT_TRUE(other->Done().Raised());
  EXPECT_FALSE(stuck->Done().Raised());
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return c1->pings >= 1; }));
}

TEST_F(SupervisionTest, KeyFrameThrottleFollowsTheClock) {
  struct Step {
    std::chrono::milliseconds advance;
    bool forwarded;
  };
  // REGULATIVE_PLI_INTERVAL_MS 1000: a request passes only more than 1000 ms after the last one that passed.
  const std::vector<Step> steps = {{0ms, true}, {0ms, false}, {1000ms, false}, {1ms, true}, {500ms, false},
                                   {501ms, true}};
  auto started_t = Started("o1");
  auto& t = started_t.first;
  auto& c = started_t.second;
  ASSERT_TRUE(t);
  int forwarded = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    clock_->Advance(steps[i].advance);
    auto r = t->RequestKeyFrame();
    EXPECT_EQ(r.has_value(), steps[i].forwarded) << "step " << i;
    if (!r) {
      EXPECT_EQ(r.error(), throttle::kErrVeryOftenRtpRequests) << "step " << i;
    }
    forwarded += steps[i].forwarded;
    EXPECT_EQ(c->keyFrames, forwarded) << "step " << i;
  }
}

TEST_F(SupervisionTest, StopRemovesThenStopsTheContainerThenReleasesThePorts) {
  auto reg = Registry();
  std::mutex mu;
  std::vector<std::string> order;
  prepare_ = [&](FakeContainer& c) {
    c.onStop = [&] {
      std::lock_guard lock(mu);
      // The registry entry is already gone, both ports are still taken.
      order.push_back(reg->SipTranslatorByOutputID("o1") ? "container stop, registered" : "container stop");
      order.push_back(fmt::format("free ports {}", FreePorts()));
    };
  };
  auto out = Params("o1").output;
  ASSERT_TRUE(reg->InitAndStartSipTranslator("ev", "s", out, {}));
  auto t = reg->SipTranslatorByOutputID("o1");
  ASSERT_TRUE(t);
  const double before = Ended("removed");
  ASSERT_TRUE(reg->StopSipTranslator("o1"));
  auto again = (*t)->Stop(true);
  EXPECT_TRUE(again->WaitFor(0s));
  // The first stop's teardown runs on: probing the ports here while the
  // container stop probes them too would take ports from under its count.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 2;
  }));
  ASSERT_TRUE(Eventually([&] { return FreePorts() == 6; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"container stop", "free ports 4"}));
  }
  EXPECT_EQ(Ended("removed"), before + 1);
  EXPECT_FALSE(reg->SipTranslatorByOutputID("o1"));
  EXPECT_TRUE(platform_->Calls(platform::kRemoveOutputSipTranslator).empty());
}

TEST_F(SupervisionTest, RegistryStartFailureAndShutdown) {
  auto reg = Registry();
  const double failedBefore = Ended("start_failed");
  const double shutdownBefore = Ended("shutdown");

  prepare_ = [](FakeContainer& c) { c.failRun = true; };
  auto failed = reg->InitAndStartSipTranslator("ev", "s", Params("bad").output, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exec: \"manager\": executable file not found in $PATH");
  EXPECT_TRUE(Eventually([&] { return !reg->SipTranslatorByOutputID("bad") && FreePorts() == 6; }));
  EXPECT_EQ(Ended("start_failed"), failedBefore + 1);
  prepare_ = nullptr;

  // Three outputs, one of them already stopped: two notified teardowns.
  for (const char* id : {"a", "b", "c"}) {
    auto out = Params(id).output;
    out.set_videoaddr(fmt::format("127.0.0.1:{}", 9000 + id[0]));
    ASSERT_TRUE(reg->InitAndStartSipTranslator("ev", "s", out, {}));
  }
  ASSERT_TRUE(reg->StopSipTranslator("b"));
  reg->KillAllContainers();
  EXPECT_EQ(sink_->Count("KillAllContainers done"), 1u);
  auto calls = platform_->Calls(platform::kRemoveOutputSipTranslator);
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> notified{calls[0].output_id, calls[1].output_id};
  EXPECT_EQ(notified, (std::set<std::string>{"a", "c"}));
  // Every teardown and removal it started has run when KillAllContainers
  // returns; b's, started by RemoveOutput, may still be running.
  for (const char* id : {"a", "c"}) EXPECT_FALSE(reg->SipTranslatorByOutputID(id)) << id;
  EXPECT_TRUE(Eventually([&] { return FreePorts() == 6; }));
  EXPECT_EQ(Ended("shutdown"), shutdownBefore + 2);
}

// Admission, the capacity gauge and the count the drain waits on read the
// registry's one output count: they agree through adds, an admitted output
// still being built, a removal and the shutdown.
TEST_F(SupervisionTest, OneOutputCountForAdmissionGaugeAndDrain) {
  auto reg = Registry();
  control::Capacity capacity({.maxOutputs = 3, .outputs = reg->Outputs(), .cpu = [] { return std::nullopt; }, .cores = 1});
  ASSERT_TRUE(metrics_->RegisterCapacityMetrics([&] { return capacity.Figures(); }));
  auto agree = [&](int64_t want) {
    const std::string text = metrics::Encode(metrics_->Exposed().Gather(), metrics::Format::Text);
    EXPECT_EQ(reg->Outputs()->Running(), want);
    EXPECT_EQ(capacity.Figures().OutputsRunning, want);
    EXPECT_NE(text.find(fmt::format("\nsiptranslator_outputs_running {}\n", want)), std::string::npos) << text;
  };
  agree(0);
  for (const char* id : {"a", "b"}) {
    auto out = Params(id).output;
    out.set_videoaddr(fmt::format("127.0.0.1:{}", 9000 + id[0]));
    ASSERT_TRUE(reg->InitAndStartSipTranslator("ev", "s", out, {}));
  }
  agree(2);
  {
    auto place = capacity.Admit(Params("c").output);
    ASSERT_TRUE(place) << place.error().Message();
    agree(3);
    auto refused = capacity.Admit(Params("d").output);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "no capacity: 3 of 3 outputs running");
    EXPECT_FALSE(capacity.Serving());
  }
  agree(2);
  ASSERT_TRUE(reg->StopSipTranslator("a"));
  agree(1);
  EXPECT_TRUE(capacity.Serving());
  reg->KillAllContainers();
  agree(0);
}

// A translator relaying to a SIP endpoint of this test, with 17 packets of
// 1000 bytes (sequence numbers 0 to 16) in its buffer.
class NackTest : public SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    cfg_->SIPTranslator.NackResendMinBytesPerSec = 1;  // the fixture's 300 kbit/s: 75000 bytes/s
  }

  std::shared_ptr<translator::Translator> Relaying() {
    auto t = Started("o1", sip_.Addr()).first;
    if (!t) return nullptr;
    for (uint16_t seq = 0; seq < 17; ++seq) {
      if (!relay(*t, seq)) return nullptr;
    }
    return t;
  }

  // Sequence numbers re-sent since the last call: what reaches the SIP side
  // before a packet relayed now (both leave on one socket, in order).
  std::vector<uint16_t> Resent(translator::Translator& t) {
    const uint16_t marker = nextMarker_++;
    std::vector<uint16_t> seqs;
    if (!transcoder_.SendTo(static_cast<uint16_t>(t.OutVideoPort()), Packet(marker))) return {0xFFFF};
    for (auto got = sip_.Recv(); got; got = sip_.Recv()) {
      if (testsupport::Seq(*got) == marker) return seqs;
      seqs.push_back(testsupport::Seq(*got));
    }
    ADD_FAILURE() << "the marker never arrived";
    return seqs;
  }

  static google::protobuf::RepeatedPtrField<siptranslator::NackPair> Pairs(
      const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    google::protobuf::RepeatedPtrField<siptranslator::NackPair> out;
    for (const auto& [id, mask] : pairs) {
      auto* p = out.Add();
      p->set_packetid(id);
      p->set_lostpackets(mask);
    }
    return out;
  }

  static std::vector<uint8_t> Packet(uint16_t seq) {
    std::vector<uint8_t> p(1000, static_cast<uint8_t>(seq));
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    return p;
  }

  testsupport::UdpSocket sip_{10s};

 private:
  bool relay(const translator::Translator& t, uint16_t seq) {
    if (!transcoder_.SendTo(static_cast<uint16_t>(t.OutVideoPort()), Packet(seq))) return false;
    auto got = sip_.Recv();
    return got && testsupport::Seq(*got) == seq;
  }

  testsupport::UdpSocket transcoder_;
  uint16_t nextMarker_ = 1000;
};

std::vector<uint16_t> Range(uint16_t from, uint16_t to) {
  std::vector<uint16_t> out;
  for (uint16_t s = from; s < to; ++s) out.push_back(s);
  return out;
}

TEST_F(NackTest, ReSendsFollowTheBudgetAndTheClock) {
  cfg_->SIPTranslator.RegulativeNackIntervalMs = -1;  // the budget alone limits here
  struct Step {
    std::chrono::milliseconds advance;
    bool ok;
    size_t resent;  // of the 17 asked, the first ones
  };
  // 75000 bytes a second, full at the start; each request asks 17000 bytes.
  const std::vector<Step> steps = {
      {0ms, true, 17},  {0ms, true, 17},  {0ms, true, 17}, {0ms, true, 17},
      {0ms, true, 7},   // 7000 left: seven packets, then nothing is
      {0ms, false, 0},  // refused as the throttle refuses
      {1ms, true, 1},   // 75 bytes back: one packet, overdrawn by 925
      {12ms, false, 0},  // 900 back, still 25 short
      {1ms, true, 1},
      {10s, true, 17},  // idle: the bucket is full again, and no fuller
      {0ms, true, 17},  {0ms, true, 17}, {0ms, true, 17}, {0ms, true, 7},
  };
  auto t = Relaying();
  ASSERT_TRUE(t);
  for (size_t i = 0; i < steps.size(); ++i) {
    clock_->Advance(steps[i].advance);
    auto r = t->WriteNacks(Pairs({{0, 0xFFFF}}));
    EXPECT_EQ(r.has_value(), steps[i].ok) << "step " << i;
    if (!r) {
      EXPECT_EQ(r.error(), throttle::kErrVeryOftenRtpRequests) << "step " << i;
    }
    EXPECT_EQ(Resent(*t), Range(0, static_cast<uint16_t>(steps[i].resent))) << "step " << i;
  }
  EXPECT_EQ(sink_->Count("nack re-send budget spent: 10 sequence numbers not answered"), 2u);
}

TEST_F(NackTest, EachSequenceNumberOncePerRequestAndLongListsRefusedWhole) {
  cfg_->SIPTranslator.NackMaxPairs = 4;
  auto t = Relaying();
  ASSERT_TRUE(t);

  auto tooLong = t->WriteNacks(Pairs({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Is(translator::kErrTooManyNacks));
  EXPECT_EQ(tooLong.error().Message(), "too many nack pairs: 5, at most 4");
  EXPECT_TRUE(Resent(*t).empty());

  // Refused before the throttle: the next list passes at the same instant.
  // 0..16 once each, in the order first asked, whatever the list repeats.
  ASSERT_TRUE(t->WriteNacks(Pairs({{8, 0x1}, {0, 0xFFFF}, {16, 0}, {65536 + 8, 0}})));
  std::vector<uint16_t> want = {8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(Resent(*t), want);
  auto again = t->WriteNacks(Pairs({{0, 0}}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), throttle::kErrVeryOftenRtpRequests);

  // A pair whose packets were answered earlier in the list counts as answered;
  // one whose packets were missing stays missing, once.
  clock_->Advance(101ms);
  ASSERT_TRUE(t->WriteNacks(Pairs({{500, 0}, {3, 0}, {500, 0}, {3, 0}})));
  EXPECT_EQ(Resent(*t), (std::vector<uint16_t>{3}));
  EXPECT_EQ(sink_->Count("key 500 dosn't exist in buffer"), 1u);
  clock_->Advance(101ms);
  auto none = t->WriteNacks(Pairs({{500, 0}, {500, 0}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), translator::kErrAllNacksNotFound);
}

TEST(ResendBudgetTest, TwiceTheBitrateWithAFloor) {
  struct Case {
    int32_t kbit;
    bool quality;
    int64_t percent;
    int64_t floor;
    int64_t want;
  };
  const Case cases[] = {
      {2000, true, 200, 262144, 500000},  // 2 Mbit/s: 250 kB/s, twice that
      {300, true, 200, 262144, 262144},   // below the floor
      {0, true, 200, 1000, 1000},         // no bitrate
      {-5, true, 200, 1000, 1000},
      {4000, false, 200, 1000, 1000},     // no Quality at all
      {8000, true, 0, 1000, 1000},        // the floor alone
      {2147483647, true, 10000, 1, 26843545587500},
  };
  for (const Case& c : cases) {
    config::SIPTranslator s;
    s.NackResendBitratePercent = c.percent;
    s.NackResendMinBytesPerSec = c.floor;
    siptranslator::Output out;
    if (c.quality) out.mutable_quality()->set_bitratekbitsec(c.kbit);
    EXPECT_EQ(translator::ResendBytesPerSecond(s, out), c.want) << c.kbit << " kbit/s, " << c.percent << "%";
  }
}

// The relay under RTP_STRICT_SOURCE takes the pipeline's SSRC from the first
// sender of it, and from the sender after a restart of the container.
TEST_F(SupervisionTest, StrictSourceTakesThePipelinesSsrcAndFollowsARestart) {
  cfg_->SIPTranslator.RTPStrictSource = true;
  testsupport::UdpSocket sip;
  auto p = Params("o1");
  p.output = Output("o1", sip.Addr());
  auto made = translator::NewSipTranslator(p);
  ASSERT_TRUE(made) << made.error().Message();
  auto t = *made;
  made_.push_back(t);
  ASSERT_TRUE(t->Start());
  std::shared_ptr<FakeContainer> c;
  {
    std::lock_guard lock(mu_);
    c = containers_.back();
  }
  const std::string& args = c->config.TranscoderArgs;
  const size_t at = args.find("ssrc=(uint)");
  ASSERT_NE(at, std::string::npos) << args;
  const auto ssrc = static_cast<uint32_t>(std::stoul(args.substr(at + 11)));

  auto packet = [](uint16_t seq, uint32_t ssrc) {
    std::vector<uint8_t> b = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(ssrc >> (24 - 8 * i)));
    b.resize(40, 0x55);
    return b;
  };
  testsupport::UdpSocket first, second;
  const auto port = static_cast<uint16_t>(t->OutVideoPort());
  struct Step {
    const testsupport::UdpSocket* from;
    uint16_t seq;
    bool pipelineSsrc;
    bool relayed;
    bool restartFirst = false;
  };
  const Step steps[] = {
      {&first, 1, false, false},       {&first, 2, true, true},   {&second, 3, true, false}, {&first, 4, true, true},
      {&second, 5, true, true, true},  {&first, 6, true, false},  {&second, 7, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seq);
    if (step.restartFirst) c->Restart();
    const auto b = packet(step.seq, step.pipelineSsrc ? ssrc : ssrc + 1);
    ASSERT_TRUE(step.from->SendTo(port, b));
    // In order through one socket: a datagram that was not dropped comes first.
    if (step.relayed) {
      EXPECT_EQ(sip.Recv(), b);
    }
  }
}

// What a translator and the registry run on and record into is passed in; one
// missing is refused before any port is taken.
TEST_F(SupervisionTest, MissingDependenciesAreRefused) {
  const size_t free = FreePorts();
  struct Case {
    const char* name;
    void (*drop)(translator::Translator::Params&, translators::Options&);
    const char* want;
  };
  const Case cases[] = {
      {"timers", [](auto& p, auto& o) { p.timers = nullptr, o.timers = nullptr; }, "nil timers"},
      {"worker pool", [](auto& p, auto& o) { p.workers = nullptr, o.workers = nullptr; }, "nil worker pool"},
      {"relay engine", [](auto& p, auto& o) { p.relayEngine = nullptr, o.relayEngine = nullptr; }, "nil relay engine"},
      {"metrics", [](auto& p, auto& o) { p.metrics = nullptr, o.metrics = nullptr; }, "nil metrics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Params("o1");
    auto o = RegistryOptions();
    c.drop(p, o);
    auto t = translator::NewSipTranslator(p);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), c.want);
    auto reg = translators::NewSipTranslatorService(cfg_, log_, capi_, mk_, ports_, o);
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().Message(), c.want);
    EXPECT_EQ(FreePorts(), free);
  }
}

}  // namespace
