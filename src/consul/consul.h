#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/sync.h"
#include "timer/timer.h"
#include "timer/worker_pool.h"

namespace consul {

// How to reach the Consul agent.
struct Settings {
  std::string Address;  // "host:port", "http://host:port" or "https://host:port"; empty: 127.0.0.1:8500
  std::string Token;    // ACL token sent as X-Consul-Token; empty for none. A secret: never logged.
  std::string DataCenter;  // not passed on: requests are served in the agent's own data centre
  bool SkipTLSVerify = false;  // HTTPS only: accept any agent certificate and name
};

// One service registration.
struct Service {
  std::string ID;
  std::string Name;
  std::string Node;  // filled from catalog answers; not sent on registration
  std::string Address;
  int64_t Port = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
};

// The health check registered with a service. Empty texts and a false flag are
// left out of the registration.
struct HKSettings {
  std::string Name;
  std::string HTTP;             // URL the agent GETs; any 2xx is passing
  std::string TCP;              // host:port
  std::string Timeout;          // duration, e.g. "1s"
  std::string Interval;         // duration, e.g. "5s"
  std::string DeregisterAfter;  // DeregisterCriticalServiceAfter, e.g. "1m"
  bool SkipTLSVerify = false;   // TLSSkipVerify of an HTTPS check address
  std::string Status;           // state right after registration, e.g. "passing"
};

struct ServiceSettings {
  consul::Service Service;
  HKSettings HealthCheck;
  // Metadata that changes while the instance runs (load figures), merged over
  // Service.Meta at every registration step; an instance already registered
  // is registered again when its listed metadata differ. Empty: none.
  std::function<std::map<std::string, std::string>()> LiveMeta;
};

// One catalog entry with the status of that instance's own check.
struct CatalogService {
  consul::Service Service;
  std::string Health;
};

// Writes one plain log line.
using LineLogger = std::function<void(std::string_view text)>;

// The standard-error line logger: "YYYY/MM/DD hh:mm:ss " + text (+ a line feed
// when the text has none).
LineLogger StderrLineLogger();

struct Options {
  LineLogger Log = StderrLineLogger();                        // for the three texts of the re-registration
  std::chrono::milliseconds RequestTimeout{10000};            // per agent request: connect, read and write
  size_t MaxAnswerBytes = 16u << 20;                          // larger agent answers fail
  // The re-registration period runs on these timers and its steps on these
  // workers; when absent, it starts a steady-clock timer service and one worker
  // of its own.
  std::shared_ptr<timer::Timers> Timers;
  std::shared_ptr<timer::WorkerPool> Workers;
};

class AgentClient;

// The layer over the Consul agent's HTTP API. Safe for concurrent use.
class Consul : public std::enable_shared_from_this<Consul> {
 public:
  static std::shared_ptr<Consul> New(Settings settings, Options options = {});
  ~Consul();

  // Builds the agent client (no request is sent). Fails for an unknown scheme
  // prefix ("Unknown protocol scheme: %s").
  common::Result<void> Connect();

  // PUT /v1/agent/service/register?replace-existing-checks=true.
  common::Result<void> RegisterService(const ServiceSettings& s) const;

  // Runs the registration step once (its error is returned) and then, when
  // period > 0, again a period after the end of each step, one step at a time
  // on the workers, logging
  // "error reregister service!! err=%v \n" on failure and goes on. The step
  // removes catalog entries of the name at the same address and port with another
  // ID, then registers unless the own ID is already listed (with the current
  // LiveMeta, when there is one). A second call
  // replaces the earlier periodic task.
  common::Result<void> RegisterAndRemoveDuplicates(const ServiceSettings& s, std::chrono::nanoseconds period);

  // Ends the periodic task (a step in progress stops before its next request)
  // and waits for it; idempotent. No registration is sent after it returns.
  // Not from a timer callback or a job of the workers.
  void StopReRegistration();

  // Every catalog entry of the name (with the tag, when not empty), each with
  // its own check's status; fails when any entry's health query fails.
  common::Result<std::vector<CatalogService>> GetService(std::string_view name, std::string_view tag) const;

  // The status of check "service:<id>" in the first health entry whose checks
  // include the ID; "" when there is no such check. Fails with
  // "health check not found for service %s:%s" on an empty answer.
  common::Result<std::string> GetValidCheck(std::string_view name, std::string_view id) const;

  // PUT /v1/catalog/deregister for the node and service ID.
  common::Result<void> DeregisterService(std::string_view node, std::string_view service_id) const;

 private:
  Consul(Settings settings, Options options);

  common::Result<std::vector<CatalogService>> getService(std::string_view name, std::string_view tag,
                                                         const common::StopSignal* cancel) const;
  common::Result<std::string> getValidCheck(std::string_view name, std::string_view id,
                                            const common::StopSignal* cancel) const;
  common::Result<void> registrationStep(const ServiceSettings& s, const common::StopSignal* cancel) const;
  common::Result<std::shared_ptr<const AgentClient>> client() const;
  struct Periodic;
  void runStep(const std::shared_ptr<Periodic>& p);

  const Settings config_;
  const Options options_;
  mutable common::Mutex mu_;
  std::shared_ptr<const AgentClient> client_ GUARDED_BY(mu_);  // set by Connect
  std::shared_ptr<Periodic> periodic_ GUARDED_BY(mu_);  // the periodic task, while it runs
  // Started for the periodic task when the options bring none.
  std::shared_ptr<timer::Timers> ownTimers_ GUARDED_BY(mu_);
  std::shared_ptr<timer::WorkerPool> ownWorkers_ GUARDED_BY(mu_);
};

// The filter that selects health entries holding a check of this service ID:
// Checks.ServiceID=="<id>" with backslashes and double quotes escaped.
std::string CheckFilter(std::string_view service_id);

}  // namespace consul
