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
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "process/process.h"

namespace process {

// One thread that serves the ends of many children (their pidfds), their
// console streams and timers through epoll, so that a running child costs no
// thread of its own. Callbacks run on that thread, one at a time, and must
// not block: a long operation is a chain of steps (a watched child, a timer,
// posted work). Thread-safe.
class Supervisor {
 public:
  using Id = uint64_t;

  // The process-wide supervisor, started on first use, stopped at exit.
  static const std::shared_ptr<Supervisor>& Shared();
  // A supervisor of its own (tests, tools).
  static std::shared_ptr<Supervisor> New();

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

  // Runs fn once after `delay` (on the supervisor thread) unless cancelled.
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

 private:
  struct Private {};

 public:
  explicit Supervisor(Private);

 private:
  struct Watch;

  void loop();
  void stop();
  void handle(Id id, uint32_t events);
  void endStream(const std::shared_ptr<Watch>& w, const std::string& reason);
  void wake();
  Id nextId() REQUIRES(mu_);
  Id addWatch(std::shared_ptr<Watch> w);

  std::once_flag stopOnce_;
  int epfd_ = -1;
  int wakefd_ = -1;

  mutable common::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  Id lastId_ GUARDED_BY(mu_) = 0;
  std::map<Id, std::shared_ptr<Watch>> watches_ GUARDED_BY(mu_);
  std::multimap<std::chrono::steady_clock::time_point, Id> timerOrder_ GUARDED_BY(mu_);
  std::map<Id, std::function<void()>> timers_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace process
