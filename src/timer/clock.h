#pragma once

// Monotonic clocks that drive every timer of the service: the steady clock in
// production, a manual one in tests.

#include <chrono>
#include <memory>
#include <vector>

#include "common/mutex.h"

namespace timer {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Something that runs timers on a clock and must hear when a manual clock moves.
class ClockListener {
 public:
  // The time moved; returns once the listener has run what fell due by then.
  virtual void ClockAdvanced() = 0;

 protected:
  ~ClockListener() = default;
};

// A monotonic clock. The real one follows the steady clock; a manual one moves
// only when a test advances it and then fires the timers that fell due.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // True when time passes by itself (a timer thread sleeps until the next
  // deadline); false when it passes only by Advance (the thread sleeps until woken).
  virtual bool Real() const = 0;
  // A timer service driven by this clock; a manual clock tells it on Advance.
  virtual void Attach(ClockListener*) {}
  virtual void Detach(ClockListener*) {}
};

// The process's steady clock.
std::shared_ptr<Clock> SteadyClock();

// A clock for tests: starts at an arbitrary fixed time and moves only by Advance.
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override;
  bool Real() const override { return false; }
  void Attach(ClockListener* l) override;
  void Detach(ClockListener* l) override;
  // Moves the time forward and returns once every attached service has run all
  // timers due by the new time (also those they scheduled due by it). Must not
  // be called from a timer callback.
  void Advance(Duration d);

 private:
  common::Mutex advanceMu_;  // held while attached services are told; Attach/Detach wait for it
  mutable common::Mutex mu_;
  TimePoint now_ GUARDED_BY(mu_) = TimePoint{} + std::chrono::hours(1000);
  std::vector<ClockListener*> attached_ GUARDED_BY(mu_);
};

}  // namespace timer
