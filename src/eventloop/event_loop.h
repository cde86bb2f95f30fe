#pragma once

// Event-loop threads that serve many descriptors, timers and posted work each:
// one epoll loop per thread. Per-output work registers with a loop instead of
// owning a thread.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "timer/clock.h"

namespace eventloop {

namespace detail {

// A file registration as the loop dispatches it: its own pointer is the epoll
// data, so an event costs one virtual call and no lookup.
struct Registration {
  virtual ~Registration() = default;
  virtual void Dispatch(uint32_t events) = 0;
  uint64_t token = 0;
  int fd = -1;
  bool live = true;  // loop thread only
};

template <class F>
struct FnRegistration final : Registration {
  explicit FnRegistration(F f) : fn(std::move(f)) {}
  void Dispatch(uint32_t events) override { fn(token, events); }
  F fn;
};

}  // namespace detail

// One thread running an epoll loop that owns three kinds of work: file events,
// one-shot timers on an injected clock (their next deadline is the poll
// timeout) and posted work. Everything registered runs on that thread only,
// one thing at a time, so nothing may block. A registration's handler runs
// once per ready descriptor per wake-up (level-triggered unless EPOLLET is
// asked for), so a handler that bounds its own work per call bounds what it
// delays the others by.
class EventLoop final : private timer::ClockListener {
  struct Private {};

 public:
  using Token = uint64_t;    // a file registration; 0 is never one
  using TimerId = uint64_t;  // 0 is never a timer

  EventLoop(Private, int epollFd, int wakeFd, std::string name, std::shared_ptr<timer::Clock> clock);
  // Stop, then frees what is still registered. Never from the loop's own
  // thread (aborts): its owner keeps it while its callbacks may run.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Opens the epoll and wake descriptors and starts the thread; timers follow `clock`.
  static common::Result<std::unique_ptr<EventLoop>> Create(
      std::string name, std::shared_ptr<timer::Clock> clock = timer::SteadyClock());

  // Watches `fd` for `events` (EPOLLIN, EPOLLET ...) and calls
  // `handler(Token self, uint32_t events)` on the loop thread while it is
  // ready. The loop owns the handler until Remove. The caller keeps `fd` open
  // until Remove has returned. Any thread.
  template <class F>
    requires std::invocable<std::decay_t<F>&, Token, uint32_t>
  common::Result<Token> Add(int fd, uint32_t events, F&& handler) {
    return add(fd, events, std::make_unique<detail::FnRegistration<std::decay_t<F>>>(std::forward<F>(handler)));
  }

  // Changes the event bits a registration waits for. Any thread.
  common::Result<void> Modify(Token token, uint32_t events);

  // Ends a registration. When it returns, the handler is not running (unless
  // this is called from that very handler) and will not run again, and the
  // descriptor may be closed. From the loop thread the handler is freed after
  // the current dispatch, from another thread on the caller's. Unknown or
  // removed tokens are ignored. On a stopped loop it only forgets the registration.
  void Remove(Token token);

  timer::TimePoint Now() const { return clock_->Now(); }
  const std::shared_ptr<timer::Clock>& GetClock() const { return clock_; }

  // Runs `fn` once on the loop thread at `deadline` or soon after; timers due
  // together run in deadline order, ties in the order they were scheduled.
  // Returns 0 (and drops `fn`) once stopped. Any thread.
  TimerId ScheduleAt(timer::TimePoint deadline, std::function<void()> fn);
  TimerId ScheduleAfter(timer::Duration delay, std::function<void()> fn) {
    return ScheduleAt(Now() + delay, std::move(fn));
  }
  // Drops a pending timer; returns whether it was pending. When its callback
  // is running and the caller is another thread, waits until it has returned,
  // so that afterwards it neither runs nor will run. Unknown or fired ids: false.
  bool Cancel(TimerId id);
  size_t PendingTimers() const;

  // Runs `fn` soon on the loop thread, after what is already posted. Returns
  // false (and drops `fn` here) once stopped. Any thread.
  bool Post(std::function<void()> fn);

