#include "eventloop/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/cpu_limits.h"
#include "common/mutex.h"

namespace eventloop {
namespace {

// Events taken per wake-up. Each ready descriptor gets one handler call per
// wake-up, so this also bounds how long one round over the ready ones takes.
constexpr int kMaxEvents = 64;

int64_t Ticks(timer::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

common::Result<std::unique_ptr<EventLoop>> EventLoop::Create(std::string name, std::shared_ptr<timer::Clock> clock) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return common::Failf("epoll_create1: {}", std::strerror(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(ep);
    return common::Failf("eventfd: {}", std::strerror(e));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake descriptor; registrations are never null
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    const int e = errno;
    ::close(wake);
    ::close(ep);
    return common::Failf("epoll_ctl: {}", std::strerror(e));
  }
  auto loop = std::make_unique<EventLoop>(Private{}, ep, wake, std::move(name), std::move(clock));
  loop->clock_->Attach(loop.get());
  try {
    common::MutexLock lock(loop->stopMutex_);
    loop->thread_ = std::thread([l = loop.get()] { l->run(); });
  } catch (const std::system_error& e) {
    loop->clock_->Detach(loop.get());
    common::MutexLock lock(loop->mu_);
    loop->running_ = false;
    return common::Failf("can't start event loop {}: {}", loop->name_, e.what());
  }
  return loop;
}

EventLoop::EventLoop(Private, int epollFd, int wakeFd, std::string name, std::shared_ptr<timer::Clock> clock)
    : epollFd_(epollFd), wakeFd_(wakeFd), name_(std::move(name)), clock_(std::move(clock)) {}

EventLoop::~EventLoop() {
  // The thread is joined here, so the loop cannot end on it: its owner keeps
  // it for as long as its callbacks may run.
  if (InLoopThread()) {
    std::fprintf(stderr, "event loop %s destroyed by one of its own callbacks\n", name_.c_str());
    std::abort();
  }
  Stop();
  ::close(wakeFd_);
  ::close(epollFd_);
}

void EventLoop::wake() const {
  const uint64_t one = 1;
  // A full counter already means a pending wake-up.
  (void)!::write(wakeFd_, &one, sizeof one);
}

void EventLoop::runInLoop(const std::function<void()>& task) {
  if (InLoopThread()) {
    task();
    return;
  }
  struct Done {
    common::Mutex mu;
    common::CondVar cv;
    bool done GUARDED_BY(mu) = false;
  } finished;
  {
    common::MutexLock lock(mu_);
    if (!running_) {
      // The thread is gone (or going): nothing else touches the registrations.
      task();
      return;
    }
    tasks_.push_back([&] {
      task();
      common::MutexLock l(finished.mu);
      finished.done = true;
      finished.cv.NotifyOne();
    });
  }
  wake();
  common::MutexLock l(finished.mu);
  finished.cv.Wait(finished.mu, [&]() REQUIRES(finished.mu) { return finished.done; });
}

common::Result<EventLoop::Token> EventLoop::add(int fd, uint32_t events, std::unique_ptr<detail::Registration> reg) {
  common::Result<Token> result = common::Fail("event loop stopped");
  runInLoop([&] {
    if (!running_) return;  // a stopped loop would never serve it
    const Token token = nextToken_++;
    reg->token = token;
    reg->fd = fd;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = reg.get();
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      result = common::Failf("epoll_ctl add: {}", std::strerror(errno));
      return;
    }
    registrations_.emplace(token, std::move(reg));
    count_.fetch_add(1, std::memory_order_relaxed);
    result = token;
  });
  // A refused handler (and what it holds) is freed here, on the caller's thread.
  return result;
}

common::Result<void> EventLoop::Modify(Token token, uint32_t events) {
  common::Result<void> result = common::Fail("unknown registration");
  runInLoop([&] {
    auto it = registrations_.find(token);
    if (it == registrations_.end()) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = it->second.get();
    if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, it->second->fd, &ev) != 0) {
      result = common::Failf("epoll_ctl mod: {}", std::strerror(errno));
      return;
    }
    result = {};
  });
  return result;
}

void EventLoop::Remove(Token token) {
  std::unique_ptr<detail::Registration> gone;
  const bool fromLoop = InLoopThread();
  runInLoop([&] {
    auto it = registrations_.find(token);
    if (it == registrations_.end()) return;
    (void)::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
    // Events of this batch already taken for it are skipped from now on.
    it->second->live = false;
    gone = std::move(it->second);
    registrations_.erase(it);
    count_.fetch_sub(1, std::memory_order_release);
  });
  // Possibly from the handler itself: then it is freed after the dispatch.
  if (fromLoop && gone) deferred_.push_back(std::shared_ptr<void>(std::move(gone)));
  // Otherwise `gone` (and what its handler holds) is freed here, on the caller's thread.
}

