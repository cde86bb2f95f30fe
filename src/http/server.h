#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "config/config.h"
#include "http/event_server.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace http {

// What Start returns once Stop has ended serving.
inline const common::Error kErrServerClosed{"http: Server closed"};

// The JSON body of this service's own error answers: {"code":..,"message":".."}.
struct ErrorMessage {
  int64_t Code = 0;
  std::string Message;
};

// The service's HTTP endpoints: "/ping" (discovery health check), "/metrics"
// (the service's metrics registry) and "/service-info" (version record).
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens at HTTP.Port (0 picks a free port) on all local addresses, or on
  // the one HTTP_LISTEN_ADDR names, prints "⇨ http server started on <addr>"
  // to standard output and serves. Returns only with the error that ended
  // serving: the listen error (for example the port is in use, or
  // HTTP_LISTEN_ADDR is no IP address), or kErrServerClosed after Stop. Call
  // it once.
  common::Error Start();

  // Ends serving and waits until Start has returned; idempotent. Requests
  // being answered finish first.
  void Stop();

  // The bound TCP port while serving, 0 before.
  int Port() const;

 private:
  friend common::Result<std::shared_ptr<Server>> NewServer(const config::Config& cfg, logger::Logger log,
                                                           std::shared_ptr<metrics::ServiceMetrics> metrics,
                                                           std::function<metrics::CapacityFigures()> capacity,
                                                           std::function<bool()> controlAccepting);
  Server(const config::Config& cfg, logger::Logger log, std::shared_ptr<metrics::ServiceMetrics> metrics,
         std::function<metrics::CapacityFigures()> capacity, std::function<bool()> controlAccepting);

  void handle(const Request& req, Response& res) const;
  void route(const Request& req, Response& res, bool pretty) const;
  void recover(const Request& req, Response& res, bool pretty) const;

  const config::Config config_;
  std::unique_ptr<EventServer> router_;
  const std::function<bool()> controlAccepting_;  // empty: always
  const logger::Logger logger_;  // kept for the owner's context; requests are not logged
  const std::shared_ptr<metrics::ServiceMetrics> metrics_;
  const std::function<metrics::CapacityFigures()> capacity_;

  mutable common::Mutex mu_;
  common::CondVar cv_;
  bool started_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;  // from a Start that got past its checks until it returns
  bool stopped_ GUARDED_BY(mu_) = false;
  int port_ GUARDED_BY(mu_) = 0;
};

// Builds the endpoints. "/metrics" exposes whatever the registry of `metrics`
// holds at each scrape (registering the service's metrics there is the
// owner's part); "/service-info" reports `capacity`. "/ping" answers 204 only
// while `controlAccepting` (when given) is true: a control port that takes no
// connections must not look healthy to discovery. Fails for a missing
// `metrics` or `capacity` and for an HTTP_LISTEN_ADDR that is no IP address.
common::Result<std::shared_ptr<Server>> NewServer(const config::Config& cfg, logger::Logger log,
                                                  std::shared_ptr<metrics::ServiceMetrics> metrics,
                                                  std::function<metrics::CapacityFigures()> capacity,
                                                  std::function<bool()> controlAccepting = {});

}  // namespace http
