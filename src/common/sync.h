#pragma once

#include <chrono>
#include <memory>
#include <initializer_list>
#include <vector>

#include "common/mutex.h"

namespace common {

// One-shot stop signal: raised at most once, even by concurrent raisers; every
// current and later waiter wakes.
class StopSignal {
 public:
  // Returns true for the one call that raised the signal.
  bool Raise() {
    std::vector<std::shared_ptr<AnyWaiter>> waiters;
    {
      MutexLock lock(mu_);
      if (raised_) return false;
      raised_ = true;
      waiters.swap(any_waiters_);
    }
    cv_.NotifyAll();
    for (auto& w : waiters) w->Wake();
    return true;
  }

  bool Raised() const {
    MutexLock lock(mu_);
    return raised_;
  }

  void Wait() const {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return raised_; });
  }

  // Waits at most `timeout`; returns whether the signal is raised.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) { return raised_; });
  }

  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline) const {
    MutexLock lock(mu_);
    return cv_.WaitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return raised_; });
  }

  // Waits until one of `signals` is raised or `timeout` passes. Returns the
  // index of the first raised signal in the list, or -1 on timeout.
  template <typename Rep, typename Period>
  static int WaitAnyFor(std::initializer_list<const StopSignal*> signals, std::chrono::duration<Rep, Period> timeout) {
    auto waiter = std::make_shared<AnyWaiter>();
    auto first_raised = [&]() -> int {
      int i = 0;
      for (const StopSignal* s : signals) {
        if (s->Raised()) return i;
        ++i;
      }
      return -1;
    };
    for (const StopSignal* s : signals) s->addWaiter(waiter);
    int raised = first_raised();
    if (raised < 0) {
      waiter->WaitFor(timeout);
      raised = first_raised();
    }
    for (const StopSignal* s : signals) s->removeWaiter(waiter);
    return raised;
  }

 private:
  struct AnyWaiter {
    Mutex mu;
    CondVar cv;
    bool woken GUARDED_BY(mu) = false;
    void Wake() {
      {
        MutexLock lock(mu);
        woken = true;
      }
      cv.NotifyAll();
    }
    template <typename Rep, typename Period>
    void WaitFor(std::chrono::duration<Rep, Period> timeout) {
      MutexLock lock(mu);
      cv.WaitFor(mu, timeout, [this]() REQUIRES(mu) { return woken; });
    }
  };

  void addWaiter(const std::shared_ptr<AnyWaiter>& w) const {
    bool raised;
    {
      MutexLock lock(mu_);
      raised = raised_;
      if (!raised) any_waiters_.push_back(w);
    }
    if (raised) w->Wake();
  }

  void removeWaiter(const std::shared_ptr<AnyWaiter>& w) const {
    MutexLock lock(mu_);
    std::erase(any_waiters_, w);
  }

  mutable Mutex mu_;
  mutable CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
  mutable std::vector<std::shared_ptr<AnyWaiter>> any_waiters_ GUARDED_BY(mu_);
};

// A wait group: counts started tasks; Wait returns once the count is zero
// (at once when nothing was added).
class WaitGroup {
 public:
  void Add(int n = 1) {
    MutexLock lock(mu_);
    count_ += n;
  }

  void Done() {
    bool zero;
    {
      MutexLock lock(mu_);
      zero = --count_ <= 0;
    }
    if (zero) cv_.NotifyAll();
  }

  void Wait() const {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return count_ <= 0; });
  }

  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) { return count_ <= 0; });
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

// An unbuffered hand-over point: Give returns once a taker has taken the item,
// or with false once the point is closed.
class HandOver {
 public:
  enum class Took { kItem, kClosed, kTimeout };

  bool Give() {
    MutexLock lock(mu_);
    if (closed_) return false;
    const uint64_t ticket = next_ticket_++;
    cv_.NotifyAll();
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return taken_ > ticket || closed_; });
    return taken_ > ticket;
  }

  // Takes one item given within `timeout`.
  template <typename Rep, typename Period>
  Took TakeFor(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    bool ready = cv_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) { return closed_ || taken_ < next_ticket_; });
    if (closed_) return Took::kClosed;
    if (!ready) return Took::kTimeout;
    ++taken_;
    cv_.NotifyAll();
    return Took::kItem;
  }

  // Wakes every giver and taker; later calls return at once.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;  // tickets handed to givers
  uint64_t taken_ GUARDED_BY(mu_) = 0;        // tickets taken, in order
  bool closed_ GUARDED_BY(mu_) = false;
};

// What a stop hands back: tasks that may outlive the caller hold a share of it.
using WaitHandle = std::shared_ptr<WaitGroup>;

}  // namespace common
