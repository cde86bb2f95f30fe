#pragma once

// The drain's timing: polls the count of running outputs on a timer service,
// reports the count now and then, keeps a service manager's stop timeout
// ahead, and ends when no output is left or its timeout has passed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/mutex.h"
#include "logger/logger.h"
#include "timer/timer.h"

namespace app {

inline constexpr std::chrono::seconds kDrainReportEvery{30};
inline constexpr std::chrono::milliseconds kDrainPoll{500};
// While a drain runs the service manager's stop timeout is kept this far
// ahead, renewed this often; after the drain, stopping the outputs left gets
// this much (a container's shutdown, 3 s grace and kill of 10 s at most,
// and the removal notices).
inline constexpr std::chrono::seconds kStopExtension{60};
inline constexpr std::chrono::seconds kStopExtensionEvery{5};
inline constexpr std::chrono::seconds kShutdownAfterDrain{60};

enum class DrainEnd { NoOutputsLeft, Timeout };

class Drain : public std::enable_shared_from_this<Drain> {
 public:
  struct Options {
    std::shared_ptr<timer::Timers> timers;
    std::function<int64_t()> outputs;  // the outputs still running
    std::chrono::seconds timeout{0};   // 0 or less: none
    // Asks the service manager for this much more time to stop.
    std::function<void(std::chrono::microseconds)> extendStop;
    // Told the end once, on the timer thread (or in Start, when it ends at
    // once), with the drain's lock held: it must not call back into the drain.
    std::function<void(DrainEnd)> onEnd;
    logger::Logger logger;
  };

  // Takes the first poll at once, in the calling thread, then one every
  // kDrainPoll on the timers.
  static std::shared_ptr<Drain> Start(Options options);

  // How it ended, once it has.
  std::optional<DrainEnd> Ended() const;

  // Ends it early: afterwards no poll runs and nothing is logged or told.
  // Waits for a poll in progress. True when it had not ended by itself.
  // Idempotent; not from onEnd.
  bool Stop();

 private:
  explicit Drain(Options options);
  void poll();

  const Options options_;
  const timer::TimePoint deadline_;
  mutable common::Mutex mu_;  // held through a poll
  std::optional<DrainEnd> ended_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  timer::Timers::Id next_ GUARDED_BY(mu_) = 0;
  timer::TimePoint nextReport_ GUARDED_BY(mu_);
  timer::TimePoint nextExtension_ GUARDED_BY(mu_);
};

}  // namespace app
