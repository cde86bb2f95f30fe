#pragma once

// Many timers on one owned event loop, and the clocks that drive them.

#include <functional>
#include <memory>

#include "eventloop/event_loop.h"
#include "timer/clock.h"

namespace timer {

// An event loop used for timers only: one-shot timers in deadline order (ties
// in the order they were scheduled). Callbacks run one at a time on the loop's
// thread, so they must not block: blocking work goes to a WorkerPool. Thread-safe.
class Timers {
 public:
  using Id = eventloop::EventLoop::TimerId;  // 0 is never a timer

  // Starts the loop (the process aborts when it cannot: no descriptors or
  // threads left at all).
  explicit Timers(std::shared_ptr<Clock> clock);
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;
  // Stops and joins the thread. Not from a callback: the owner keeps a share
  // while callbacks may run (a callback dropping the last one aborts).
  ~Timers() = default;

  TimePoint Now() const { return loop_->Now(); }
  const std::shared_ptr<Clock>& GetClock() const { return loop_->GetClock(); }

  // Runs `fn` once, on the timer thread, at `deadline` or soon after. Returns 0
  // (and drops `fn`) after Stop.
  Id ScheduleAt(TimePoint deadline, std::function<void()> fn) { return loop_->ScheduleAt(deadline, std::move(fn)); }
  Id ScheduleAfter(Duration delay, std::function<void()> fn) { return loop_->ScheduleAfter(delay, std::move(fn)); }

  // Drops a pending timer; returns whether it was pending. When its callback is
  // running on the timer thread and the caller is another thread, waits until
  // the callback has returned, so that afterwards it neither runs nor will run.
  // Called from a callback, never waits. Unknown or fired ids: false.
  bool Cancel(Id id) { return loop_->Cancel(id); }

  // Stops once: drops pending timers and joins the thread. Idempotent; a call
  // from a callback only asks the thread to end (the destructor joins it).
  void Stop() { loop_->Stop(); }

  // Number of pending timers.
  size_t Pending() const { return loop_->PendingTimers(); }

  // The loop the timers run on.
  eventloop::EventLoop& Loop() { return *loop_; }

 private:
  std::unique_ptr<eventloop::EventLoop> loop_;
};

}  // namespace timer
