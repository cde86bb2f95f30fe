#pragma once

#include <cstdint>
#include <memory>

namespace app {

// The running profiling listener; destroying it stops and joins it.
class Pprof {
 public:
  virtual ~Pprof() = default;
};

// Starts the profiling listener on ":port" in a thread of its own. When it
// cannot listen it writes "error start pprof" to standard error and the
// service goes on without it. A CPU profile stops early when its client goes
// away.
std::unique_ptr<Pprof> StartPprof(int64_t port);

}  // namespace app