size_t EventLoop::Registrations() const { return count_.load(std::memory_order_acquire); }

void EventLoop::publishFirstDeadline() {
  firstDeadline_.store(timers_.empty() ? kNoDeadline : Ticks(timers_.begin()->first.deadline),
                       std::memory_order_release);
}

EventLoop::TimerId EventLoop::ScheduleAt(TimePoint deadline, std::function<void()> fn) {
  common::UniqueLock lock(mu_);
  if (!running_ || quit_.load()) {
    lock.Unlock();  // fn's captures may own anything, also a share of this loop's owner
    return 0;
  }
  const TimerId id = nextTimer_++;
  const bool first = timers_.empty() || TimerKey{deadline, id} < timers_.begin()->first;
  timers_.emplace(TimerKey{deadline, id}, std::move(fn));
  timerDeadlines_.emplace(id, deadline);
  if (first) publishFirstDeadline();
  lock.Unlock();
  // The loop's poll timeout came from the old first deadline.
  if (first && !InLoopThread()) wake();
  return id;
}

bool EventLoop::Cancel(TimerId id) {
  common::UniqueLock lock(mu_);
  if (auto it = timerDeadlines_.find(id); it != timerDeadlines_.end()) {
    auto node = timers_.extract(TimerKey{it->second, id});
    timerDeadlines_.erase(it);
    publishFirstDeadline();
    lock.Unlock();  // the callback's captures are released outside the lock
    return true;
  }
  if (id != 0 && runningTimer_ == id && !InLoopThread()) {
    idleCv_.Wait(mu_, [&]() REQUIRES(mu_) { return runningTimer_ != id; });
  }
  return false;
}

size_t EventLoop::PendingTimers() const {
  common::MutexLock lock(mu_);
  return timers_.size();
}

bool EventLoop::Post(std::function<void()> fn) {
  {
    common::UniqueLock lock(mu_);
    if (!running_ || quit_.load()) {
      lock.Unlock();
      return false;
    }
    posted_.push_back(std::move(fn));
  }
  wake();
  return true;
}

void EventLoop::DeferDelete(std::shared_ptr<void> object) {
  if (InLoopThread()) {
    deferred_.push_back(std::move(object));
    return;
  }
  // Released with the task, on the loop; or here when the loop has stopped.
  (void)Post([o = std::move(object)] {});
}

void EventLoop::ClockAdvanced() {
  common::MutexLock lock(mu_);
  if (!running_) return;
  const uint64_t target = ++advances_;
  wake();
  if (InLoopThread()) return;
  idleCv_.Wait(mu_, [&]() REQUIRES(mu_) { return settled_ >= target || !running_; });
}

void EventLoop::Stop() {
  if (InLoopThread()) {
    quit_.store(true);
    wake();
    return;
  }
  common::MutexLock lock(stopMutex_);
  if (!thread_.joinable()) return;
  quit_.store(true);
  wake();
  thread_.join();
  clock_->Detach(this);
  // What is left ends with the loop. Handlers may hold the last share of what
  // they serve; that is freed here, outside any lock.
  std::unordered_map<Token, std::unique_ptr<detail::Registration>> registrations;
  std::map<TimerKey, std::function<void()>> timers;
  std::vector<std::function<void()>> posted;
  std::vector<std::shared_ptr<void>> deferred;
  {
    common::MutexLock l(mu_);
    std::swap(registrations, registrations_);
    std::swap(timers, timers_);
    timerDeadlines_.clear();
    std::swap(posted, posted_);
    std::swap(deferred, deferred_);
    publishFirstDeadline();
    count_.store(0, std::memory_order_relaxed);
  }
}

void EventLoop::flushDeferred() {
  // Destructors run here may defer more.
  while (!deferred_.empty()) {
    auto batch = std::move(deferred_);
    deferred_.clear();
    batch.clear();
  }
}

