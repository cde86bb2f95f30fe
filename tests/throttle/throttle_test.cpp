#include "throttle/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "throttle/byte_budget.h"

namespace {

class ManualClock final : public throttle::Clock {
 public:
  explicit ManualClock(int64_t nowMs) : now_(nowMs) {}
  int64_t NowMs() const override { return now_.load(); }
  void Advance(int64_t ms) { now_ += ms; }

 private:
  std::atomic<int64_t> now_;
};

constexpr int64_t kStart = 1'700'000'000'000;  // some wall-clock time in ms

struct Counter {
  int runs = 0;
  common::Result<void> operator()() {
    ++runs;
    return {};
  }
};

TEST(ThrottleTest, PassesOnlyAfterMoreThanTheInterval) {
  struct Case {
    const char* name;
    int64_t intervalMs;
    int64_t sinceLastRunMs;
    bool passes;
  };
  const Case cases[] = {
      {"last run 1000 s ago", 1000, 1'000'000, true},
      {"exactly the interval", 1000, 1000, false},
      {"one ms more than the interval", 1000, 1001, true},
      {"within the interval", 1000, 500, false},
      {"interval 0, same ms", 0, 0, false},
      {"interval 0, 1 ms later", 0, 1, true},
      {"negative interval, same ms", -1, 0, true},
      {"last run in the future", 1000, -3'600'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kStart);
    std::atomic<int64_t> lastRun{kStart - c.sinceLastRunMs};
    Counter action;
    auto res = throttle::RunWithTimeRegulate(lastRun, c.intervalMs, std::ref(action), clock);
    if (c.passes) {
      EXPECT_TRUE(res);
      EXPECT_EQ(action.runs, 1);
      EXPECT_EQ(lastRun.load(), kStart);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error(), throttle::kErrVeryOftenRtpRequests);
      EXPECT_EQ(res.error().Message(), "very often rtp requests");
      EXPECT_EQ(action.runs, 0);
      EXPECT_EQ(lastRun.load(), kStart - c.sinceLastRunMs);
    }
  }
}

TEST(ThrottleTest, SecondCallWithinTheIntervalIsRefused) {
  ManualClock clock(kStart);
  std::atomic<int64_t> lastRun{kStart - 1'000'000};
  Counter action;
  auto call = [&] { return throttle::RunWithTimeRegulate(lastRun, 1000, std::ref(action), clock); };
  EXPECT_TRUE(call());
  clock.Advance(500);
  EXPECT_FALSE(call());
  clock.Advance(500);  // exactly 1000 ms after the passing call
  EXPECT_FALSE(call());
  clock.Advance(1);
  EXPECT_TRUE(call());
  EXPECT_EQ(action.runs, 2);
  EXPECT_EQ(lastRun.load(), kStart + 1001);
}

TEST(ThrottleTest, ConcurrentCallersInOneIntervalRunOnce) {
  for (int round = 0; round < 50; ++round) {
    ManualClock clock(kStart);
    std::atomic<int64_t> lastRun{kStart - 1'000'000};
    std::atomic<int> runs{0}, refused{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        auto r = throttle::RunWithTimeRegulate(
            lastRun, 1000, [&]() -> common::Result<void> { ++runs; return {}; }, clock);
        if (!r && r.error() == throttle::kErrVeryOftenRtpRequests) ++refused;
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(refused.load(), 7);
  }
}

TEST(ThrottleTest, NegativeIntervalLetsEveryCallPass) {
  ManualClock clock(kStart);
  std::atomic<int64_t> lastRun{kStart};
  Counter action;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle::RunWithTimeRegulate(lastRun, -1, std::ref(action), clock));
  EXPECT_EQ(action.runs, 5);
}

TEST(ThrottleTest, ClockSetBackRefusesUntilItPassesTheStoredTimeAgain) {
  ManualClock clock(kStart);
  std::atomic<int64_t> lastRun{0};
  Counter action;
  auto call = [&] { return throttle::RunWithTimeRegulate(lastRun, 100, std::ref(action), clock); };
  EXPECT_TRUE(call());
  clock.Advance(-3'600'000);
  EXPECT_FALSE(call());
  clock.Advance(3'600'000 + 100);
  EXPECT_FALSE(call());
  clock.Advance(1);
  EXPECT_TRUE(call());
  EXPECT_EQ(action.runs, 2);
}

