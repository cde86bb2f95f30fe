#include "timer/timer.h"

#include <cstdio>
#include <cstdlib>

#include <pthread.h>

#include <algorithm>

namespace timer {
namespace {

class steadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool Real() const override { return true; }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  static const auto clock = std::make_shared<steadyClock>();
  return clock;
}

TimePoint ManualClock::Now() const {
  common::MutexLock lock(mu_);
  return now_;
}

void ManualClock::Attach(Timers* t) {
  common::MutexLock advancing(advanceMu_);
  common::MutexLock lock(mu_);
  attached_.push_back(t);
}

void ManualClock::Detach(Timers* t) {
  common::MutexLock advancing(advanceMu_);
  common::MutexLock lock(mu_);
  std::erase(attached_, t);
}

void ManualClock::Advance(Duration d) {
  // advanceMu_ keeps an attached service alive while it is told (its Stop
  // detaches only after its thread has ended, which also ends the wait below);
  // mu_ is released so that callbacks can read the time.
  common::MutexLock advancing(advanceMu_);
  std::vector<Timers*> attached;
  {
    common::MutexLock lock(mu_);
    now_ += d;
    attached = attached_;
  }
  for (Timers* t : attached) t->advanced();
}

Timers::Timers(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  clock_->Attach(this);
  common::MutexLock lock(mu_);
  thread_ = std::thread([this] { loop(); });
  threadId_ = thread_.get_id();
}

Timers::~Timers() {
  // The thread is joined here, so the service cannot end on it: its owner
  // keeps a share for as long as callbacks may run (the application until
  // after Stop). A callback dropping the last share is a fault of its owner.
  if (onTimerThread()) {
    std::fputs("timer service destroyed by one of its own callbacks\n", stderr);
    std::abort();
  }
  Stop();
  clock_->Detach(this);
}

Timers::Id Timers::ScheduleAt(TimePoint deadline, std::function<void()> fn) {
  common::UniqueLock lock(mu_);
  if (stopping_) {
    lock.Unlock();  // fn's captures may own anything, also a share of this
    return 0;
  }
  const Id id = nextId_++;
  const bool first = queue_.empty() || Key{deadline, id} < queue_.begin()->first;
  queue_.emplace(Key{deadline, id}, std::move(fn));
  deadlines_.emplace(id, deadline);
  lock.Unlock();
  if (first) cv_.NotifyOne();
  return id;
}

bool Timers::Cancel(Id id) {
  common::UniqueLock lock(mu_);
  if (auto it = deadlines_.find(id); it != deadlines_.end()) {
    auto node = queue_.extract(Key{it->second, id});
    deadlines_.erase(it);
    lock.Unlock();  // the callback's captures are released outside the lock
    return true;
  }
  if (running_ == id && id != 0 && !onTimerThread()) {
    idleCv_.Wait(mu_, [&]() REQUIRES(mu_) { return running_ != id; });
  }
  return false;
}

size_t Timers::Pending() const {
  common::MutexLock lock(mu_);
  return queue_.size();
}

void Timers::Stop() {
  std::map<Key, std::function<void()>> dropped;
  {
    common::MutexLock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      dropped.swap(queue_);
      deadlines_.clear();
    }
  }
  cv_.NotifyAll();
  idleCv_.NotifyAll();
  dropped.clear();
  if (onTimerThread()) return;
  common::MutexLock join(joinMu_);
  if (thread_.joinable()) {
    thread_.join();
    clock_->Detach(this);
  }
}

void Timers::advanced() {
  common::UniqueLock lock(mu_);
  if (stopping_) return;
  const uint64_t target = ++advances_;
  cv_.NotifyAll();
  if (onTimerThread()) return;
  idleCv_.Wait(mu_, [&]() REQUIRES(mu_) { return settled_ >= target || stopping_; });
}

void Timers::loop() {
  // A thread is named after the one that made it otherwise (often a gRPC
  // handler's), which hides whose work it does.
  (void)::pthread_setname_np(::pthread_self(), "timers");
  common::UniqueLock lock(mu_);
  while (!stopping_) {
    const uint64_t seen = advances_;
    const TimePoint now = clock_->Now();
    if (!queue_.empty() && queue_.begin()->first.deadline <= now) {
      auto node = queue_.extract(queue_.begin());
      deadlines_.erase(node.key().id);
      running_ = node.key().id;
      lock.Unlock();
      try {
        node.mapped()();
      } catch (...) {
        // A callback must not end the thread that serves every other timer.
      }
      node = {};  // captures released before the lock is taken again
      lock.Lock();
      running_ = 0;
      idleCv_.NotifyAll();
      continue;
    }
    if (settled_ != seen) {
      settled_ = seen;
      idleCv_.NotifyAll();
    }
    if (clock_->Real() && !queue_.empty()) {
      // A copy: wait_until reads its deadline again after every wake-up, and
      // by then Cancel may have erased the entry it came from.
      const TimePoint deadline = queue_.begin()->first.deadline;
      cv_.WaitUntil(mu_, deadline);
    } else {
      cv_.Wait(mu_);
    }
  }
}

std::shared_ptr<Timers> SharedTimers() {
  // Stopped (and joined) at exit even while translators still hold shares.
  struct Holder {
    std::shared_ptr<Timers> timers = std::make_shared<Timers>(SteadyClock());
    ~Holder() { timers->Stop(); }
  };
  static Holder holder;
  return holder.timers;
}

}  // namespace timer