  // Releases `object` on the loop thread after the current dispatch, so that
  // a handler may hand over what owns it. Any thread; once stopped, here.
  void DeferDelete(std::shared_ptr<void> object);

  // Ends the thread and joins it; file registrations, timers and posted work
  // still present are then dropped without running, on the caller's thread.
  // Idempotent. From the loop thread it only asks the thread to end.
  void Stop();

  // File registrations present now. Seeing a removal counted here also means
  // its descriptor has left the epoll set.
  size_t Registrations() const;

  bool InLoopThread() const { return std::this_thread::get_id() == threadId_.load(std::memory_order_relaxed); }

 private:
  using TimePoint = timer::TimePoint;
  struct TimerKey {
    TimePoint deadline;
    TimerId id;
    auto operator<=>(const TimerKey&) const = default;
  };
  static constexpr int64_t kNoDeadline = INT64_MAX;

  common::Result<Token> add(int fd, uint32_t events, std::unique_ptr<detail::Registration> reg);
  void run();
  // Runs the queued tasks and posted work; returns the clock moves seen before.
  uint64_t runTasks();
  void runTimers();
  void flushDeferred();
  void publishFirstDeadline() REQUIRES(mu_);
  void wake() const;
  // Runs `task` on the loop thread and waits for it; runs it here when called
  // on the loop thread or when the loop no longer runs.
  void runInLoop(const std::function<void()>& task);

  // timer::ClockListener
  void ClockAdvanced() override;

  const int epollFd_;
  const int wakeFd_;
  const std::string name_;
  const std::shared_ptr<timer::Clock> clock_;

  mutable common::Mutex mu_;
  common::CondVar idleCv_;  // a timer ended, the clock settled, or the loop stopped
  // runInLoop's, run even at the end.
  std::vector<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
  std::map<TimerKey, std::function<void()>> timers_ GUARDED_BY(mu_);
  std::unordered_map<TimerId, TimePoint> timerDeadlines_ GUARDED_BY(mu_);  // pending ids
  TimerId nextTimer_ GUARDED_BY(mu_) = 1;
  TimerId runningTimer_ GUARDED_BY(mu_) = 0;
  uint64_t advances_ GUARDED_BY(mu_) = 0;  // manual clock moves seen
  uint64_t settled_ GUARDED_BY(mu_) = 0;   // moves fully served
  // False once the loop runs no more tasks. Written by the loop thread under
  // mu_; read by it freely and by others under mu_.
  bool running_ = true;
  std::atomic<bool> quit_{false};
  // The first timer's deadline (steady ticks), kNoDeadline when none: read by
  // the loop on every wake-up without the lock.
  std::atomic<int64_t> firstDeadline_{kNoDeadline};

  // Touched on the loop thread, or by any thread once the loop has stopped
  // (then under mu_ through runInLoop).
  std::unordered_map<Token, std::unique_ptr<detail::Registration>> registrations_;
  Token nextToken_ = 1;
  std::atomic<size_t> count_{0};
  // Released after the current dispatch; loop thread only.
  std::vector<std::shared_ptr<void>> deferred_;

  common::Mutex stopMutex_;
  std::thread thread_ GUARDED_BY(stopMutex_);
  std::atomic<std::thread::id> threadId_;
};

// A fixed set of event loops. Work is assigned to the loop with the fewest
// file registrations at the time it is added.
class LoopPool {
  struct Private {};

 public:
  LoopPool(Private, std::vector<std::unique_ptr<EventLoop>> loops);
  ~LoopPool();  // Stop

  // `threads` loops; 0 means one per CPU this process may use (its affinity
  // mask, capped by its cgroup's CPU quota).
  static common::Result<std::shared_ptr<LoopPool>> Create(size_t threads, const std::string& name = "loop");

  // The least-loaded loop. Valid as long as the pool.
  EventLoop& Pick();

  // Stops and joins every loop. Idempotent. Run it after everything that
  // registered with the loops has removed itself.
  void Stop();

  size_t Size() const { return loops_.size(); }
  EventLoop& Loop(size_t i) { return *loops_[i]; }

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  common::Mutex pickMutex_;
};

}  // namespace eventloop
