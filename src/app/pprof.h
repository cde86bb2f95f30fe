#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace app {

// The running profiling listener; destroying it stops and joins it.
class Pprof {
 public:
  virtual ~Pprof() = default;
};

// Starts the profiling listener on `port` of every IPv4 address, or of the one
// address `listenAddr` names (PPROF_LISTEN_ADDR), in a thread of its own. When
// it cannot listen it writes "error start pprof" to standard error and the
// service goes on without it. A CPU profile stops early when its client goes
// away.
std::unique_ptr<Pprof> StartPprof(int64_t port, const std::string& listenAddr);

}  // namespace app
