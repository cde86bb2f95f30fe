// Admission control and the capacity signal, with the output count and the
// CPU readings supplied by the test.
#include "control/capacity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "eventloop/event_loop.h"
#include "temp_dir.h"
#include "timer/clock.h"

namespace {

using namespace std::chrono_literals;
using control::Capacity;

siptranslator::Output OutputOf(int w, int h, int fps) {
  siptranslator::Output o;
  o.mutable_quality()->set_width(w);
  o.mutable_quality()->set_height(h);
  o.mutable_quality()->set_framerate(fps);
  return o;
}

// The sampler's loop on a manual clock: each Advance by a tick takes one sample.
struct SamplerLoop {
  std::shared_ptr<timer::ManualClock> clock = std::make_shared<timer::ManualClock>();
  std::unique_ptr<eventloop::EventLoop> loop = eventloop::EventLoop::Create("sampler", clock).value();
};

// A CPU reader whose every reading adds 100 ticks, `busy` of them busy: the
// load of any window is busy / 100.
control::CpuReader SteadyLoad(uint64_t busy) {
  auto state = std::make_shared<std::pair<std::mutex, control::CpuTimes>>();
  return [state, busy]() -> std::optional<control::CpuTimes> {
    std::lock_guard lock(state->first);
    state->second.busy += busy;
    state->second.total += 100;
    return state->second;
  };
}

siptranslator::Output OutputOf(siptranslator::VideoCodec codec, int w, int h, int fps) {
  siptranslator::Output o = OutputOf(w, h, fps);
  o.set_videocodec(codec);
  return o;
}

TEST(CapacityTest, OutputCores) {
  struct Case {
    siptranslator::VideoCodec codec;
    int w, h, fps;
    double want;  // cores
  } cases[] = {
      // The measured sizes.
      {siptranslator::H264, 640, 360, 15, 0.234},   {siptranslator::H264, 1280, 720, 30, 0.771},
      {siptranslator::H264HP, 640, 360, 15, 0.200}, {siptranslator::H265, 1280, 720, 30, 1.519},
      {siptranslator::VP8, 640, 360, 15, 0.250},    {siptranslator::VP9, 1280, 720, 30, 0.850},
      {siptranslator::H263, 352, 288, 15, 0.270},   {siptranslator::H263P, 704, 576, 30, 0.520},
      // Beyond them: the base stays, the pixel rate scales the rest.
      {siptranslator::H264, 1920, 1080, 30, 1.538}, {siptranslator::VP8, 160, 120, 5, 0.153},
      // A missing frame rate counts as 15.
      {siptranslator::H265, 640, 360, 0, 0.310},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(control::OutputCores(OutputOf(c.codec, c.w, c.h, c.fps)), c.want, 0.005)
        << siptranslator::VideoCodec_Name(c.codec) << " " << c.w << "x" << c.h << "@" << c.fps;
  }
  // Missing figures are the reference output's.
  EXPECT_DOUBLE_EQ(control::OutputCores(OutputOf(siptranslator::H264, 0, 0, 0)),
                   control::OutputCores(control::ReferenceOutput()));
  // A codec the model does not know costs no less than any known one.
  double dearest = 0;
  for (int c = siptranslator::VideoCodec_MIN; c <= siptranslator::VideoCodec_MAX; ++c) {
    dearest = std::max(dearest, control::OutputCores(OutputOf(static_cast<siptranslator::VideoCodec>(c), 640, 360, 15)));
  }
  EXPECT_GE(control::OutputCores(OutputOf(static_cast<siptranslator::VideoCodec>(99), 640, 360, 15)), dearest);
}

// The model against the table it was fitted to: every codec at both
// measured sizes, each prediction within a quarter of the measured cores.
TEST(CapacityTest, OutputCoresWithinAQuarterOfTheMeasuredTable) {
  std::ifstream in(std::string(SIPTRANSLATOR_SOURCE_DIR_DEFAULT) + "/bench/transcoder/cost_table.csv");
  ASSERT_TRUE(in);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  ASSERT_TRUE(line.starts_with("codec,width,height,fps,megapixels_per_s,measured_cores,")) << line;
  std::map<std::string, int> rowsPerCodec;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    ASSERT_GE(f.size(), 6u) << line;
    siptranslator::VideoCodec codec{};
    ASSERT_TRUE(siptranslator::VideoCodec_Parse(f[0], &codec)) << line;
    const double measured = std::stod(f[5]);
    const double predicted = control::OutputCores(OutputOf(codec, std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3])));
    EXPECT_LE(std::abs(predicted / measured - 1), 0.25) << line << ": predicted " << predicted;
    ++rowsPerCodec[f[0]];
  }
  for (const char* c : {"H264", "H264HP", "H265", "VP8", "VP9", "H263", "H263P"}) {
    EXPECT_GE(rowsPerCodec[c], 2) << c;
  }
}

