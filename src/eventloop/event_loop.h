#pragma once

// A small set of event-loop threads that serve many descriptors each: one
// epoll loop per thread. Per-output work registers a descriptor with one loop
// instead of owning a thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace eventloop {

// One thread running an epoll loop (level-triggered). Each registration's
// handler runs on that thread only, once per ready descriptor per wake-up, so a
// handler that bounds its own work per call bounds what it delays the others by.
class EventLoop {
  struct Private {};

 public:
  using Token = uint64_t;
  // Called with its own registration and the epoll event bits of its descriptor.
  using Handler = std::function<void(Token self, uint32_t events)>;

  EventLoop(Private, int epollFd, int wakeFd, std::string name);
  ~EventLoop();  // Stop, then frees the registrations
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Opens the epoll and wake descriptors and starts the thread.
  static common::Result<std::unique_ptr<EventLoop>> Create(std::string name);

  // Watches `fd` for `events` (EPOLLIN ...) and calls `handler` on the loop
  // thread while it is ready. The caller keeps `fd` open until Remove has
  // returned. Any thread.
  common::Result<Token> Add(int fd, uint32_t events, Handler handler);

  // Ends a registration. When it returns, the handler is not running (unless
  // this is called from that very handler) and will not run again, and the
  // descriptor may be closed. Unknown or removed tokens are ignored. Any thread,
  // also the loop's own; on a stopped loop it only forgets the registration.
  void Remove(Token token);

  // Ends the thread and joins it. Registrations still present are dropped
  // afterwards, on the caller's thread. Idempotent; not from the loop thread.
  void Stop();

  // Registrations present now. Seeing a removal counted here also means its
  // descriptor has left the epoll set.
  size_t Registrations() const;

  bool InLoopThread() const { return std::this_thread::get_id() == threadId_.load(); }

 private:
  struct Registration {
    int fd;
    Handler handler;
  };

  void run();
  void runTasks();
  void wake() const;
  // Runs `task` on the loop thread and waits for it; runs it here when called
  // on the loop thread or when the loop no longer runs.
  void runInLoop(const std::function<void()>& task);

  const int epollFd_;
  const int wakeFd_;
  const std::string name_;

  common::Mutex tasksMutex_;
  std::vector<std::function<void()>> tasks_ GUARDED_BY(tasksMutex_);
  // False once the loop runs no more tasks. Written by the loop thread under
  // tasksMutex_; read by it freely and by others under tasksMutex_.
  bool running_ = true;
  std::atomic<bool> quit_{false};

  // Touched on the loop thread, or by any thread once the loop has stopped
  // (then under tasksMutex_ through runInLoop).
  std::unordered_map<Token, std::shared_ptr<Registration>> registrations_;
  // Registrations removed while their batch of events is being dispatched:
  // kept alive until the batch ends, since one of them may be running.
  std::vector<std::shared_ptr<Registration>> removed_;
  Token nextToken_ = 1;
  std::atomic<size_t> count_{0};

  common::Mutex stopMutex_;
  std::thread thread_ GUARDED_BY(stopMutex_);
  std::atomic<std::thread::id> threadId_;
};

// A fixed set of event loops. Work is assigned to the loop with the fewest
// registrations at the time it is added.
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
