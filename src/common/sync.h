#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace common {

// One-shot stop signal: raised at most once, even by concurrent raisers; every
// current and later waiter wakes.
class StopSignal {
 public:
  // Returns true for the one call that raised the signal.
  bool Raise() {
    std::vector<std::shared_ptr<AnyWaiter>> waiters;
    {
      std::lock_guard lock(mu_);
      if (raised_) return false;
      raised_ = true;
      waiters.swap(any_waiters_);
    }
    cv_.notify_all();
    for (auto& w : waiters) w->Wake();
    return true;
  }

  bool Raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
  }

  // Waits at most `timeout`; returns whether the signal is raised.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return raised_; });
  }

  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return raised_; });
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
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void Wake() {
      {
        std::lock_guard lock(mu);
        woken = true;
      }
      cv.notify_all();
    }
    template <typename Rep, typename Period>
    void WaitFor(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, timeout, [this] { return woken; });
    }
  };

  void addWaiter(const std::shared_ptr<AnyWaiter>& w) const {
    bool raised;
    {
      std::lock_guard lock(mu_);
      raised = raised_;
      if (!raised) any_waiters_.push_back(w);
    }
    if (raised) w->Wake();
  }

  void removeWaiter(const std::shared_ptr<AnyWaiter>& w) const {
    std::lock_guard lock(mu_);
    std::erase(any_waiters_, w);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
  mutable std::vector<std::shared_ptr<AnyWaiter>> any_waiters_;  // guarded by mu_
};

// A wait group: counts started tasks; Wait returns once the count is zero
// (at once when nothing was added).
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }

  void Done() {
    bool zero;
    {
      std::lock_guard lock(mu_);
      zero = --count_ <= 0;
    }
    if (zero) cv_.notify_all();
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }

  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// An unbuffered hand-over point: Give returns once a taker has taken the item,
// or with false once the point is closed.
class HandOver {
 public:
  enum class Took { kItem, kClosed, kTimeout };

  bool Give() {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    const uint64_t ticket = next_ticket_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ > ticket || closed_; });
    return taken_ > ticket;
  }

  // Takes one item given within `timeout`.
  template <typename Rep, typename Period>
  Took TakeFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    bool ready = cv_.wait_for(lock, timeout, [this] { return closed_ || taken_ < next_ticket_; });
    if (closed_) return Took::kClosed;
    if (!ready) return Took::kTimeout;
    ++taken_;
    cv_.notify_all();
    return Took::kItem;
  }

  // Wakes every giver and taker; later calls return at once.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;  // guarded by mu_: tickets handed to givers
  uint64_t taken_ = 0;        // guarded by mu_: tickets taken, in order
  bool closed_ = false;       // guarded by mu_
};

// What a stop hands back: tasks that may outlive the caller hold a share of it.
using WaitHandle = std::shared_ptr<WaitGroup>;

}  // namespace common
