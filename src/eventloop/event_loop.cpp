#include "eventloop/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "common/cpu_limits.h"
#include "common/mutex.h"

namespace eventloop {
namespace {

// Events taken per wake-up. Each ready descriptor gets one handler call per
// wake-up, so this also bounds how long one round over the ready ones takes.
constexpr int kMaxEvents = 64;
// epoll data of the wake descriptor; registration tokens start at 1.
constexpr uint64_t kWakeToken = 0;

}  // namespace

common::Result<std::unique_ptr<EventLoop>> EventLoop::Create(std::string name) {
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
  ev.data.u64 = kWakeToken;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    const int e = errno;
    ::close(wake);
    ::close(ep);
    return common::Failf("epoll_ctl: {}", std::strerror(e));
  }
  auto loop = std::make_unique<EventLoop>(Private{}, ep, wake, std::move(name));
  try {
    common::MutexLock lock(loop->stopMutex_);
    loop->thread_ = std::thread([l = loop.get()] { l->run(); });
  } catch (const std::system_error& e) {
    return common::Failf("can't start event loop {}: {}", loop->name_, e.what());
  }
  return loop;
}

EventLoop::EventLoop(Private, int epollFd, int wakeFd, std::string name)
    : epollFd_(epollFd), wakeFd_(wakeFd), name_(std::move(name)) {}

EventLoop::~EventLoop() {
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
    common::MutexLock lock(tasksMutex_);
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

common::Result<EventLoop::Token> EventLoop::Add(int fd, uint32_t events, Handler handler) {
  common::Result<Token> result = common::Fail("event loop stopped");
  auto reg = std::make_shared<Registration>(Registration{fd, std::move(handler)});
  runInLoop([&] {
    if (!running_) return;  // a stopped loop would never serve it
    const Token token = nextToken_++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      result = common::Failf("epoll_ctl add: {}", std::strerror(errno));
      return;
    }
    registrations_.emplace(token, std::move(reg));
    count_.fetch_add(1, std::memory_order_relaxed);
    result = token;
  });
  return result;
}

void EventLoop::Remove(Token token) {
  std::shared_ptr<Registration> gone;
  const bool fromLoop = InLoopThread();
  runInLoop([&] {
    auto it = registrations_.find(token);
    if (it == registrations_.end()) return;
    (void)::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
    if (fromLoop) {
      // Possibly from the handler itself: it is freed after its batch.
      removed_.push_back(std::move(it->second));
    } else {
      gone = std::move(it->second);
    }
    registrations_.erase(it);
    count_.fetch_sub(1, std::memory_order_release);
  });
  // `gone` (and what its handler holds) is freed here, on the caller's thread.
}

size_t EventLoop::Registrations() const { return count_.load(std::memory_order_acquire); }

void EventLoop::Stop() {
  common::MutexLock lock(stopMutex_);
  if (!thread_.joinable()) return;
  quit_.store(true);
  wake();
  thread_.join();
  // Registrations left by their owners end with the loop. Their handlers may
  // hold the last share of what they serve; that is freed here, outside any lock.
  std::unordered_map<Token, std::shared_ptr<Registration>> left;
  {
    common::MutexLock l(tasksMutex_);
    std::swap(left, registrations_);
    count_.store(0, std::memory_order_relaxed);
  }
}

void EventLoop::runTasks() {
  std::vector<std::function<void()>> tasks;
  {
    common::MutexLock lock(tasksMutex_);
    std::swap(tasks, tasks_);
  }
  for (auto& t : tasks) t();
}

void EventLoop::run() {
  threadId_.store(std::this_thread::get_id());
  (void)::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  std::array<epoll_event, kMaxEvents> events{};
  for (;;) {
    const int n = ::epoll_wait(epollFd_, events.data(), kMaxEvents, -1);
    if (n < 0 && errno != EINTR) break;
    bool wakeUp = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t token = events[static_cast<size_t>(i)].data.u64;
      if (token == kWakeToken) {
        wakeUp = true;
        continue;
      }
      // Looked up per event: an earlier handler of this batch may have removed it.
      auto it = registrations_.find(token);
      if (it == registrations_.end()) continue;
      Registration& r = *it->second;
      r.handler(token, events[static_cast<size_t>(i)].events);
    }
    removed_.clear();
    if (wakeUp) {
      uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
      runTasks();
      removed_.clear();
    }
    if (quit_.load()) break;
  }
  // From here on callers run their tasks themselves, under tasksMutex_; the
  // ones queued before that run here, under the same lock, so that no caller
  // waits forever and no two threads touch the registrations at once.
  {
    common::MutexLock lock(tasksMutex_);
    running_ = false;
    for (auto& t : tasks_) t();
    tasks_.clear();
    removed_.clear();
  }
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
