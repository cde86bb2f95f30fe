#include "process/supervisor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace process {

struct Supervisor::Watch {
  enum class Kind { Exit, Stream } kind;
  int fd = -1;  // the pidfd (owned by child) or the stream (owned by stream)
  std::shared_ptr<Child> child;
  std::function<void(int)> onExit;
  UniqueFd stream;
  std::vector<char> buffer;
  std::function<bool(std::string_view)> onData;
  std::function<void(const std::string&)> onEnd;
  bool ended = false;  // touched by the loop thread only
};

namespace {

constexpr Supervisor::Id kWakeId = 0;

}  // namespace

const std::shared_ptr<Supervisor>& Supervisor::Shared() {
  // Stopped (and joined) at exit from the exiting thread. Tasks may still
  // hold shares; without this the last of them could be dropped on the
  // supervisor's own thread, which cannot join itself.
  struct Holder {
    std::shared_ptr<Supervisor> supervisor = New();
    ~Holder() { supervisor->Stop(); }
  };
  static const Holder holder;
  return holder.supervisor;
}

std::shared_ptr<Supervisor> Supervisor::New() { return std::make_shared<Supervisor>(Private{}); }

Supervisor::Supervisor(Private) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  thread_ = std::thread([this] { loop(); });
}

Supervisor::~Supervisor() {
  Stop();
  ::close(wakefd_);
  ::close(epfd_);
}

Supervisor::Id Supervisor::nextId() { return ++lastId_; }

// A watch added after Stop gets an id but is never served.
Supervisor::Id Supervisor::addWatch(std::shared_ptr<Watch> w) {
  common::MutexLock lock(mu_);
  const Id id = nextId();
  if (stopping_) return id;
  const int fd = w->fd;
  watches_.emplace(id, std::move(w));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void Supervisor::wake() {
  const uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
}

Supervisor::Id Supervisor::WatchExit(std::shared_ptr<Child> child, std::function<void(int)> onExit) {
  auto w = std::make_shared<Watch>();
  w->kind = Watch::Kind::Exit;
  w->fd = child->PidFd();
  w->child = std::move(child);
  w->onExit = std::move(onExit);
  return addWatch(std::move(w));
}

Supervisor::Id Supervisor::WatchStream(UniqueFd fd, size_t bufferSize, std::function<bool(std::string_view)> onData,
                                       std::function<void(const std::string&)> onEnd) {
  // Reads must never block the loop.
  fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  auto w = std::make_shared<Watch>();
  w->kind = Watch::Kind::Stream;
  w->fd = fd.Get();
  w->stream = std::move(fd);
  w->buffer.resize(bufferSize);
  w->onData = std::move(onData);
  w->onEnd = std::move(onEnd);
  return addWatch(std::move(w));
}

void Supervisor::CloseStream(Id stream, std::string reason) {
  {
    common::MutexLock lock(mu_);
    if (stopping_) return;
    posted_.push_back([this, stream, reason = std::move(reason)] {
      std::shared_ptr<Watch> w;
      {
        common::MutexLock lock(mu_);
        auto it = watches_.find(stream);
        if (it == watches_.end() || it->second->kind != Watch::Kind::Stream) return;
        w = it->second;
      }
      // Lines already written are still logged before the end.
      handle(stream, EPOLLIN);
      if (!w->ended) endStream(w, reason);
      common::MutexLock lock(mu_);
      watches_.erase(stream);
    });
  }
  wake();
}

Supervisor::Id Supervisor::After(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  {
    common::MutexLock lock(mu_);
    const Id id = nextId();
    if (stopping_) return id;
    timers_.emplace(id, std::move(fn));
    timerOrder_.emplace(std::chrono::steady_clock::now() + delay, id);
    wake();
    return id;
  }
}

void Supervisor::Cancel(Id timer) {
  std::function<void()> dropped;
  common::MutexLock lock(mu_);
  auto it = timers_.find(timer);
  if (it == timers_.end()) return;
  dropped = std::move(it->second);
  timers_.erase(it);
  // timerOrder_ keeps a stale entry; the loop skips ids without a timer.
}

bool Supervisor::Post(std::function<void()> fn) {
  {
    common::MutexLock lock(mu_);
    if (stopping_) return false;
    posted_.push_back(std::move(fn));
  }
  wake();
  return true;
}

void Supervisor::Stop() {
  std::call_once(stopOnce_, [this] { stop(); });
}

void Supervisor::stop() {
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::map<Id, std::shared_ptr<Watch>> watches;
  std::map<Id, std::function<void()>> timers;
  std::vector<std::function<void()>> posted;
  {
    common::MutexLock lock(mu_);
    watches.swap(watches_);
    timers.swap(timers_);
    timerOrder_.clear();
    posted.swap(posted_);
  }
  for (auto& [id, w] : watches) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, w->fd, nullptr);
    // A watched group leader is a command run for a task that ends here
    // (a retried kill, say): it must not outlive its owner.
    if (w->kind == Watch::Kind::Exit && w->child->GroupLeader() && w->child->SignalGroup(SIGKILL)) (void)w->child->Wait(std::chrono::seconds(5));
  }
  // Dropped here, outside the lock: their captures may own anything.
}

