#include "app/app.h"

#include <grpc/support/log.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "app/sdnotify.h"
#include "app/signals.h"
#include "clients/capi.h"
#include "common/mutex.h"
#include "consul/consul.h"
#include "http/server.h"
#include "clients/media_controller.h"
#include "control/listener.h"
#include "control/server.h"
#include "metrics/metrics.h"
#include "netaddr/listen_addr.h"
#include "portgetter/portgetter.h"
#include "process/supervisor.h"
#include "translators/registry.h"
#include "rtp/retranslator.h"
#include "timer/timer.h"
#include "timer/worker_pool.h"

namespace app {
namespace {

logger::Logger* g_grpc_logger = nullptr;

extern "C" void GrpcLogToLogger(gpr_log_func_args* args) {
  if (g_grpc_logger == nullptr) return;
  logger::Level l = logger::Level::Debug;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: l = logger::Level::Debug; break;
    case GPR_LOG_SEVERITY_INFO: l = logger::Level::Info; break;
    case GPR_LOG_SEVERITY_ERROR: l = logger::Level::Error; break;
  }
  g_grpc_logger->WriteAt(l, args->message, args->file != nullptr ? args->file : "", args->line);
}

}  // namespace

void RouteGrpcLogging(const logger::Logger& log) {
  // Kept for the life of the process: gRPC may log from any thread until exit.
  static logger::Logger* routed = new logger::Logger(log.Named("grpc"));
  g_grpc_logger = routed;
  gpr_set_log_function(GrpcLogToLogger);
}

// The capacity figures as the instance reports them (zero until Set); read by
// the discovery registration's task, set by the start path.
class CapacitySource {
 public:
  void Set(std::function<metrics::CapacityFigures()> read) {
    common::MutexLock lock(mu_);
    read_ = std::move(read);
  }
  metrics::CapacityFigures Read() const {
    common::MutexLock lock(mu_);
    return read_ ? read_() : metrics::CapacityFigures{};
  }

 private:
  mutable common::Mutex mu_;
  std::function<metrics::CapacityFigures()> read_ GUARDED_BY(mu_);
};

// What Start builds and owns for the life of the process, in the order of
// creation; the shutdown ends them in the reverse order.
struct App::Parts {
  // Every component records here; "/metrics" exposes it.
  std::shared_ptr<metrics::ServiceMetrics> metrics = std::make_shared<metrics::ServiceMetrics>();
  // What the discovery metadata reports, once the capacity exists.
  std::shared_ptr<CapacitySource> capacitySource = std::make_shared<CapacitySource>();
  // What every output runs on.
  std::shared_ptr<timer::Timers> timers;
  std::shared_ptr<timer::WorkerPool> workers;
  std::shared_ptr<process::Supervisor> supervisor;
  std::shared_ptr<rtp::RelayEngine> relayEngine;
  std::shared_ptr<translators::SipTranslatorService> registry;
  std::shared_ptr<control::Capacity> capacity;
  std::shared_ptr<control::Server> controlServer;
  std::thread controlThread;
  std::thread httpThread;
  bool deregistered = false;  // a drain has already left service discovery

  // After the shutdown nothing is left to end; after a failed start, the
  // listeners already started end here, before the process exits with the
  // start error.
  ~Parts() {
    // Its sampler runs on the timers, which go before the shares of it that
    // the metrics and the discovery metadata hold.
    if (capacity) capacity->Stop();
    if (controlServer) controlServer->Shutdown();
    if (controlThread.joinable()) controlThread.join();
    if (httpThread.joinable()) httpThread.join();
  }
};

namespace {

// Local time as RFC 3339 to whole seconds: "2024-12-05T07:02:10Z" or "...+03:00".
std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::string zone = "Z";
  if (long off = tm.tm_gmtoff; off != 0) {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, zone);
}

