#include "timer/clock.h"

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

void ManualClock::Attach(ClockListener* l) {
  common::MutexLock advancing(advanceMu_);
  common::MutexLock lock(mu_);
  attached_.push_back(l);
}

void ManualClock::Detach(ClockListener* l) {
  common::MutexLock advancing(advanceMu_);
  common::MutexLock lock(mu_);
  std::erase(attached_, l);
}

void ManualClock::Advance(Duration d) {
  // advanceMu_ keeps an attached service alive while it is told (it detaches
  // only after its thread has ended, which also ends the wait below); mu_ is
  // released so that callbacks can read the time.
  common::MutexLock advancing(advanceMu_);
  std::vector<ClockListener*> attached;
  {
    common::MutexLock lock(mu_);
    now_ += d;
    attached = attached_;
  }
  for (ClockListener* l : attached) l->ClockAdvanced();
}

}  // namespace timer
