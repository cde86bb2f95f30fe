#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace common {

// One-shot stop signal: raised at most once, even by concurrent raisers; every
// current and later waiter wakes.
class StopSignal {
 public:
  // Returns true for the one call that raised the signal.
  bool Raise() {
    {
      std::lock_guard lock(mu_);
      if (raised_) return false;
      raised_ = true;
    }
    cv_.notify_all();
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

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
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

// What a stop hands back: tasks that may outlive the caller hold a share of it.
using WaitHandle = std::shared_ptr<WaitGroup>;

}  // namespace common
