#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// A stand-in Consul agent: a real HTTP server speaking the subset of the agent,
// catalog and health API that the service uses, with one in-memory catalogue.
//
//   PUT    /v1/agent/service/register[?replace-existing-checks=true]
//   PUT    /v1/agent/service/deregister/<id>
//   PUT    /v1/catalog/register
//   PUT    /v1/catalog/deregister
//   GET    /v1/catalog/service/<name>[?tag=<tag>]
//   GET    /v1/health/service/<name>[?filter=<expr>][&passing]
//   GET    /v1/agent/self
//
// Filter expressions: <selector> == "<text>" or != "<text>", where the selector
// is one of Checks.ServiceID, Checks.CheckID, Checks.Status, Checks.Name,
// Service.ID, Service.Service, Node.Node (a Checks selector matches when any
// check matches).
namespace consulfake {

struct Check {
  std::string Node;
  std::string CheckID;
  std::string Name;
  std::string Status = "critical";
  std::string ServiceID;
  std::string ServiceName;
  // Agent checks only: what the agent itself probes.
  std::string HTTP;
  std::string TCP;
  bool TLSSkipVerify = false;
  std::chrono::milliseconds Interval{0};
  std::chrono::milliseconds Timeout{0};
  std::chrono::milliseconds DeregisterCriticalServiceAfter{0};
  uint64_t Probes = 0;  // how often the agent has probed it
};

struct ServiceEntry {
  std::string Node;
  std::string NodeAddress;
  std::string ID;
  std::string Name;
  std::string Address;
  int64_t Port = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
};

struct RecordedRequest {
  std::string method;
  std::string path;  // decoded
  std::multimap<std::string, std::string> params;
  std::string token;  // X-Consul-Token, empty when absent
  std::string body;
  bool HasParam(const std::string& k) const { return params.contains(k); }
  std::string Param(const std::string& k) const;
};

enum class Fault {
  None,
  Garbage,     // 200 with a body that is not JSON
  WrongShape,  // 200 with JSON of the wrong shape
  Error500,    // 500 "internal error"
  Hang,        // no answer until the fault is cleared or the agent stops
};

struct Options {
  std::string Node = "consul-fake-node";
  std::string NodeAddress = "127.0.0.1";
  std::string Datacenter = "dc1";
  // When not empty, every request must carry it as X-Consul-Token (else 403).
  std::string Token;
  // Probe HTTP and TCP checks of agent-registered services at their interval,
  // and remove services critical for longer than DeregisterCriticalServiceAfter.
  bool RunChecks = false;
  // When both are set, serve HTTPS with this PEM certificate and key.
  std::string CertFile;
  std::string KeyFile;
};

class FakeAgent {
 public:
  // Listens on host:port (port 0 picks a free one) and serves in its own threads.
  static common::Result<std::unique_ptr<FakeAgent>> Start(Options options, const std::string& host = "127.0.0.1",
                                                          int port = 0);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Stops serving (hanging answers are released first) and joins every thread.
  void Stop();

  int Port() const { return port_; }
  std::string Address() const;  // "host:port"

  // Adds a registration as another agent would have made it through the catalog.
  void AddCatalogService(const ServiceEntry& entry, std::vector<Check> checks);
  // Drops a registration (as an agent that lost it).
  void RemoveService(const std::string& node, const std::string& id);
  void SetCheckStatus(const std::string& check_id, const std::string& status);

  std::vector<ServiceEntry> Services(const std::string& name) const;
  std::optional<ServiceEntry> Service(const std::string& id) const;
  std::vector<Check> ChecksOf(const std::string& service_id) const;

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  // Applies a fault to every request whose path begins with the prefix.
  void SetFault(const std::string& path_prefix, Fault fault);
  void ClearFaults();

 private:
  explicit FakeAgent(Options options);
  void handle(const httplib::Request& req, httplib::Response& res);
  void runChecks();

  const Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread serve_thread_;
  std::atomic<bool> serve_done_{false};
  std::thread check_thread_;
  int port_ = 0;
  std::string host_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                        // guarded by mu_
  std::vector<ServiceEntry> services_;           // guarded by mu_
  std::vector<Check> checks_;                    // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> next_probe_;     // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> critical_since_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;        // guarded by mu_
  std::vector<std::pair<std::string, Fault>> faults_;  // guarded by mu_
  uint64_t index_ = 1;                           // guarded by mu_
};

// Parses a duration such as "1s", "5s", "1m", "1m30s", "250ms", "1h".
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s);

}  // namespace consulfake
