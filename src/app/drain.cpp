#include "app/drain.h"

#include <algorithm>
#include <utility>

namespace app {

Drain::Drain(Options options)
    : options_(std::move(options)),
      deadline_(options_.timeout > std::chrono::seconds::zero() ? options_.timers->Now() + options_.timeout
                                                                : timer::TimePoint::max()) {
  common::MutexLock lock(mu_);
  const timer::TimePoint start = options_.timers->Now();
  nextReport_ = start + kDrainReportEvery;
  nextExtension_ = start;
}

std::shared_ptr<Drain> Drain::Start(Options options) {
  std::shared_ptr<Drain> d(new Drain(std::move(options)));
  d->poll();
  return d;
}

std::optional<DrainEnd> Drain::Ended() const {
  common::MutexLock lock(mu_);
  return ended_;
}

bool Drain::Stop() {
  timer::Timers::Id next = 0;
  bool early = false;
  {
    common::MutexLock lock(mu_);
    if (stopped_) return false;
    stopped_ = true;
    early = !ended_.has_value();
    next = std::exchange(next_, 0);
  }
  // A poll that already fired sees stopped_ and does nothing.
  if (next != 0) options_.timers->Cancel(next);
  return early;
}

// Outputs end on their own or by RemoveOutput; the count is polled rather
// than hooked so that the drain adds nothing to the translators' paths. It
// includes AddOutputs admitted just before the drain and still starting: the
// shutdown must not begin before they are registered.
void Drain::poll() {
  common::MutexLock lock(mu_);
  next_ = 0;
  if (stopped_ || ended_) return;
  const int64_t left = options_.outputs();
  const timer::TimePoint now = options_.timers->Now();
  // A service manager told STOPPING=1 counts its stop timeout from then on;
  // the drain keeps it ahead, renewed while outputs remain, and never past
  // the drain's own end.
  if (now >= nextExtension_) {
    const auto drainLeft = deadline_ - now;
    const auto more = drainLeft < kStopExtension ? drainLeft + kShutdownAfterDrain : timer::Duration(kStopExtension);
    if (options_.extendStop) options_.extendStop(std::chrono::duration_cast<std::chrono::microseconds>(more));
    nextExtension_ = now + kStopExtensionEvery;
  }
  if (left == 0) {
    options_.logger.Info("drain ended: no outputs left");
    ended_ = DrainEnd::NoOutputsLeft;
  } else if (now >= deadline_) {
    options_.logger.Infof("drain ended: timeout of {}s passed, stopping {} outputs", options_.timeout.count(), left);
    ended_ = DrainEnd::Timeout;
  }
  if (ended_) {
    if (options_.onEnd) options_.onEnd(*ended_);
    return;
  }
  if (now >= nextReport_) {
    options_.logger.Infof("draining: {} outputs remaining", left);
    nextReport_ += kDrainReportEvery;
  }
  next_ = options_.timers->ScheduleAt(std::min(now + timer::Duration(kDrainPoll), deadline_),
                                      [weak = weak_from_this()] {
                                        if (auto self = weak.lock()) self->poll();
                                      });
}

}  // namespace app