common::Result<std::shared_ptr<consul::Consul>> RegisterInstance(const config::Config& cfg,
                                                                  std::shared_ptr<const CapacitySource> capacity,
                                                                  std::shared_ptr<timer::Timers> timers,
                                                                  std::shared_ptr<timer::WorkerPool> workers) {
  consul::Options options;
  options.Timers = std::move(timers);
  options.Workers = std::move(workers);
  auto c = consul::Consul::New({.Address = cfg.Consul.AgentHTTPADDR,
                                .Token = cfg.Consul.Token,
                                .DataCenter = "",
                                .SkipTLSVerify = cfg.Consul.InsecureSkipVerify},
                               std::move(options));
  if (auto r = c->Connect(); !r) return std::unexpected(r.error());
  const std::string addr = cfg.Network.Addr.String();
  consul::ServiceSettings ss;
  ss.Service = {.ID = cfg.ServiceNodeID,
                .Name = cfg.Consul.ServiceGroup,
                .Node = "",
                .Address = addr,
                .Port = cfg.GRPC.Port,
                .Tags = {"version-" + cfg.ServiceVersion},
                .Meta = {{"version", cfg.ServiceVersion},
                         {"organization", cfg.Organization},
                         {"deploy_at", Rfc3339Now()}}};
  // The capacity figures as they are at each registration step.
  ss.LiveMeta = [capacity = std::move(capacity)] {
    const metrics::CapacityFigures f = capacity->Read();
    return std::map<std::string, std::string>{{"outputs_running", fmt::to_string(f.OutputsRunning)},
                                              {"outputs_capacity", fmt::to_string(f.OutputsCapacity)},
                                              {"cpu_load", fmt::format("{:.2f}", f.CPULoad)},
                                              {"draining", f.Draining ? "true" : "false"},
                                              {"headroom_outputs", fmt::to_string(f.HeadroomOutputs)}};
  };
  ss.HealthCheck = {.Name = cfg.Consul.ServiceGroup + " check",
                    .HTTP = fmt::format("{}://{}:{}{}", cfg.Consul.ServiceCheckProtocol, addr, cfg.HTTP.Port,
                                        fmt::format("{}?service_node_id={}", cfg.Consul.ServiceCheckEndpoint,
                                                    cfg.ServiceNodeID)),
                    .TCP = "",
                    .Timeout = "1s",
                    .Interval = "5s",
                    .DeregisterAfter = "1m",
                    .SkipTLSVerify = cfg.Consul.InsecureSkipVerify,
                    .Status = "passing"};
  if (auto r = c->RegisterAndRemoveDuplicates(ss, std::chrono::nanoseconds(cfg.Consul.ReRegisterTime)); !r) {
    return std::unexpected(r.error());
  }
  return c;
}

}  // namespace

