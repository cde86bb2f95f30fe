#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"
#include "eventloop/event_loop.h"
#include "process/process.h"
#include "timer/clock.h"

namespace process {

// One event loop that serves the ends of many children (their pidfds), their
// console streams and timers, so that a running child costs no thread of its
// own. Callbacks run on the loop's thread, one at a time, and must not block:
// a long operation is a chain of steps (a watched child, a timer, posted
// work). Thread-safe.
class Supervisor {
 public:
  using Id = uint64_t;

  // A supervisor on its own loop, whose timers follow `clock`.
  static common::Result<std::shared_ptr<Supervisor>> New(std::shared_ptr<timer::Clock> clock = timer::SteadyClock());

  // Stop. Not from one of its own callbacks (aborts): the owner keeps it
  // while they may run.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Reaps `child` when it ends and then calls onExit with its wait status, once.
  Id WatchExit(std::shared_ptr<Child> child, std::function<void(int status)> onExit);

  // Reads `fd` whenever it is readable, one read of at most bufferSize bytes,
  // and passes each chunk to onData; onData returning false ends the stream.
  // At the end the fd is closed and onEnd runs once with the reason: "EOF",
  // the read error's text, "<nil>" (onData ended it) or CloseStream's reason.
  Id WatchStream(UniqueFd fd, size_t bufferSize, std::function<bool(std::string_view)> onData,
                 std::function<void(const std::string& reason)> onEnd);
  // Ends a stream soon (what is readable is read first); no-op once ended.
  void CloseStream(Id stream, std::string reason);

  // Runs fn once after `delay` on the clock (on the supervisor thread) unless
  // cancelled; 0 once stopped.
  Id After(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  void Cancel(Id timer);

  // Runs fn soon on the supervisor thread, after what is already posted.
  // Returns false, and drops fn, once stopped.
  bool Post(std::function<void()> fn);

  // Ends the loop: watches, timers and posted work are dropped without their
  // callbacks (streams closed; watched children that lead a process group are
  // killed with their group and reaped). Idempotent.
  void Stop();

  // Live exit watches plus streams.
  size_t Watched() const;

  // The time its timers follow.
  const std::shared_ptr<timer::Clock>& GetClock() const { return loop_->GetClock(); }

 private:
  struct Private {};

 public:
  Supervisor(Private, std::unique_ptr<eventloop::EventLoop> loop);

 private:
  struct Watch;

  void handle(const std::shared_ptr<Watch>& w, eventloop::EventLoop::Token self);
  void endStream(const std::shared_ptr<Watch>& w, eventloop::EventLoop::Token self, const std::string& reason);
  void forget(Id id);
  Id addWatch(std::shared_ptr<Watch> w);

  const std::unique_ptr<eventloop::EventLoop> loop_;
  std::once_flag stopOnce_;

  mutable common::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  Id lastId_ GUARDED_BY(mu_) = 0;
  std::map<Id, std::shared_ptr<Watch>> watches_ GUARDED_BY(mu_);
};

}  // namespace process
