#pragma once

#include <functional>
#include <memory>

namespace app {

// The stop signals (SIGINT, SIGTERM, SIGABRT) are taken by one thread with
// sigwait instead of a handler: a handler runs on whichever thread the kernel
// picks, and a thread parked in a library's futex may never run it under a
// sanitizer that defers signals.
//
// InstallStopSignals blocks them in the calling thread and starts the taking
// thread; call it first in main, before any other thread exists, so every
// later thread inherits the mask. (Children started with posix_spawn reset
// their mask.) Until ArmStopSignals() a stop signal ends the process just as
// its default action would; afterwards the first one releases
// WaitForStopSignal() and later ones are absorbed. The taking thread ends,
// and is joined, when the returned object is destroyed (signals that come
// later stay pending and are never acted on).
class StopSignalTaker {
 public:
  virtual ~StopSignalTaker() = default;
};
std::unique_ptr<StopSignalTaker> InstallStopSignals();
void ArmStopSignals();
// The first stop signal after ArmStopSignals(), once it has come.
int WaitForStopSignal();
// The same, or 0 once `done()` is true. `done` is asked at the start and after
// every WakeStopSignalWaiters(), under the signals' lock: it must only read
// state (an atomic) set before that wake.
int WaitForStopSignalOr(const std::function<bool()>& done);
void WakeStopSignalWaiters();

// SIGUSR1 asks for a drain. It is taken by the same thread, at any time (a
// request before ArmStopSignals is kept), and never ends the process itself.
// RequestDrain asks the same from inside the process; true for the request
// that came first.
bool RequestDrain();
// Blocks until a stop signal has come (returns it) or a drain has been
// requested (returns 0); a stop signal wins when both are there.
int WaitForStopOrDrain();

}  // namespace app
