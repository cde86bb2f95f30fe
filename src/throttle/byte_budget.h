#pragma once

// A budget of bytes per second for one sender: a bucket that holds one
// second's worth, starts full and refills continuously.

#include <cstdint>

#include "common/mutex.h"
#include "throttle/throttle.h"

namespace throttle {

// Spending needs something left and may overdraw by the last amount spent;
// the refill pays the debt back before anything is left again, so over any
// span the bytes spent are at most one second's worth, plus the rate times the
// span, plus one overdraft per spender running at once. Thread-safe.
class ByteBudget {
 public:
  // `bytesPerSecond` below 1 is taken as 1 (and above 2^40 as 2^40). `clock`
  // must outlive the budget.
  ByteBudget(int64_t bytesPerSecond, const Clock& clock);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Whether anything is left now.
  bool Available();
  // Takes `bytes` when anything is left and returns true; otherwise takes
  // nothing and returns false.
  bool Spend(int64_t bytes);

  int64_t BytesPerSecond() const { return rate_; }

 private:
  void refillLocked() REQUIRES(mu_);

  const int64_t rate_;
  const Clock& clock_;
  common::Mutex mu_;
  // Thousandths of a byte, so that a refill every millisecond loses nothing
  // to rounding; negative while overdrawn.
  int64_t milliBytes_ GUARDED_BY(mu_);
  int64_t lastMs_ GUARDED_BY(mu_);
};

}  // namespace throttle
