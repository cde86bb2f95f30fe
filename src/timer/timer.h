#pragma once

// Many timers on one owned thread, and the clocks that drive them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"

namespace timer {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Timers;

// A monotonic clock. The real one follows the steady clock; a manual one moves
// only when a test advances it and then fires the timers that fell due.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // True when time passes by itself (the timer thread sleeps until the next
  // deadline); false when it passes only by Advance (the thread sleeps until woken).
  virtual bool Real() const = 0;
  // A timer service driven by this clock; a manual clock wakes it on Advance.
  virtual void Attach(Timers*) {}
  virtual void Detach(Timers*) {}
};

// The process's steady clock.
std::shared_ptr<Clock> SteadyClock();

// A clock for tests: starts at an arbitrary fixed time and moves only by Advance.
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override;
  bool Real() const override { return false; }
  void Attach(Timers* t) override;
  void Detach(Timers* t) override;
  // Moves the time forward and returns once every attached service has run all
  // timers due by the new time (also those they scheduled due by it). Must not
  // be called from a timer callback.
  void Advance(Duration d);

 private:
  common::Mutex advanceMu_;  // held while attached services are told; Attach/Detach wait for it
  mutable common::Mutex mu_;
  TimePoint now_ GUARDED_BY(mu_) = TimePoint{} + std::chrono::hours(1000);
  std::vector<Timers*> attached_ GUARDED_BY(mu_);
};

// One thread running many one-shot timers in deadline order (ties in the order
// they were scheduled). Callbacks run one at a time on that thread, so they
// must not block: blocking work goes to a WorkerPool. Thread-safe.
class Timers {
 public:
  using Id = uint64_t;  // 0 is never a timer

  explicit Timers(std::shared_ptr<Clock> clock);
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;
  // Stops and joins the thread. Not from a callback: the owner keeps a share
  // while callbacks may run (a callback dropping the last one aborts).
  ~Timers();

  TimePoint Now() const { return clock_->Now(); }
  const std::shared_ptr<Clock>& GetClock() const { return clock_; }

  // Runs `fn` once, on the timer thread, at `deadline` or soon after. Returns 0
  // (and drops `fn`) after Stop.
  Id ScheduleAt(TimePoint deadline, std::function<void()> fn);
  Id ScheduleAfter(Duration delay, std::function<void()> fn) { return ScheduleAt(Now() + delay, std::move(fn)); }

  // Drops a pending timer; returns whether it was pending. When its callback is
  // running on the timer thread and the caller is another thread, waits until
  // the callback has returned, so that afterwards it neither runs nor will run.
  // Called from a callback, never waits. Unknown or fired ids: false.
  bool Cancel(Id id);

  // Stops once: drops pending timers and joins the thread. Idempotent; a call
  // from a callback only asks the thread to end (the destructor joins it).
  void Stop();

  // Number of pending timers.
  size_t Pending() const;

 private:
  friend class ManualClock;
  struct Key {
    TimePoint deadline;
    Id id;
    auto operator<=>(const Key&) const = default;
  };

  void loop();
  // ManualClock: the time moved; returns once the thread has run what fell due.
  void advanced();
  bool onTimerThread() const { return std::this_thread::get_id() == threadId_; }

  const std::shared_ptr<Clock> clock_;
  mutable common::Mutex mu_;
  common::CondVar cv_;      // wakes the timer thread
  common::CondVar idleCv_;  // wakes Cancel and Advance waiters
  std::map<Key, std::function<void()>> queue_ GUARDED_BY(mu_);
  std::unordered_map<Id, TimePoint> deadlines_ GUARDED_BY(mu_);  // pending ids
  Id nextId_ GUARDED_BY(mu_) = 1;
  Id running_ GUARDED_BY(mu_) = 0;      // the callback on the thread now
  uint64_t advances_ GUARDED_BY(mu_) = 0;  // manual clock moves seen
  uint64_t settled_ GUARDED_BY(mu_) = 0;   // moves fully served
  bool stopping_ GUARDED_BY(mu_) = false;
  common::Mutex joinMu_;                 // serialises the join in Stop
  std::thread thread_;
  std::thread::id threadId_;
};

// A timer service on the steady clock shared by the whole process, created on
// first use and stopped at exit.
std::shared_ptr<Timers> SharedTimers();

}  // namespace timer
