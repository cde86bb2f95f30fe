/*
 * Exercises the event loop, its timers and the loop pool with real threads and eventfds. Typically
 * a test registers, schedules or posts a callback that records into atomics or a mutex-guarded
 * vector on the loop's thread, while the test thread polls with WaitUntil and then asserts. Where
 * a handler must not have run, Barrier first makes sure the loop had its chance to run it.
 * Lifetime is observed from outside, through a weak_ptr to something the callback owns or through
 * Tracked's destructor. Tests on a ManualClock check straight after Advance, so they rely on it
 * returning only once the due callbacks have run.
 */
#include "eventloop/event_loop.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu_limits.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

// An eventfd that stays readable until drained.
struct Signal {
  // The counter starts at 0, so the fd is writable but not readable until Raise. EFD_NONBLOCK lets
  // Drain return at once when there is nothing to read.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Signal() { ::close(fd); }
  void Raise() const {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  void Drain() const {
    // One read takes the whole counter and resets it to 0, so a single Drain undoes any number of
    // Raise calls.
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
  }
};

// Fine-grained polling: the loop answers within a millisecond or two.
bool WaitUntil(const std::function<bool()>& f) { return testsupport::WaitUntil(f, 20s, 1ms); }

// Returns once the loop has been through every event that was ready before
// the call: the barrier's wake-up comes in the same wait or a later one.
void Barrier(eventloop::EventLoop& loop) {
  std::atomic<bool> passed{false};
  ASSERT_TRUE(loop.Post([&] { passed = true; }));
  ASSERT_TRUE(WaitUntil([&] { return passed.load(); }));
}

TEST(EventLoopTest, HandlersRunOnTheLoopThreadUntilRemoved) {
  auto loop = eventloop::EventLoop::Create("test");
  ASSERT_TRUE(loop);
  Signal s;
  std::atomic<int> calls{0};
  std::atomic<bool> onLoop{true};
  auto token = (*loop)->Add(s.fd, EPOLLIN, [&](eventloop::EventLoop::Token, uint32_t events) {
    if (!(*loop)->InLoopThread() || (events & EPOLLIN) == 0) onLoop = false;
    s.Drain();
    ++calls;
  });
  ASSERT_TRUE(token);
  EXPECT_EQ((*loop)->Registrations(), 1u);
  s.Raise();
  // The handler raises calls last, so once it reads 1 the drain and the onLoop check are already
  // done.
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
  (*loop)->Remove(*token);
  (*loop)->Remove(*token);  // unknown now: ignored
  EXPECT_EQ((*loop)->Registrations(), 0u);
  s.Raise();
  // Without this, calls could still be 1 merely because the loop had not yet looked at the second
  // Raise.
  Barrier(**loop);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onLoop);
}

TEST(EventLoopTest, RemoveWaitsForARunningHandlerAndFreesIt) {
  auto loop = eventloop::EventLoop::Create("test");
  ASSERT_TRUE(loop);
  Signal s;
  std::atomic<bool> inHandler{false};
  std::atomic<bool> release{false};
  auto held = std::make_shared<int>(1);
  // The handler takes over the only strong reference below, so watch expires exactly when the loop
  // has destroyed the handler.
  std::weak_ptr<int> watch = held;
  auto token = (*loop)->Add(s.fd, EPOLLIN, [&, held = std::move(held)](eventloop::EventLoop::Token, uint32_t) {
    s.Drain();
    inHandler = true;
    while (!release) std::this_thread::sleep_for(1ms);
    inHandler = false;
  });
  ASSERT_TRUE(token);
  s.Raise();
  ASSERT_TRUE(WaitUntil([&] { return inHandler.load(); }));
  // The test thread is about to block in Remove, so another thread has to end the handler's wait.
  // The 100ms delay gives Remove time to start while the handler is still running.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  (*loop)->Remove(*token);
  EXPECT_FALSE(inHandler);  // Remove returned only after the handler did
  EXPECT_TRUE(watch.expired());
  releaser.join();
}

