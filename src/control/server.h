#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "clients/capi.h"
#include "common/error.h"
#include "common/mutex.h"
#include "config/config.h"
#include "control/capacity.h"
#include "control/health.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "translators/registry.h"
#include "admin/admin.grpc.pb.h"
#include "siptranslator/siptranslator.grpc.pb.h"

namespace control {

// What a handler sees of its call: the deadline it must honour (the caller's,
// or 5 seconds after arrival when the caller sent none).
struct CallContext {
  std::chrono::system_clock::time_point deadline;
};

// The name the control service is known by in health checks.
inline constexpr const char* kControlServiceName = "siptranslator.Siptranslator";

// What the control port offers beyond the control service itself.
struct Fleet {
  // Admission control for AddOutput and the serving state of health checks;
  // without it every AddOutput is admitted and the service always SERVING.
  std::shared_ptr<Capacity> capacity;
  // Asks the process to drain; true when this call started it. Without it
  // the admin service is not offered.
  std::function<bool()> requestDrain;
};

// "siptranslator.admin.Admin": starts a drain through Fleet::requestDrain and
// lists the registered outputs. With an admin token, a call without the
// metadata "authorization: Bearer <token>" is answered UNAUTHENTICATED, one
// with another token PERMISSION_DENIED, and nothing is done.
class AdminService final : public siptranslator::admin::Admin::Service {
 public:
  // An empty `adminToken` lets every call through.
  AdminService(logger::Logger logger, Fleet fleet, std::shared_ptr<translators::SipTranslatorService> registry,
               std::string_view adminToken);
  grpc::Status Drain(grpc::ServerContext* ctx, const siptranslator::admin::DrainRequest* req,
                     siptranslator::admin::DrainResponse* resp) override;
  grpc::Status List(grpc::ServerContext* ctx, const siptranslator::admin::ListRequest* req,
                    siptranslator::admin::ListResponse* resp) override;

 private:
  // The refusal of a call without the admin token, or OK.
  grpc::Status authorize(const grpc::ServerContext* ctx, std::string_view method) const;

  const logger::Logger logger_;
  const Fleet fleet_;
  const std::shared_ptr<translators::SipTranslatorService> registry_;
  const std::string tokenDigest_;  // SHA-256 of the admin token; empty: none
};

// The control service "siptranslator.Siptranslator". Every call passes through
// serverInterceptor, which gives it a deadline, times it into the request-time
// metric and writes one log line. The same port serves grpc.health.v1.Health,
// server reflection and, with a drain function, the admin service.
class Server final : public siptranslator::Siptranslator::Service {
 public:
  // `metrics` receives every call's time and outlives the server.
  Server(std::shared_ptr<const config::Config> config, logger::Logger logger, clients::Capi capiClient,
         std::shared_ptr<translators::SipTranslatorService> sipTranslatorService, metrics::ServiceMetrics& metrics,
         Fleet fleet = {});
  ~Server() override;

  // Listens on GRPC_PORT at GRPC_LISTEN_ADDR (all interfaces when empty),
  // over TLS when GRPC_TLS_* are set (see NewListener), and serves until
  // Shutdown (success) or until the listener fails (that error).
  common::Result<void> Start();

  // True while serving with a listener that accepts connections: false while
  // a connection waits unaccepted, and from a check (once a second) that
  // found no descriptor free until the next. A listener that leaves
  // connections waiting for several checks in a row no longer accepts at
  // all: serving ends and Start returns an error, so that the process ends.
  bool Accepting() const;

  // Ends serving: new calls are refused at once, calls in progress may finish
  // until `deadline` and are cancelled then; Start then returns. Idempotent.
  void Shutdown(std::chrono::system_clock::time_point deadline = std::chrono::system_clock::now());

  // The handlers, without the frame (also used by in-process callers).
  grpc::Status AddOutput(const CallContext& ctx, const siptranslator::AddOutputRequest& req);
  grpc::Status RemoveOutput(const CallContext& ctx, const siptranslator::RemoveOutputRequest& req);
  grpc::Status RequestKeyFrame(const CallContext& ctx, const siptranslator::RequestKeyFrameRequest& req);
  grpc::Status SetBitrate(const CallContext& ctx, const siptranslator::SetBitrateRequest& req);
  grpc::Status SetVideoOutputParams(const CallContext& ctx, const siptranslator::VideoOutputParamsRequest& req);
  grpc::Status RequestNack(const CallContext& ctx, const siptranslator::RequestNackRequest& req);
  grpc::Status SetOutputLive(const CallContext& ctx, const siptranslator::SetOutputLiveRequest& req);

  // siptranslator::Siptranslator::Service
  grpc::Status AddOutput(grpc::ServerContext* ctx, const siptranslator::AddOutputRequest* req,
                         google::protobuf::Empty* resp) override;
  grpc::Status RemoveOutput(grpc::ServerContext* ctx, const siptranslator::RemoveOutputRequest* req,
                            google::protobuf::Empty* resp) override;
  grpc::Status RequestKeyFrame(grpc::ServerContext* ctx, const siptranslator::RequestKeyFrameRequest* req,
                               google::protobuf::Empty* resp) override;
  grpc::Status SetBitrate(grpc::ServerContext* ctx, const siptranslator::SetBitrateRequest* req,
                          google::protobuf::Empty* resp) override;
  grpc::Status SetVideoOutputParams(grpc::ServerContext* ctx, const siptranslator::VideoOutputParamsRequest* req,
                                    google::protobuf::Empty* resp) override;
  grpc::Status RequestNack(grpc::ServerContext* ctx, const siptranslator::RequestNackRequest* req,
                           google::protobuf::Empty* resp) override;
  grpc::Status SetOutputLive(grpc::ServerContext* ctx, const siptranslator::SetOutputLiveRequest* req,
                             google::protobuf::Empty* resp) override;

 private:
  template <typename Req, typename Handler>
  grpc::Status serverInterceptor(grpc::ServerContext* ctx, std::string_view fullMethod, const Req& req,
                                 Handler&& handler);
  void makeLoggerMsg(std::string_view fullMethod, const google::protobuf::Message& req, const grpc::Status& status,
                     std::chrono::steady_clock::time_point start) const;

  std::shared_ptr<const config::Config> config_;
  logger::Logger logger_;
  clients::Capi capiClient_;
  std::shared_ptr<translators::SipTranslatorService> sipTranslatorService_;
  metrics::ServiceMetrics& metrics_;
  const Fleet fleet_;
  std::unique_ptr<AdminService> admin_;  // present when fleet_.requestDrain is
  const std::unique_ptr<HealthService> health_;  // outlives server_, which reaches it

  // Checks the listening sockets `fds` once a second until stopWatching_.
  void watchListener(const std::vector<int>& fds);
  // Ends serving because the listener stopped accepting.
  void shutdownDeadListener();

  common::Mutex serverMutex_;  // never held together with watchMutex_
  std::unique_ptr<grpc::Server> server_ GUARDED_BY(serverMutex_);
  bool shutdown_ GUARDED_BY(serverMutex_) = false;
  bool listenerDead_ GUARDED_BY(serverMutex_) = false;

  common::Mutex watchMutex_;
  common::CondVar watchCv_;
  bool stopWatching_ GUARDED_BY(watchMutex_) = false;
  std::vector<int> listenFds_;  // written once before accepting_ is first set
  std::atomic<bool> accepting_{false};
};

// The default deadline of a call that arrives without one.
inline constexpr std::chrono::seconds kDefaultCallDeadline{5};

}  // namespace control