common::Result<void> App::Start() {
  const config::Config& cfg = *config_;

  // 1. Logger.
  auto log = logger::NewLogger({.Level = static_cast<int8_t>(static_cast<uint8_t>(cfg.Log.Level & 0xFF)),
                                .UDP = cfg.Log.UDP,
                                .WriteToFile = false,
                                .FilePath = ""});
  if (!log) return common::Failf("app - Run - can't start logger: {}", log.error());
  logger_ = *log;
  logger_.Flush();
  RouteGrpcLogging(logger_);

  // The control port's address and TLS files, checked before anything is
  // registered: the control server's own task could only end the process
  // with a fatal log line.
  if (auto l = control::NewListener(cfg); !l) return common::Failf("app - Run - can't init grpc server: {}", l.error());

  Parts parts;
  // The timers and workers of the outputs and of the re-registration.
  parts.timers = std::make_shared<timer::Timers>(timer::SteadyClock());
  // Enough for a handful of container pings stuck at their 3 s deadline at
  // once (or a re-registration step waiting on the agent) while others still
  // get through.
  parts.workers = std::make_shared<timer::WorkerPool>(8);

  // 2. Service discovery.
  if (cfg.Consul.Enabled) {
    auto c = RegisterInstance(cfg, parts.capacitySource, parts.timers, parts.workers);
    if (!c) return common::Failf("app - Run - can't init consul: {}", c.error());
    cnsul_ = *c;
    logger_.With({{"consul-service-instance", "registered"}}).Info("");
  }

  // 3, 4. Platform clients; their channels connect lazily. Asynchronous
  // calls (removal notices, container shutdowns) complete on one loop.
  auto calls = common::CompletionLoop::Start();
  if (!calls) return common::Failf("app - Run - can't start the call loop: {}", calls.error());
  calls_ = *calls;
  auto capi = clients::NewCapiClient(cfg);
  if (!capi) return common::Failf("app - Run - can't init capi grpc client: {}", capi.error());
  auto mk = clients::NewMKClient(cfg, calls_);
  if (!mk) return common::Failf("app - Run - can't init mk grpc client: {}", mk.error());

  // 5, 6. Port allocator, what the outputs run on, and the translator registry.
  auto ports = portgetter::NewFreePortGetter(cfg.Transcoder.MinPort, cfg.Transcoder.MaxPort, 2);
  parts.metrics->SetPortSource([ports] {
    return metrics::PortFigures{.InUse = ports->InUse(), .Quarantined = ports->Quarantined(), .Capacity = ports->Capacity()};
  });
  if (cfg.SIPTranslator.RelayThreads < 0) {
    return common::Failf("app - Run - RELAY_THREADS must not be negative, got {}", cfg.SIPTranslator.RelayThreads);
  }
  auto supervisor = process::Supervisor::New();
  if (!supervisor) return common::Failf("app - Run - can't start the process supervisor: {}", supervisor.error());
  parts.supervisor = *supervisor;
  auto relayEngine = rtp::RelayEngine::Create(static_cast<size_t>(cfg.SIPTranslator.RelayThreads), "relay");
  if (!relayEngine) return common::Failf("app - Run - can't start the relay engine: {}", relayEngine.error());
  parts.relayEngine = *relayEngine;
  auto registry = translators::NewSipTranslatorService(
      config_, logger_, std::make_shared<const clients::Capi>(*capi), std::make_shared<const clients::MK>(*mk), ports,
      translators::Options{.timers = parts.timers,
                           .workers = parts.workers,
                           .relayEngine = parts.relayEngine,
                           .metrics = parts.metrics,
                           .containerRuntime = {
                               .launcher = nullptr,
                               .supervisor = parts.supervisor,
                               .calls = calls_,
                           }});
  if (!registry) return common::Failf("app - Run - can't init the translator registry: {}", registry.error());
  parts.registry = *registry;
  parts.capacity = std::make_shared<control::Capacity>(control::Capacity::Options{
      .maxOutputs = cfg.Fleet.MaxOutputs,
      .maxCpuLoad = cfg.Fleet.MaxCPULoad,
      .outputs = parts.registry->Outputs()});
  parts.capacity->Start(parts.timers->Loop());
  parts.capacitySource->Set([capacity = parts.capacity, ports] {
    metrics::CapacityFigures f = capacity->Figures();
    // An output takes two blocks of two port numbers.
    f.PortOutputs = ports->Capacity() / 2;
    return f;
  });

  // 7. Control server; a listener error ends the process.
  parts.controlServer = std::make_shared<control::Server>(config_, logger_, *capi, parts.registry, *parts.metrics,
                                                          control::Fleet{parts.capacity, [] { return RequestDrain(); }});
  parts.controlThread = std::thread([server = parts.controlServer, log = logger_] {
    if (auto r = server->Start(); !r) log.Fatal(r.error());
  });

  // 8. HTTP endpoints; a listener error ends the process. The service metrics
  // are registered first, so that the first scrape finds them.
  if (auto r = parts.metrics->RegisterMetrics(); !r) {
    return common::Failf("app - Run - can't init http server: rpc error: code = Internal desc = {}", r.error());
  }
  auto httpServer = http::NewServer(
      cfg, logger_, parts.metrics, [source = parts.capacitySource] { return source->Read(); },
      [control = parts.controlServer] { return control->Accepting(); });
  if (!httpServer) return common::Failf("app - Run - can't init http server: {}", httpServer.error());
  httpServer_ = *httpServer;
  if (auto r = parts.metrics->RegisterCapacityMetrics([source = parts.capacitySource] { return source->Read(); }); !r) {
    logger_.Warnf("capacity metrics: {}", r.error());
  }
  parts.httpThread = std::thread([srv = httpServer_, log = logger_] {
    if (auto err = srv->Start(); !err.Is(http::kErrServerClosed)) log.Fatal(err);
  });

  gracefulDown(parts);
  return {};
}

