// The supervisor: many children's ends and consoles on one thread,
// streams held by grandchildren, timers and blocking work.

#include "process/supervisor.h"

#include <unistd.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proc.h"
#include "timer/clock.h"
#include "shell.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

int ThreadCount() { return testsupport::CountThreads(::getpid()); }

using testsupport::WaitUntil;

// A started shell with its output captured.
std::shared_ptr<process::Child> Started(const std::string& script, bool group = false) {
  auto c = process::Spawn(Shell(script, true, group));
  EXPECT_TRUE(c.has_value());
  return *c;
}

struct Record {
  std::mutex mu;
  std::string text;
  std::vector<std::string> ends;
  std::vector<int> statuses;
};

// Stream callbacks that keep the text and the end in `rec` (they hold a share of it).
auto KeepText(const std::shared_ptr<Record>& rec) {
  return [rec](std::string_view t) {
    std::lock_guard l(rec->mu);
    rec->text += t;
    return true;
  };
}
auto KeepEnd(const std::shared_ptr<Record>& rec) {
  return [rec](const std::string& why) {
    std::lock_guard l(rec->mu);
    rec->ends.push_back(why);
  };
}

// Polls until `pred` holds for the record, read under its lock.
bool WaitForRecord(const std::shared_ptr<Record>& rec, const std::function<bool(const Record&)>& pred) {
  return WaitUntil([&] {
    std::lock_guard l(rec->mu);
    return pred(*rec);
  });
}

TEST(SupervisorTest, ManyChildrenCostNoThreadOfTheirOwn) {
  auto sup = process::Supervisor::New().value();
  const int before = ThreadCount();
  constexpr int kChildren = 20;
  auto rec = std::make_shared<Record>();
  std::vector<std::shared_ptr<process::Child>> children;
  for (int i = 0; i < kChildren; ++i) {
    auto c = Started("echo started; exec sleep 1000");
    for (const bool err : {false, true}) {
      sup->WatchStream(err ? c->TakeStderr() : c->TakeStdout(), 100000, KeepText(rec), KeepEnd(rec));
    }
    sup->WatchExit(c, [rec](int status) {
      std::lock_guard l(rec->mu);
      rec->statuses.push_back(status);
    });
    children.push_back(c);
  }
  EXPECT_TRUE(WaitForRecord(rec, [](const Record& r) { return r.text.size() == kChildren * std::string("started\n").size(); }));
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(sup->Watched(), 3u * kChildren);
  for (auto& c : children) ASSERT_TRUE(c->Signal(SIGKILL).has_value());
  EXPECT_TRUE(WaitForRecord(
      rec, [](const Record& r) { return r.statuses.size() == kChildren && r.ends.size() == 2 * kChildren; }));
  std::lock_guard l(rec->mu);
  for (int st : rec->statuses) EXPECT_EQ(process::ExitError(st)->Message(), "signal: killed");
  for (const auto& why : rec->ends) EXPECT_EQ(why, "EOF");
  EXPECT_EQ(sup->Watched(), 0u);
  for (auto& c : children) EXPECT_TRUE(c->Status().has_value()) << "reaped";
}

TEST(SupervisorTest, StreamHeldByAGrandchildClosesWhenAsked) {
  auto sup = process::Supervisor::New().value();
  auto rec = std::make_shared<Record>();
  // The shell leaves a sleeper that keeps stdout open after it exits.
  auto c = Started("sleep 1000 & echo $!");
  const int streamId = static_cast<int>(sup->WatchStream(c->TakeStdout(), 100000, KeepText(rec), KeepEnd(rec)));
  (void)c->TakeStderr();
  ASSERT_TRUE(c->Wait(30s).has_value());
  ASSERT_TRUE(WaitForRecord(rec, [](const Record& r) { return r.text.find('\n') != std::string::npos; }));
  pid_t sleeper;
  {
    std::lock_guard l(rec->mu);
    sleeper = std::stoi(rec->text);
    EXPECT_TRUE(rec->ends.empty()) << "still held open by the sleeper";
  }
  sup->CloseStream(static_cast<process::Supervisor::Id>(streamId), "closed by owner");
  EXPECT_TRUE(WaitForRecord(rec, [](const Record& r) { return r.ends.size() == 1; }));
  {
    std::lock_guard l(rec->mu);
    EXPECT_EQ(rec->ends[0], "closed by owner");
  }
  ::kill(sleeper, SIGKILL);
}

TEST(SupervisorTest, DataCallbackEndsAStream) {
  auto sup = process::Supervisor::New().value();
  auto rec = std::make_shared<Record>();
  auto c = Started("echo fatal; sleep 1000", true);
  sup->WatchStream(
      c->TakeStdout(), 100000, [](std::string_view t) { return t.find("fatal") == std::string_view::npos; },
      KeepEnd(rec));
  EXPECT_TRUE(WaitForRecord(rec, [](const Record& r) { return r.ends.size() == 1; }));
  EXPECT_EQ(rec->ends[0], "<nil>");
  ASSERT_TRUE(c->SignalGroup(SIGKILL).has_value());
  EXPECT_TRUE(c->Wait(30s).has_value());
}

TEST(SupervisorTest, TimersFollowItsClockAndRunWithPostedWorkOnTheLoopUnlessCancelledOrStopped) {
  auto clock = std::make_shared<timer::ManualClock>();
  auto sup = process::Supervisor::New(clock).value();
  std::atomic<int> fired{0}, cancelled{0}, posted{0};
  std::thread::id timerThread, postThread;
  sup->After(10ms, [&] { ++fired; });
  const auto id = sup->After(50ms, [&] { ++cancelled; });
  sup->Cancel(id);
  sup->After(0ms, [&] {
    timerThread = std::this_thread::get_id();
    ++fired;
  });
  clock->Advance(9ms);
  EXPECT_EQ(fired.load(), 1);
  clock->Advance(1ms);
  EXPECT_EQ(fired.load(), 2);
  clock->Advance(1h);
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_TRUE(sup->Post([&] {
    postThread = std::this_thread::get_id();
    ++posted;
  }));
  EXPECT_TRUE(WaitUntil([&] { return posted.load() == 1; }));
  // Posted work runs where the timers run: on the supervisor's thread.
  EXPECT_EQ(postThread, timerThread);
  EXPECT_NE(postThread, std::this_thread::get_id());
  sup->After(1s, [&] { ++fired; });
  sup->Stop();
  clock->Advance(1h);
  EXPECT_EQ(fired.load(), 2) << "a stopped supervisor runs no timer";
  EXPECT_FALSE(sup->Post([&] { ++posted; })) << "nothing is posted after Stop";
  EXPECT_EQ(sup->After(0ms, [&] { ++fired; }), 0u);
  sup->Stop();  // idempotent
  EXPECT_EQ(posted.load(), 1);
}

}  // namespace
