#include "app/drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "log_sink.h"
#include "timer/clock.h"
#include "timer/timer.h"

namespace {

using std::chrono::seconds;

// A drain on a manual clock, with what it told recorded.
struct DrainFixture {
  explicit DrainFixture(int64_t running, seconds timeout = seconds(0)) : outputs(running) {
    drain = app::Drain::Start({.timers = timers,
                               .outputs = [this] { return outputs.load(); },
                               .timeout = timeout,
                               .extendStop =
                                   [this](std::chrono::microseconds more) {
                                     std::lock_guard lock(mu);
                                     extensions.push_back({clock->Now() - start, more});
                                   },
                               .onEnd =
                                   [this](app::DrainEnd e) {
                                     std::lock_guard lock(mu);
                                     ends.push_back(e);
                                   },
                               .logger = logged.log});
  }
  ~DrainFixture() {
    drain->Stop();
    timers->Stop();
  }

  // Moves the time in poll-sized steps, as the real clock would pass.
  void Pass(timer::Duration d) {
    for (timer::Duration done{}; done < d; done += app::kDrainPoll) clock->Advance(app::kDrainPoll);
  }
  std::vector<app::DrainEnd> Ends() {
    std::lock_guard lock(mu);
    return ends;
  }
  struct Extension {
    timer::Duration at;
    std::chrono::microseconds more;
  };
  std::vector<Extension> Extensions() {
    std::lock_guard lock(mu);
    return extensions;
  }

  std::shared_ptr<timer::ManualClock> clock = std::make_shared<timer::ManualClock>();
  std::shared_ptr<timer::Timers> timers = std::make_shared<timer::Timers>(clock);
  const timer::TimePoint start = clock->Now();
  testsupport::Logged logged;
  std::atomic<int64_t> outputs;
  std::mutex mu;
  std::vector<app::DrainEnd> ends;
  std::vector<Extension> extensions;
  std::shared_ptr<app::Drain> drain;
};

TEST(DrainTest, EndsOnceWhenTheLastOutputHasEnded) {
  DrainFixture f(3);
  f.Pass(seconds(2));
  EXPECT_FALSE(f.drain->Ended());
  f.outputs = 1;
  f.Pass(seconds(1));
  EXPECT_FALSE(f.drain->Ended());
  f.outputs = 0;
  f.clock->Advance(app::kDrainPoll);
  EXPECT_EQ(f.drain->Ended(), app::DrainEnd::NoOutputsLeft);
  EXPECT_EQ(f.Ends(), std::vector{app::DrainEnd::NoOutputsLeft});
  EXPECT_EQ(f.logged.sink->Count("drain ended: no outputs left"), 1u);
  // Nothing more is polled or told once it has ended.
  EXPECT_EQ(f.timers->Pending(), 0u);
  f.Pass(seconds(60));
  EXPECT_EQ(f.Ends().size(), 1u);
  EXPECT_FALSE(f.drain->Stop());
}

TEST(DrainTest, WithNoOutputsEndsInStart) {
  DrainFixture f(0, seconds(30));
  EXPECT_EQ(f.drain->Ended(), app::DrainEnd::NoOutputsLeft);
  EXPECT_EQ(f.Ends().size(), 1u);
  EXPECT_EQ(f.timers->Pending(), 0u);
}

TEST(DrainTest, ReportsTheCountEveryReportPeriod) {
  DrainFixture f(2);
  f.Pass(app::kDrainReportEvery - app::kDrainPoll);
  EXPECT_EQ(f.logged.sink->Count("draining:"), 0u);
  f.clock->Advance(app::kDrainPoll);
  EXPECT_EQ(f.logged.sink->Count("draining: 2 outputs remaining"), 1u);
  f.outputs = 5;
  f.Pass(app::kDrainReportEvery * 2);
  EXPECT_EQ(f.logged.sink->Count("draining: 2 outputs remaining"), 1u);
  EXPECT_EQ(f.logged.sink->Count("draining: 5 outputs remaining"), 2u);
  EXPECT_FALSE(f.drain->Ended());
}

TEST(DrainTest, KeepsTheStopTimeoutAheadAndNeverPastItsEnd) {
  using std::chrono::microseconds;
  struct Case {
    seconds timeout;
    seconds watched;
    std::vector<std::pair<seconds, seconds>> want;  // when, how much more
  };
  const Case cases[] = {
      // No timeout: a full extension every period, for as long as it runs.
      {seconds(0), seconds(12), {{seconds(0), seconds(60)}, {seconds(5), seconds(60)}, {seconds(10), seconds(60)}}},
      // Near its end the extension is what is left of the drain plus the
      // shutdown after it, down to the timeout itself.
      {seconds(12),
       seconds(20),
       {{seconds(0), seconds(72)}, {seconds(5), seconds(67)}, {seconds(10), seconds(62)}}},
      {seconds(63), seconds(11), {{seconds(0), seconds(60)}, {seconds(5), seconds(118)}, {seconds(10), seconds(113)}}},
      {seconds(15), seconds(20),
       {{seconds(0), seconds(75)}, {seconds(5), seconds(70)}, {seconds(10), seconds(65)}, {seconds(15), seconds(60)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    DrainFixture f(1, c.timeout);
    f.Pass(c.watched);
    const auto got = f.Extensions();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].at, c.want[i].first) << i;
      EXPECT_EQ(got[i].more, microseconds(c.want[i].second)) << i;
    }
  }
}

TEST(DrainTest, EndsAtItsTimeoutWithTheNumberLeft) {
  DrainFixture f(4, seconds(10));
  f.Pass(seconds(10) - app::kDrainPoll);
  EXPECT_FALSE(f.drain->Ended());
  f.outputs = 3;
  f.clock->Advance(app::kDrainPoll);
  EXPECT_EQ(f.drain->Ended(), app::DrainEnd::Timeout);
  EXPECT_EQ(f.Ends(), std::vector{app::DrainEnd::Timeout});
  EXPECT_EQ(f.logged.sink->Count("drain ended: timeout of 10s passed, stopping 3 outputs"), 1u);
  EXPECT_EQ(f.timers->Pending(), 0u);
}

TEST(DrainTest, WithoutATimeoutRunsUntilTheOutputsEnd) {
  DrainFixture f(1);
  f.Pass(std::chrono::minutes(10));
  EXPECT_FALSE(f.drain->Ended());
  EXPECT_EQ(f.logged.sink->Count("drain ended"), 0u);
  EXPECT_EQ(f.logged.sink->Count("draining: 1 outputs remaining"), 20u);
  f.outputs = 0;
  f.clock->Advance(app::kDrainPoll);
  EXPECT_EQ(f.drain->Ended(), app::DrainEnd::NoOutputsLeft);
}

TEST(DrainTest, StopEndsItWithoutAnEndBeingTold) {
  DrainFixture f(2, seconds(5));
  f.Pass(seconds(1));
  EXPECT_TRUE(f.drain->Stop());
  EXPECT_FALSE(f.drain->Stop());
  EXPECT_EQ(f.timers->Pending(), 0u);
  f.outputs = 0;
  f.Pass(seconds(10));
  EXPECT_FALSE(f.drain->Ended());
  EXPECT_TRUE(f.Ends().empty());
  EXPECT_EQ(f.logged.sink->Count("drain ended"), 0u);
}

}  // namespace
