#include "timer/timer.h"

#include <cstdio>
#include <cstdlib>

namespace timer {

Timers::Timers(std::shared_ptr<Clock> clock) {
  auto loop = eventloop::EventLoop::Create("timers", std::move(clock));
  if (!loop) {
    // Only a process out of descriptors or threads gets here, at start.
    std::fprintf(stderr, "can't start the timer service: %s\n", loop.error().Message().c_str());
    std::abort();
  }
  loop_ = std::move(*loop);
}

}  // namespace timer
