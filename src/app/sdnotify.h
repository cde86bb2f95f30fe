#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "logger/logger.h"

namespace http {
class Server;
}

namespace app {

// Readiness and stop notices for a service manager that started the process
// with NOTIFY_SOCKET set (systemd, Type=notify). Where it is unset both calls
// do nothing and return at once.

// Waits until the HTTP endpoints serve and the control service accepts
// connections on `grpcPort` at `grpcHost` (loopback when empty, for a service
// on every address), then sends READY=1. Gives up with a warning after
// `timeout`, leaving the manager to fail the start by its own timeout.
void NotifyReadyWhenListening(const http::Server& httpServer, int64_t grpcPort, const std::string& grpcHost,
                              const logger::Logger& log, std::chrono::seconds timeout = std::chrono::seconds(60));

// Sends STOPPING=1: the shutdown has begun.
void NotifyStopping();

// Sends EXTEND_TIMEOUT_USEC: the stop that has begun needs `more` from now,
// so that the manager's stop timeout does not end a drain that is still
// serving outputs.
void NotifyStopTakesLonger(std::chrono::microseconds more);

}  // namespace app