size_t Supervisor::Watched() const {
  common::MutexLock lock(mu_);
  return watches_.size();
}

void Supervisor::endStream(const std::shared_ptr<Watch>& w, const std::string& reason) {
  w->ended = true;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, w->fd, nullptr);
  w->stream.Reset();
  auto onEnd = std::move(w->onEnd);
  w->onData = nullptr;
  if (onEnd) onEnd(reason);
}

void Supervisor::handle(Id id, uint32_t events) {
  std::shared_ptr<Watch> w;
  {
    common::MutexLock lock(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    w = it->second;
  }
  if (w->kind == Watch::Kind::Exit) {
    const auto status = w->child->TryReap();
    if (!status) return;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, w->fd, nullptr);
    {
      common::MutexLock lock(mu_);
      watches_.erase(id);
    }
    if (w->onExit) w->onExit(*status);
    return;
  }
  if (w->ended) return;
  (void)events;
  // One read per wake-up and stream keeps a flooding stream from starving the others.
  const ssize_t n = ::read(w->fd, w->buffer.data(), w->buffer.size());
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  std::string reason;
  if (n == 0) {
    reason = "EOF";
  } else if (n < 0) {
    reason = std::strerror(errno);
  } else if (w->onData && w->onData(std::string_view(w->buffer.data(), static_cast<size_t>(n)))) {
    return;
  } else {
    reason = "<nil>";
  }
  endStream(w, reason);
  common::MutexLock lock(mu_);
  watches_.erase(id);
}

void Supervisor::loop() {
  (void)::pthread_setname_np(::pthread_self(), "supervisor");
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  for (;;) {
    int timeoutMs = -1;
    {
      common::MutexLock lock(mu_);
      if (stopping_) return;
      while (!timerOrder_.empty() && !timers_.contains(timerOrder_.begin()->second)) {
        timerOrder_.erase(timerOrder_.begin());
      }
      if (!timerOrder_.empty()) {
        const auto left = timerOrder_.begin()->first - std::chrono::steady_clock::now();
        timeoutMs = static_cast<int>(
            std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
    }
    const int n = epoll_wait(epfd_, events, kMaxEvents, timeoutMs);
    for (int i = 0; i < n; ++i) {
      const Id id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t count = 0;
        (void)!::read(wakefd_, &count, sizeof count);
        continue;
      }
      handle(id, events[i].events);
    }

    std::vector<std::function<void()>> posted;
    std::vector<std::function<void()>> due;
    {
      common::MutexLock lock(mu_);
      if (stopping_) return;
      posted.swap(posted_);
      const auto now = std::chrono::steady_clock::now();
      while (!timerOrder_.empty() && timerOrder_.begin()->first <= now) {
        const Id id = timerOrder_.begin()->second;
        timerOrder_.erase(timerOrder_.begin());
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;
        due.push_back(std::move(it->second));
        timers_.erase(it);
      }
    }
    for (auto& fn : posted) fn();
    for (auto& fn : due) fn();
  }
}

}  // namespace process