TEST(CapacityTest, HeadroomOutputs) {
  const double r = control::OutputCores(control::ReferenceOutput());
  struct Case {
    const char* what;
    double load;
    unsigned cores;
    double ceiling;
    double reservedCores;
    int64_t outputsLeft;
    int64_t want;
  } cases[] = {
      {"idle, room for exactly 6", 0.0, 6, 6 * r / 6, 0, -1, 6},
      {"half a reference output short of 4", 0.5, 8, 0.5 + 3.5 * r / 8, 0, -1, 3},
      {"no ceiling set: all of the CPUs", 0.0, 1, 0, 0, -1, static_cast<int64_t>(1 / r)},
      {"reserved outputs count", 0.0, 6, 6 * r / 6, 2 * r, -1, 4},
      {"load above the ceiling", 0.95, 6, 0.85, 0, -1, 0},
      {"reservations above the ceiling", 0.0, 2, 0.5, 5, -1, 0},
      {"the output limit bounds it", 0.0, 64, 0.85, 0, 3, 3},
      {"no output left", 0.0, 64, 0.85, 0, 0, 0},
      {"no CPUs known", 0.0, 0, 0.85, 0, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control::HeadroomOutputs(c.load, c.cores, c.ceiling, c.reservedCores, c.outputsLeft), c.want) << c.what;
  }
}

// The headroom published is what Admit then takes: as many reference outputs
// as it says are admitted, the next one is refused.
TEST(CapacityTest, HeadroomIsWhatAdmitTakes) {
  const double r = control::OutputCores(control::ReferenceOutput());
  // Load 0.5 of 6 cores under 0.85: 2.1 cores free.
  SamplerLoop sampler;
  Capacity cap({.maxCpuLoad = 0.85, .outputs = translators::OutputCount::New([] { return size_t{0}; }),
                .cpu = SteadyLoad(50), .tick = 5ms, .windowTicks = 2, .cores = 6});
  cap.Start(*sampler.loop);
  sampler.clock->Advance(0ms);
  sampler.clock->Advance(5ms);
  EXPECT_NEAR(cap.Figures().CPULoad, 0.5, 1e-9);
  cap.Stop();
  const int64_t headroom = cap.Figures().HeadroomOutputs;
  EXPECT_EQ(headroom, static_cast<int64_t>(0.35 * 6 / r));
  ASSERT_GT(headroom, 0);
  std::vector<Capacity::Reservation> held;
  for (int64_t i = 0; i < headroom; ++i) {
    auto a = cap.Admit(control::ReferenceOutput());
    ASSERT_TRUE(a) << i << ": " << a.error().Message();
    held.push_back(std::move(*a));
    EXPECT_EQ(cap.Figures().HeadroomOutputs, headroom - i - 1);
  }
  auto refused = cap.Admit(control::ReferenceOutput());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(control::kErrNoCapacity));
  held.pop_back();
  EXPECT_EQ(cap.Figures().HeadroomOutputs, 1);
  cap.SetDraining();
  EXPECT_EQ(cap.Figures().HeadroomOutputs, 0);
}