TEST(EventLoopTest, AHandlerMayRemoveItselfAndOthersOfItsBatch) {
  auto loop = eventloop::EventLoop::Create("test");
  ASSERT_TRUE(loop);
  Signal a, b;
  std::atomic<int> calls{0};
  eventloop::EventLoop::Token tokens[2] = {};
  std::atomic<bool> ready{false};
  // Both registrations share this state by reference. The handler never drains its signal, so the
  // fds stay readable and only removal keeps it from being called again.
  auto handler = [&](eventloop::EventLoop::Token self, uint32_t) {
    while (!ready) std::this_thread::yield();
    // Counted before the removals, because the test thread takes Registrations() reaching 0 as its
    // cue to go on and check calls.
    ++calls;
    // Whichever runs first removes both: the other never runs.
    (*loop)->Remove(self);
    (*loop)->Remove(self == tokens[0] ? tokens[1] : tokens[0]);
  };
  auto ta = (*loop)->Add(a.fd, EPOLLIN, handler);
  auto tb = (*loop)->Add(b.fd, EPOLLIN, handler);
  ASSERT_TRUE(ta && tb);
  tokens[0] = *ta;
  tokens[1] = *tb;
  // Set after both tokens are stored, so a handler that sees ready as true also sees both tokens.
  ready = true;
  a.Raise();
  b.Raise();
  ASSERT_TRUE(WaitUntil([&] { return (*loop)->Registrations() == 0; }));
  Barrier(**loop);
  EXPECT_EQ(calls, 1);
}

TEST(EventLoopTest, StopDropsWhatIsLeftAndRefusesNewWork) {
  auto loop = eventloop::EventLoop::Create("test");
  ASSERT_TRUE(loop);
  Signal s;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // The signal is never raised, so the handler never runs and only Stop can release what it holds.
  auto token = (*loop)->Add(s.fd, EPOLLIN, [held = std::move(held)](eventloop::EventLoop::Token, uint32_t) {});
  ASSERT_TRUE(token);
  (*loop)->Stop();
  (*loop)->Stop();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE((*loop)->Add(s.fd, EPOLLIN, [](eventloop::EventLoop::Token, uint32_t) {}));
  (*loop)->Remove(*token);  // after Stop: nothing to do, and no wait
}

TEST(EventLoopTest, ModifyChangesWhatARegistrationWaitsFor) {
  auto loop = eventloop::EventLoop::Create("test");
  ASSERT_TRUE(loop);
  Signal s;  // never raised, so never readable; always writable
  std::atomic<uint32_t> seen{0};
  // An idle eventfd stays writable, so after the switch to EPOLLOUT the handler would be called
  // over and over if it did not remove itself.
  auto token = (*loop)->Add(s.fd, EPOLLIN, [&](eventloop::EventLoop::Token self, uint32_t events) {
    seen = events;
    (*loop)->Remove(self);
  });
  ASSERT_TRUE(token);
  Barrier(**loop);
  // Still 0 means the handler has not run: a dispatched event would have stored a non-zero mask.
  EXPECT_EQ(seen, 0u);
  ASSERT_TRUE((*loop)->Modify(*token, EPOLLOUT));
  ASSERT_TRUE(WaitUntil([&] { return seen.load() != 0; }));
  EXPECT_EQ(seen, static_cast<uint32_t>(EPOLLOUT));
  EXPECT_FALSE((*loop)->Modify(*token, EPOLLIN));  // removed by its handler
}