uint64_t EventLoop::runTasks() {
  std::vector<std::function<void()>> tasks;
  std::vector<std::function<void()>> posted;
  uint64_t seen;
  {
    common::MutexLock lock(mu_);
    std::swap(tasks, tasks_);
    std::swap(posted, posted_);
    seen = advances_;
  }
  for (auto& t : tasks) t();
  tasks.clear();
  for (size_t i = 0; i < posted.size(); ++i) {
    if (quit_.load(std::memory_order_relaxed)) {
      // Left for Stop to drop, with the rest, on its caller's thread.
      common::MutexLock lock(mu_);
      posted_.insert(posted_.begin(), std::make_move_iterator(posted.begin() + static_cast<ptrdiff_t>(i)),
                     std::make_move_iterator(posted.end()));
      break;
    }
    posted[i]();
    posted[i] = nullptr;
    flushDeferred();
  }
  return seen;
}

void EventLoop::runTimers() {
  common::UniqueLock lock(mu_);
  while (!timers_.empty() && !quit_.load(std::memory_order_relaxed)) {
    if (timers_.begin()->first.deadline > clock_->Now()) break;
    auto node = timers_.extract(timers_.begin());
    timerDeadlines_.erase(node.key().id);
    publishFirstDeadline();
    runningTimer_ = node.key().id;
    lock.Unlock();
    try {
      node.mapped()();
    } catch (...) {
      // A callback must not end the thread that serves every other one.
    }
    node = {};  // captures released before the lock is taken again
    flushDeferred();
    lock.Lock();
    runningTimer_ = 0;
    idleCv_.NotifyAll();
  }
}

void EventLoop::run() {
  threadId_.store(std::this_thread::get_id());
  (void)::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  const bool realClock = clock_->Real();
  std::array<epoll_event, kMaxEvents> events{};
  for (;;) {
    int timeoutMs = -1;
    if (const int64_t first = firstDeadline_.load(std::memory_order_acquire); first != kNoDeadline) {
      const int64_t left = first - Ticks(clock_->Now());
      if (left <= 0) {
        timeoutMs = 0;
      } else if (realClock) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timer::Duration(left)).count();
        timeoutMs = static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
      }
      // A manual clock moves only by Advance, which wakes the loop.
    }
    const int n = ::epoll_wait(epollFd_, events.data(), kMaxEvents, timeoutMs);
    if (n < 0 && errno != EINTR) break;
    bool wakeUp = false;
    for (int i = 0; i < n; ++i) {
      auto* r = static_cast<detail::Registration*>(events[static_cast<size_t>(i)].data.ptr);
      if (r == nullptr) {
        wakeUp = true;
        continue;
      }
      // An earlier handler of this batch may have removed it; it is still
      // allocated (deferred) until the batch ends.
      if (r->live) r->Dispatch(events[static_cast<size_t>(i)].events);
    }
    flushDeferred();
    uint64_t seen = 0;
    if (wakeUp) {
      uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
      seen = runTasks();
    }
    if (firstDeadline_.load(std::memory_order_acquire) != kNoDeadline) runTimers();
    if (quit_.load()) break;
    if (wakeUp) {
      common::MutexLock lock(mu_);
      if (seen > settled_) {
        settled_ = seen;
        idleCv_.NotifyAll();
      }
    }
  }
  // From here on callers run their tasks themselves, under mu_; the ones
  // queued before that run here, under the same lock, so that no caller waits
  // forever and no two threads touch the registrations at once.
  {
    common::MutexLock lock(mu_);
    running_ = false;
    for (auto& t : tasks_) t();
    tasks_.clear();
    idleCv_.NotifyAll();
  }
  flushDeferred();
  threadId_.store(std::thread::id());
}

LoopPool::LoopPool(Private, std::vector<std::unique_ptr<EventLoop>> loops) : loops_(std::move(loops)) {}

LoopPool::~LoopPool() { Stop(); }

common::Result<std::shared_ptr<LoopPool>> LoopPool::Create(size_t threads, const std::string& name) {
  if (threads == 0) threads = common::ReadCpuLimits().Usable();
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (size_t i = 0; i < threads; ++i) {
    auto loop = EventLoop::Create(fmt::format("{}-{}", name, i));
    if (!loop) return std::unexpected(loop.error());  // the ones made so far stop with `loops`
    loops.push_back(std::move(*loop));
  }
  return std::make_shared<LoopPool>(Private{}, std::move(loops));
}

EventLoop& LoopPool::Pick() {
  common::MutexLock lock(pickMutex_);
  EventLoop* best = loops_.front().get();
  for (auto& l : loops_) {
    if (l->Registrations() < best->Registrations()) best = l.get();
  }
  return *best;
}

void LoopPool::Stop() {
  for (auto& l : loops_) l->Stop();
}

}  // namespace eventloop
