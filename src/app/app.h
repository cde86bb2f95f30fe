#pragma once

#include <chrono>
#include <memory>

#include "app/drain.h"
#include "common/completion_loop.h"
#include "common/error.h"
#include "config/config.h"
#include "logger/logger.h"

namespace consul {
class Consul;
}
namespace http {
class Server;
}

namespace app {

// The application: assembles the components in a fixed order, serves until a
// stop signal, then deregisters and stops every translator.
class App {
 public:
  explicit App(std::shared_ptr<const config::Config> cfg) : config_(std::move(cfg)) {}

  // Runs the whole life of the service; an error only when a start step fails.
  common::Result<void> Start();

 private:
  struct Parts;  // what Start builds and keeps for the life of the process
  void gracefulDown(Parts& parts);
  // Serves the running outputs out (see DRAIN_TIMEOUT_SEC); returns when the
  // last has ended, the timeout has passed or a stop signal has come.
  void drain(Parts& parts);
  void deregister();

  std::shared_ptr<const config::Config> config_;
  std::shared_ptr<http::Server> httpServer_;
  std::shared_ptr<consul::Consul> cnsul_;  // absent when registration is off
  std::shared_ptr<common::CompletionLoop> calls_;  // the platform clients' asynchronous calls
  logger::Logger logger_;
};

// How long control calls in progress at shutdown may still run.
inline constexpr std::chrono::seconds kControlShutdownGrace{2};

// Routes the gRPC library's own log lines into `log`.
void RouteGrpcLogging(const logger::Logger& log);

}  // namespace app
