#include "throttle/byte_budget.h"

#include <algorithm>

namespace throttle {
namespace {

// Far beyond any link, and small enough that thousandths of a second's worth
// stay in range.
constexpr int64_t kMaxBytes = int64_t{1} << 40;

}  // namespace

ByteBudget::ByteBudget(int64_t bytesPerSecond, const Clock& clock)
    : rate_(std::clamp<int64_t>(bytesPerSecond, 1, kMaxBytes)),
      clock_(clock),
      milliBytes_(rate_ * 1000),
      lastMs_(clock.NowMs()) {}

void ByteBudget::refillLocked() {
  const int64_t now = clock_.NowMs();
  // A clock set back refills nothing and counts on from where it is now.
  const int64_t elapsedMs = std::max<int64_t>(now - lastMs_, 0);
  lastMs_ = now;
  // Compared before multiplying, so that a long idle span cannot overflow.
  const int64_t missing = rate_ * 1000 - milliBytes_;
  milliBytes_ = elapsedMs >= (missing + rate_ - 1) / rate_ ? rate_ * 1000 : milliBytes_ + rate_ * elapsedMs;
}

bool ByteBudget::Available() {
  common::MutexLock lock(mu_);
  refillLocked();
  return milliBytes_ > 0;
}

bool ByteBudget::Spend(int64_t bytes) {
  common::MutexLock lock(mu_);
  refillLocked();
  if (milliBytes_ <= 0) return false;
  milliBytes_ -= std::clamp<int64_t>(bytes, 0, kMaxBytes) * 1000;
  return true;
}

}  // namespace throttle