TEST(ThrottleTest, FailingActionReturnsItsErrorAndUsesUpTheInterval) {
  ManualClock clock(kStart);
  std::atomic<int64_t> lastRun{kStart - 1'000'000};
  const common::Error actionError("container unreachable");
  int runs = 0;
  auto failing = [&]() -> common::Result<void> {
    ++runs;
    return std::unexpected(actionError);
  };
  auto res = throttle::RunWithTimeRegulate(lastRun, 1000, failing, clock);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), actionError);
  EXPECT_EQ(lastRun.load(), kStart);
  clock.Advance(10);
  res = throttle::RunWithTimeRegulate(lastRun, 1000, failing, clock);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), throttle::kErrVeryOftenRtpRequests);
  EXPECT_EQ(runs, 1);
}

TEST(ThrottleTest, ActionRunsOnTheCallingThread) {
  std::atomic<int64_t> lastRun{0};
  std::thread::id ran;
  auto res = throttle::RunWithTimeRegulate(lastRun, 1000, [&]() -> common::Result<void> {
    ran = std::this_thread::get_id();
    return {};
  });
  EXPECT_TRUE(res);
  EXPECT_EQ(ran, std::this_thread::get_id());
}

TEST(ThrottleTest, SystemClockIsTheWallClockInMilliseconds) {
  auto wall = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = wall();
  int64_t now = throttle::SystemClock().NowMs();
  int64_t after = wall();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  // The default clock stores the wall time of the passing call.
  std::atomic<int64_t> lastRun{0};
  before = wall();
  EXPECT_TRUE(throttle::RunWithTimeRegulate(lastRun, 1000, Counter{}));
  after = wall();
  EXPECT_GE(lastRun.load(), before);
  EXPECT_LE(lastRun.load(), after);
}

// One step of a budget's life: the clock moves, then something is spent or
// looked at.
struct Step {
  int64_t advanceMs;
  int64_t spend;  // 0: only ask whether anything is left
  bool expected;  // what Spend or Available answers
};

TEST(ByteBudgetTest, RefillsOneSecondsWorthAtMostAndPaysBackOverdrafts) {
  struct Case {
    const char* name;
    int64_t rate;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"starts full, empty is nothing left", 1000, {{0, 1000, true}, {0, 0, false}, {0, 1, false}}},
      {"1 ms refills 1/1000 of the rate", 1000, {{0, 1000, true}, {1, 0, true}, {0, 1, true}, {0, 0, false}}},
      {"an overdraft is paid back first",
       1000,
       {{0, 5000, true}, {4000, 0, false}, {1, 0, true}}},
      {"a long idle span pays back any overdraft and fills the bucket",
       1000,
       {{0, 1000000, true}, {999000, 0, false}, {1000000, 1000, true}, {0, 0, false}}},
      {"idle time refills no more than a second's worth",
       1000,
       {{0, 1000, true}, {60000, 999, true}, {0, 1, true}, {0, 0, false}}},
      {"no rounding loss at rates below 1 byte a ms",
       300,
       {{0, 303, true}, {1, 0, false}, {1, 0, false}, {1, 0, false}, {1, 0, false}, {1, 0, false},
        {1, 0, false}, {1, 0, false}, {1, 0, false}, {1, 0, false}, {1, 0, false}, {1, 0, true}}},
      {"clock set back refills nothing", 1000, {{0, 1000, true}, {-3600000, 0, false}, {2, 0, true}}},
      {"a rate below 1 is 1", 0, {{0, 2, true}, {1000, 0, false}, {1, 0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kStart);
    throttle::ByteBudget budget(c.rate, clock);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      clock.Advance(s.advanceMs);
      const bool got = s.spend > 0 ? budget.Spend(s.spend) : budget.Available();
      EXPECT_EQ(got, s.expected) << "step " << i;
    }
  }
}

TEST(ByteBudgetTest, ConcurrentSpendersOverdrawByOneSpendEachAtMost) {
  ManualClock clock(kStart);
  throttle::ByteBudget budget(10000, clock);
  constexpr int kThreads = 8;
  std::atomic<int64_t> spent{0};
  std::vector<std::thread> spenders;
  for (int t = 0; t < kThreads; ++t) {
    spenders.emplace_back([&] {
      while (budget.Spend(100)) spent += 100;
    });
  }
  for (auto& t : spenders) t.join();
  EXPECT_GE(spent.load(), 10000);
  EXPECT_LE(spent.load(), 10000 + 100);  // under the lock, only the last spend overdraws
  EXPECT_FALSE(budget.Available());
}

}  // namespace