void App::deregister() {
  const config::Config& cfg = *config_;
  // Without this the periodic task could register the instance again right
  // after it was removed, leaving a stale entry behind.
  cnsul_->StopReRegistration();
  std::vector<consul::CatalogService> entries;
  if (auto r = cnsul_->GetService(cfg.Consul.ServiceGroup, ""); r) {
    entries = std::move(*r);
  } else {
    logger_.Warnf("error get service {} instances, err={}", cfg.ServiceNodeID, r.error());
  }
  for (const auto& e : entries) {
    if (e.Service.ID != cfg.ServiceNodeID) continue;
    if (auto r = cnsul_->DeregisterService(e.Service.Node, cfg.ServiceNodeID); !r) {
      logger_.Warnf("error deregister service {}, err={}", cfg.ServiceNodeID, r.error());
      continue;
    }
    logger_.Infof("deregister service {} complete", cfg.ServiceNodeID);
    break;
  }
}

void App::drain(Parts& parts) {
  const int64_t timeoutSec = config_->Fleet.DrainTimeoutSec;
  const translators::OutputCount& outputs = *parts.registry->Outputs();
  logger_.Infof("drain started: {} outputs running, timeout {}", outputs.Running(),
                timeoutSec > 0 ? fmt::format("{}s", timeoutSec) : std::string("none"));
  parts.capacity->SetDraining();
  // Deregistering takes the instance out of the catalog at once; a critical
  // check would keep it listed (and re-registration could revive it) until the
  // agent next runs the check.
  if (cnsul_) {
    deregister();
    parts.deregistered = true;
  }
  // The main thread only waits: the polls run on the timers, and a stop
  // signal cuts the drain short.
  std::atomic<bool> ended{false};
  auto d = Drain::Start({.timers = parts.timers,
                         .outputs = [&outputs] { return outputs.Running(); },
                         .timeout = std::chrono::seconds(std::max<int64_t>(timeoutSec, 0)),
                         .extendStop = [](std::chrono::microseconds more) { NotifyStopTakesLonger(more); },
                         .onEnd =
                             [&ended](DrainEnd) {
                               ended.store(true);
                               WakeStopSignalWaiters();
                             },
                         .logger = logger_});
  const int sig = WaitForStopSignalOr([&ended] { return ended.load(); });
  if (d->Stop() && sig != 0) {
    logger_.Infof("drain ended: signal {}, stopping {} outputs now", sig, parts.registry->Count());
  }
}

// The shutdown, in this order: refuse new outputs; drain when asked; leave
// service discovery; stop every output, also one that was still starting,
// and wait for their teardowns and notices (the control server meanwhile
// answers AddOutput that the service is shutting down, and serves the
// outputs still there); end the control server (calls in progress get a
// bounded time); end the sampler and the HTTP endpoints; then the loops,
// timers and call loop the outputs ran on. Every thread made here is joined,
// so Start returns to main and the process exits from there.
void App::gracefulDown(Parts& parts) {
  ArmStopSignals();
  // Only once the signals are armed: a service manager may send its stop
  // right after READY=1.
  NotifyReadyWhenListening(*httpServer_, config_->GRPC.Port,
                           netaddr::ParseListenHost("GRPC_LISTEN_ADDR", config_->GRPC.ListenAddr).value_or(""), logger_);
  // A drain is the start of a stop as much as a stop signal is.
  const bool drainRequested = WaitForStopOrDrain() == 0;
  if (!drainRequested) parts.registry->StopAccepting();
  NotifyStopping();
  if (drainRequested) {
    drain(parts);
    parts.registry->StopAccepting();
    // Time for the stops of the outputs still running.
    NotifyStopTakesLonger(kShutdownAfterDrain);
  }

  if (cnsul_ && !parts.deregistered) deregister();
  if (cnsul_) cnsul_->StopReRegistration();
  parts.registry->KillAllContainers();
  parts.controlServer->Shutdown(std::chrono::system_clock::now() + kControlShutdownGrace);
  parts.controlThread.join();
  parts.capacity->Stop();
  httpServer_->Stop();
  parts.httpThread.join();
  // Every translator has stopped its relay and its container by now.
  parts.relayEngine->Stop();
  parts.supervisor->Stop();
  parts.workers->Stop();
  parts.timers->Stop();
  calls_->Stop();
}

}  // namespace app