TEST(EventLoopTest, TimersRunInDeadlineOrderWhenAManualClockReachesThem) {
  auto clock = std::make_shared<timer::ManualClock>();
  auto loop = eventloop::EventLoop::Create("test", clock);
  ASSERT_TRUE(loop);
  std::mutex mu;
  std::vector<std::string> ran;
  std::atomic<bool> onLoop{true};
  auto record = [&](std::string name) {
    // The name is copied because the parameter is gone by the time the timer fires; the rest
    // refers to locals of the test.
    return [&, name] {
      if (!(*loop)->InLoopThread()) onLoop = false;
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
  };
  const auto t0 = clock->Now();
  (*loop)->ScheduleAt(t0 + 30ms, record("30"));
  (*loop)->ScheduleAt(t0 + 10ms, record("10a"));
  (*loop)->ScheduleAt(t0 + 20ms, [&, record] {
    record("20")();
    // Scheduled by a timer and due by the same move: run by that Advance too.
    (*loop)->ScheduleAt(t0 + 25ms, record("25"));
    (*loop)->ScheduleAt(t0 + 40ms, record("40"));
  });
  (*loop)->ScheduleAt(t0 + 10ms, record("10b"));
  const auto cancelled = (*loop)->ScheduleAt(t0 + 5ms, record("cancelled"));
  EXPECT_TRUE((*loop)->Cancel(cancelled));
  EXPECT_FALSE((*loop)->Cancel(cancelled));
  // Left are 30, 10a, 20 and 10b. The timers for 25 and 40 do not exist until the one for 20 runs.
  EXPECT_EQ((*loop)->PendingTimers(), 4u);

  clock->Advance(9ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(ran.empty());
  }
  // Now at t0 + 10ms: the two timers with equal deadlines run in the order they were scheduled.
  clock->Advance(1ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"10a", "10b"}));
  }
  // Now at t0 + 30ms: 25 runs before 30 although it was scheduled much later, and 40 stays
  // pending.
  clock->Advance(20ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"10a", "10b", "20", "25", "30"}));
  }
  EXPECT_EQ((*loop)->PendingTimers(), 1u);
  EXPECT_TRUE(onLoop);
}

TEST(EventLoopTest, TimersOnTheSteadyClockFireByThemselves) {
  auto loop = eventloop::EventLoop::Create("test");
  ASSERT_TRUE(loop);
  // The hour-long timer adds 100, so if it fired first the count would go to 100 and then 101, and
  // never be 1.
  std::atomic<int> fired{0};
  (*loop)->ScheduleAfter(1h, [&] { fired += 100; });
  (*loop)->ScheduleAfter(5ms, [&] { ++fired; });
  ASSERT_TRUE(WaitUntil([&] { return fired.load() == 1; }));
  EXPECT_EQ((*loop)->PendingTimers(), 1u);
}