TEST(CapacityTest, MaxOutputsCountsRunningAndInFlight) {
  std::atomic<size_t> running{1};
  Capacity cap({.maxOutputs = 3, .outputs = translators::OutputCount::New([&] { return running.load(); })});
  auto a = cap.Admit(OutputOf(0, 0, 0));
  ASSERT_TRUE(a);
  auto b = cap.Admit(OutputOf(0, 0, 0));
  ASSERT_TRUE(b);
  auto refused = cap.Admit(OutputOf(0, 0, 0));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(control::kErrNoCapacity));
  EXPECT_EQ(refused.error().Message(), "no capacity: 3 of 3 outputs running");
  EXPECT_EQ(cap.Figures().OutputsRunning, 3);
  EXPECT_EQ(cap.Figures().OutputsCapacity, 3);
  EXPECT_FALSE(cap.Serving());

  // The first becomes a registered output, the second fails: one place frees.
  running = 2;
  { auto done = std::move(*a); }
  EXPECT_FALSE(cap.Serving());
  { auto failed = std::move(*b); }
  EXPECT_TRUE(cap.Serving());
  EXPECT_TRUE(cap.Admit(OutputOf(0, 0, 0)));
}

TEST(CapacityTest, UnlimitedAndDraining) {
  Capacity cap({.outputs = translators::OutputCount::New([] { return size_t{1000}; })});
  EXPECT_TRUE(cap.Admit(OutputOf(0, 0, 0)));
  EXPECT_EQ(cap.Figures().OutputsCapacity, 0);
  std::vector<bool> seen;
  cap.OnServingChange([&](bool s) { seen.push_back(s); });
  cap.SetDraining();
  cap.SetDraining();
  auto r = cap.Admit(OutputOf(0, 0, 0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(control::kErrDraining));
  EXPECT_EQ(r.error().Message(), "draining");
  EXPECT_TRUE(cap.Figures().Draining);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(CapacityTest, CpuLoadFromTheSamplerWindow) {
  SamplerLoop sampler;
  std::atomic<size_t> running{0};
  Capacity cap({.maxCpuLoad = 0.85,
                .outputs = translators::OutputCount::New([&] { return running.load(); }),
                .cpu = SteadyLoad(90),
                .tick = 5ms,
                .windowTicks = 2,
                .cores = 80});
  std::mutex seenMu;
  std::vector<bool> seen;
  cap.OnServingChange([&](bool s) {
    std::lock_guard lock(seenMu);
    seen.push_back(s);
  });
  EXPECT_TRUE(cap.Admit(OutputOf(0, 0, 0)));  // no reading yet: load 0
  cap.Start(*sampler.loop);
  sampler.clock->Advance(0ms);  // the first reading, at once
  EXPECT_EQ(cap.Figures().CPULoad, 0);
  sampler.clock->Advance(5ms);  // the second: a window to measure
  EXPECT_NEAR(cap.Figures().CPULoad, 0.9, 1e-9);
  // 0.9 measured + an H.265 720p30 output (1.52 cores) on 80 cores.
  auto r = cap.Admit(OutputOf(siptranslator::H265, 1280, 720, 30));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(control::kErrNoCapacity));
  EXPECT_EQ(r.error().Message(), "no capacity: cpu load 0.92 above 0.85");
  {
    std::lock_guard lock(seenMu);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  }
  cap.Stop();
  cap.Stop();
}

TEST(CapacityTest, ServingOnlyWhileTheSmallestOutputWouldBeAdmitted) {
  // Measured load 0.8 under a limit of 0.85: with 2 cores even the cheapest
  // output (its codec's base, above 0.1 of a core) would take it above the
  // limit, so the instance does not claim to be serving; with 80 cores it
  // would fit.
  struct Case {
    unsigned cores;
    bool serving;
  } cases[] = {{2, false}, {80, true}};
  for (const auto& c : cases) {
    SamplerLoop sampler;
    Capacity cap({.maxCpuLoad = 0.85, .outputs = translators::OutputCount::New([] { return size_t{0}; }),
                  .cpu = SteadyLoad(80), .tick = 5ms,
                  .windowTicks = 2, .cores = c.cores});
    cap.Start(*sampler.loop);
    sampler.clock->Advance(0ms);
    sampler.clock->Advance(5ms);
    EXPECT_NEAR(cap.Figures().CPULoad, 0.8, 1e-9);
    EXPECT_EQ(cap.Serving(), c.serving) << c.cores << " cores";
    EXPECT_EQ(static_cast<bool>(cap.Admit(OutputOf(1, 1, 1))), c.serving) << c.cores << " cores";
    cap.Stop();
  }
}

TEST(CapacityTest, ReadProcStat) {
  const testsupport::TempDir dir;
  const std::string path = dir.File("stat");
  struct Case {
    std::string text;
    std::optional<std::pair<uint64_t, uint64_t>> want;  // busy, total
  } cases[] = {
      {"cpu  10 20 30 400 50 6 7 8 99 99\ncpu0 1 2 3 4 5 6 7 8 0 0\n", std::pair<uint64_t, uint64_t>{81, 531}},
      {"cpu  1 2 3\n", std::nullopt},
      {"intr 1 2 3\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    auto got = control::ReadProcStat(path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->busy, c.want->first);
      EXPECT_EQ(got->total, c.want->second);
    }
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(control::ReadProcStat(path));
  EXPECT_TRUE(control::ReadProcStat());  // the host's own
}

// Cumulative per-CPU lines of /proc/stat: every CPU with `idle` idle ticks
// and `busy` user ticks, except that the CPUs in `hot` have `hotBusy` busy.
std::string ProcStatText(unsigned cpus, uint64_t busy, uint64_t idle, const std::vector<unsigned>& hot,
                         uint64_t hotBusy, uint64_t hotIdle) {
  std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";  // the host line: not what is read
  for (unsigned c = 0; c < cpus; ++c) {
    const bool h = std::find(hot.begin(), hot.end(), c) != hot.end();
    text += fmt::format("cpu{} {} 0 0 {} 0 0 0 0 0 0\n", c, h ? hotBusy : busy, h ? hotIdle : idle);
  }
  return text + "intr 1 2 3\n";
}

TEST(CapacityTest, ReadProcStatOfTheMasksCpus) {
  const testsupport::TempDir dir;
  const std::string path = dir.Write("stat",
                                     "cpu  100 0 0 100 0 0 0 0 0 0\n"
                                     "cpu0 10 1 2 30 4 0 0 0 0 0\n"
                                     "cpu1 20 0 0 10 0 0 0 0 0 0\n"
                                     "cpu2 40 0 0 60 0 0 0 0 0 0\n"
                                     "cpu10 5 0 0 5 0 0 0 0 0 0\n");
  struct Case {
    std::vector<unsigned> cpus;
    std::optional<std::pair<uint64_t, uint64_t>> want;  // busy, total
  } cases[] = {
      {{0}, std::pair<uint64_t, uint64_t>{13, 47}},
      {{0, 2}, std::pair<uint64_t, uint64_t>{53, 147}},
      {{1, 10}, std::pair<uint64_t, uint64_t>{25, 40}},
      {{1, 3}, std::nullopt},  // cpu3 is not there
  };
  for (const auto& c : cases) {
    auto got = control::ReadProcStat(c.cpus, path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.cpus.size();
    if (got) {
      EXPECT_EQ(got->busy, c.want->first);
      EXPECT_EQ(got->total, c.want->second);
    }
  }
}

// An instance confined to 2 of 4 CPUs whose own CPUs are all but saturated
// while the other two idle: the host reads half busy, the instance's load
// reads 0.99.
TEST(CapacityTest, LoadOfAConfinedInstanceCountsItsOwnCpus) {
  const testsupport::TempDir dir;
  const std::string stat = dir.File("stat");
  common::CpuLimits limits;
  limits.cpus = {1, 2};
  const control::CpuReader read = control::UsableCpuReader(limits, stat);
  auto load = [](const control::CpuTimes& a, const control::CpuTimes& b) {
    return static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total);
  };
  testsupport::WriteFile(stat, ProcStatText(4, 0, 0, {1, 2}, 0, 0));
  const auto first = read();
  const auto hostFirst = control::ReadProcStat(std::vector<unsigned>{0, 1, 2, 3}, stat);
  testsupport::WriteFile(stat, ProcStatText(4, 0, 100, {1, 2}, 99, 1));
  const auto second = read();
  const auto hostSecond = control::ReadProcStat(std::vector<unsigned>{0, 1, 2, 3}, stat);
  ASSERT_TRUE(first && second && hostFirst && hostSecond);
  EXPECT_DOUBLE_EQ(load(*first, *second), 0.99);
  EXPECT_DOUBLE_EQ(load(*hostFirst, *hostSecond), 0.495);

  // The same figures through the admission model: refused at 0.85.
  std::atomic<int> step{0};
  SamplerLoop sampler;
  Capacity cap({.maxCpuLoad = 0.85,
                .outputs = translators::OutputCount::New([] { return size_t{0}; }),
                .cpu = [&]() -> std::optional<control::CpuTimes> { return step++ == 0 ? first : second; },
                .tick = 5ms,
                .windowTicks = 1,
                .cores = limits.Usable()});
  cap.Start(*sampler.loop);
  sampler.clock->Advance(0ms);
  sampler.clock->Advance(5ms);
  EXPECT_DOUBLE_EQ(cap.Figures().CPULoad, 0.99);
  cap.Stop();
  sampler.clock->Advance(1h);
  EXPECT_EQ(step.load(), 2) << "no reading after Stop";
  auto r = cap.Admit(OutputOf(0, 0, 0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(control::kErrNoCapacity));
  EXPECT_EQ(cap.Figures().Cores, 2);
}

TEST(CapacityTest, UsableCpuReaderUnderAQuota) {
  const testsupport::TempDir dir;
  const std::string stat = dir.File("stat");
  uint64_t now = 1'000'000'000;
  auto clock = [&] { return now; };
  auto load = [](const control::CpuTimes& a, const control::CpuTimes& b) {
    return static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total);
  };

  // The cgroup's own time against the quota: 1.5 CPUs of 4, 0.75 s used in 1 s.
  common::CpuLimits limits;
  limits.cpus = {0, 1, 2, 3};
  limits.quota = 1.5;
  limits.usageFile = dir.Write("cpu.stat", "usage_usec 1000000\n");
  const control::CpuReader cgroup = control::UsableCpuReader(limits, stat, clock);
  const auto a = cgroup();
  now += 1'000'000'000;
  testsupport::WriteFile(limits.usageFile, "usage_usec 1750000\n");
  const auto b = cgroup();
  ASSERT_TRUE(a && b);
  EXPECT_DOUBLE_EQ(load(*a, *b), 0.5);

  // No readable usage: the busy time of the mask's CPUs against the quota.
  limits.usageFile = dir.File("missing/cpu.stat");
  const control::CpuReader mask = control::UsableCpuReader(limits, stat, clock);
  testsupport::WriteFile(stat, ProcStatText(4, 0, 0, {}, 0, 0));
  const auto c = mask();
  testsupport::WriteFile(stat, ProcStatText(4, 0, 100, {0}, 75, 25));  // 0.75 of a CPU busy in 100 ticks
  const auto d = mask();
  ASSERT_TRUE(c && d);
  EXPECT_DOUBLE_EQ(load(*c, *d), 0.5);

  // A quota above the mask leaves the mask's figures alone.
  limits.quota = 8;
  const control::CpuReader wide = control::UsableCpuReader(limits, stat, clock);
  testsupport::WriteFile(stat, ProcStatText(4, 0, 0, {}, 0, 0));
  const auto e = wide();
  testsupport::WriteFile(stat, ProcStatText(4, 0, 100, {0}, 75, 25));
  const auto f = wide();
  ASSERT_TRUE(e && f);
  EXPECT_DOUBLE_EQ(load(*e, *f), 0.1875);
}

}  // namespace
