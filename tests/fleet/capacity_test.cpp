// Admission control and the capacity signal, with the output count and the
// CPU readings supplied by the test.
#include "control/capacity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "temp_dir.h"
#include "wait.h"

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

bool Eventually(const std::function<bool()>& f) { return testsupport::WaitUntil(f, 30s, 5ms); }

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

TEST(CapacityTest, OutputCost) {
  struct Case {
    int w, h, fps;
    double want;
  } cases[] = {
      {640, 360, 15, 1.0},   {1280, 720, 30, 8.0}, {0, 0, 0, 1.0},
      {1920, 1080, 0, 9.0},  {160, 90, 5, 0.25},   {320, 180, 15, 0.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(control::OutputCost(OutputOf(c.w, c.h, c.fps)), c.want) << c.w << "x" << c.h << "@" << c.fps;
  }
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
  cap.Start();
  ASSERT_TRUE(Eventually([&] { return cap.Figures().CPULoad > 0.89; }));
  EXPECT_NEAR(cap.Figures().CPULoad, 0.9, 1e-9);
  // 0.9 measured + one reference output on 80 cores at 0.8 of a core.
  auto r = cap.Admit(OutputOf(640, 360, 15));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(control::kErrNoCapacity));
  EXPECT_EQ(r.error().Message(), "no capacity: cpu load 0.91 above 0.85");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(seenMu);
    return seen == std::vector<bool>{true, false};
  }));
  cap.Stop();
  cap.Stop();
}

TEST(CapacityTest, ServingOnlyWhileTheSmallestOutputWouldBeAdmitted) {
  // Measured load 0.8 under a limit of 0.85: with 2 cores even the smallest
  // output (a quarter of 0.8 of a core) would take it to 0.9, so the instance
  // does not claim to be serving; with 80 cores it would fit.
  struct Case {
    unsigned cores;
    bool serving;
  } cases[] = {{2, false}, {80, true}};
  for (const auto& c : cases) {
    Capacity cap({.maxCpuLoad = 0.85, .outputs = translators::OutputCount::New([] { return size_t{0}; }), .cpu = SteadyLoad(80), .tick = 5ms,
                  .windowTicks = 2, .cores = c.cores});
    cap.Start();
    ASSERT_TRUE(Eventually([&] { return cap.Figures().CPULoad > 0.79; }));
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
  Capacity cap({.maxCpuLoad = 0.85,
                .outputs = translators::OutputCount::New([] { return size_t{0}; }),
                .cpu = [&]() -> std::optional<control::CpuTimes> { return step++ == 0 ? first : second; },
                .tick = 5ms,
                .windowTicks = 1,
                .cores = limits.Usable()});
  cap.Start();
  ASSERT_TRUE(Eventually([&] { return cap.Figures().CPULoad > 0.98; }));
  cap.Stop();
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