TEST(EventLoopTest, CancelFromAnotherThreadWaitsForARunningTimer) {
  auto loop = eventloop::EventLoop::Create("test");
  ASSERT_TRUE(loop);
  std::atomic<bool> inTimer{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  const auto id = (*loop)->ScheduleAfter(0ms, [&] {
    inTimer = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  // Cancel must meet a callback that has already started; before that it would simply take the
  // timer off.
  ASSERT_TRUE(WaitUntil([&] { return inTimer.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  EXPECT_FALSE((*loop)->Cancel(id));  // no longer pending ...
  EXPECT_TRUE(finished);              // ... and returned only after the callback did
  releaser.join();
}

TEST(EventLoopTest, PostedWorkRunsInOrderOnTheLoopThread) {
  auto loop = eventloop::EventLoop::Create("test");
  ASSERT_TRUE(loop);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> onLoop{true};
  // Held until all five are queued, so that the one posted from the loop
  // comes after them.
  std::atomic<bool> queued{false};
  ASSERT_TRUE((*loop)->Post([&] {
    while (!queued) std::this_thread::yield();
  }));
  for (int i = 0; i < 5; ++i) {
    // The index is captured by value, since the loop variable has moved on by the time the work
    // runs.
    ASSERT_TRUE((*loop)->Post([&, i] {
      if (!(*loop)->InLoopThread()) onLoop = false;
      std::lock_guard lock(mu);
      order.push_back(i);
      // Posted from the loop: after everything posted before it.
      if (i == 0) {
        (void)(*loop)->Post([&] {
          // The outer callback still holds mu while it posts this one. Run in place, it would lock
          // the same non-recursive mutex twice, so Post has to queue it even on the loop thread.
          std::lock_guard l(mu);
          order.push_back(5);
        });
      }
    }));
  }
  queued = true;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 6;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(onLoop);
}

// Records where and when it is destroyed.
struct Tracked {
  std::atomic<bool>* handlerRunning;
  std::atomic<int>* destroyedOnLoop;  // 1: on the loop, after its handler returned
  eventloop::EventLoop* loop;
  // Leaves 0 for "not destroyed yet" and uses -1 for the wrong thread or a handler still running,
  // so a test can wait for non-zero and then tell success from failure.
  ~Tracked() { *destroyedOnLoop = (loop->InLoopThread() && !*handlerRunning) ? 1 : -1; }
};

TEST(EventLoopTest, AHandlerMayHandOverWhatOwnsItForDeletionAfterTheDispatch) {
  auto loop = eventloop::EventLoop::Create("test");
  ASSERT_TRUE(loop);
  Signal s;
  std::atomic<bool> handlerRunning{false};
  std::atomic<int> destroyed{0};
  // The owner of the registration, as a connection would be.
  auto owner = std::make_shared<Tracked>(&handlerRunning, &destroyed, loop->get());
  std::shared_ptr<Tracked> slot = owner;
  auto token = (*loop)->Add(s.fd, EPOLLIN, [&, raw = owner.get()](eventloop::EventLoop::Token self, uint32_t) {
    handlerRunning = true;
    s.Drain();
    (*loop)->Remove(self);
    (*loop)->DeferDelete(std::move(slot));
    // Still valid here: released only after this returns.
    EXPECT_EQ(raw->loop, loop->get());
    // Cleared as the very last step: a Tracked destroyed any earlier in the handler would report
    // -1.
    handlerRunning = false;
  });
  ASSERT_TRUE(token);
  // Leaves slot as the last reference, so the handler hands over sole ownership and the object's
  // end is up to the loop.
  owner.reset();
  s.Raise();
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load() != 0; }));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ((*loop)->Registrations(), 0u);

  // From another thread: released on the loop.
  std::atomic<bool> idle{false};
  std::atomic<int> destroyed2{0};
  (*loop)->DeferDelete(std::make_shared<Tracked>(&idle, &destroyed2, loop->get()));
  ASSERT_TRUE(WaitUntil([&] { return destroyed2.load() != 0; }));
  EXPECT_EQ(destroyed2, 1);
}

TEST(EventLoopTest, StopIsIdempotentAlsoFromItsOwnThreadAndDropsTimersAndPostedWork) {
  auto clock = std::make_shared<timer::ManualClock>();
  auto loop = eventloop::EventLoop::Create("test", clock);
  ASSERT_TRUE(loop);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<int> ran{0};
  (*loop)->ScheduleAfter(1s, [&] {
    ++ran;
    (*loop)->Stop();  // only asks the thread to end
    (*loop)->Stop();
  });
  (*loop)->ScheduleAfter(2s, [held = std::move(held)] {});
  // Reaches the first deadline exactly. The timer at 2s is still pending and must be dropped by
  // Stop, not run.
  clock->Advance(1s);
  EXPECT_EQ(ran, 1);
  (*loop)->Stop();  // joins
  (*loop)->Stop();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ((*loop)->PendingTimers(), 0u);
  // An id of 0 means nothing was scheduled.
  EXPECT_EQ((*loop)->ScheduleAfter(0s, [held = std::make_shared<int>(2)] {}), 0u);
  EXPECT_FALSE((*loop)->Post([] {}));
  clock->Advance(5s);  // a stopped loop is no longer told
  EXPECT_EQ(ran, 1);
}

TEST(EventLoopTest, PoolSpreadsWorkOverItsLoops) {
  auto pool = eventloop::LoopPool::Create(3, "pool");
  ASSERT_TRUE(pool);
  ASSERT_EQ((*pool)->Size(), 3u);
  // Never raised: the test looks only at where the registrations land, and six over three loops
  // must give two each.
  Signal s[6];
  for (auto& sig : s) {
    ASSERT_TRUE((*pool)->Pick().Add(sig.fd, EPOLLIN, [](eventloop::EventLoop::Token, uint32_t) {}));
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*pool)->Loop(i).Registrations(), 2u);
  // A size of 0 asks for the default number of loops.
  auto defaults = eventloop::LoopPool::Create(0);
  ASSERT_TRUE(defaults);
  // One per CPU this process may use (its affinity mask and CPU quota), not per CPU of the host.
  EXPECT_EQ((*defaults)->Size(), std::max<size_t>(1, common::ReadCpuLimits().Usable()));
  (*pool)->Stop();
}

}  // namespace
