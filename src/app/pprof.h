#pragma once

#include <cstdint>
#include <string>

namespace app {

// Starts the profiling listener on `port` of every IPv4 address, or of the one
// address `listenAddr` names (PPROF_LISTEN_ADDR), in a background thread that
// lives as long as the process; only the first call starts one. When it cannot
// listen it writes "error start pprof" to standard error and the service goes
// on without it. A CPU profile stops early when its client goes away.
void StartPprof(int64_t port, const std::string& listenAddr);

}  // namespace app
