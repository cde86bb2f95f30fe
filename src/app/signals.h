#pragma once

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
// WaitForStopSignal() and later ones are absorbed.
void InstallStopSignals();
void ArmStopSignals();
// The first stop signal after ArmStopSignals(), once it has come.
int WaitForStopSignal();

}  // namespace app
