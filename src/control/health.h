#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "grpc/health/v1/health.grpc.pb.h"

namespace control {

// grpc.health.v1.Health on the synchronous server's own threads. gRPC's
// built-in health service is written against the callback API, whose use
// alone starts a pool of completion-queue threads that take turns polling
// every descriptor of the process and hand each event over to the thread it
// is for: a cost on every call the process makes or answers.
//
// The server as a whole ("") starts SERVING; other names are unknown until
// their status is set. Check answers NOT_FOUND for an unknown name; Watch
// streams SERVICE_UNKNOWN for it, and every later change, until the call is
// cancelled or the status holder is shut down. Thread-safe.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  HealthService();

  // A handle for grpc::HealthCheckServiceServerBuilderOption: the server owns
  // it and reaches the statuses here through it (GetHealthCheckService). It
  // keeps the statuses alive; this service must outlive the server as every
  // registered service must.
  std::unique_ptr<grpc::HealthCheckServiceInterface> Handle();

  // Sets one name's status. After Shutdown every name reads NOT_SERVING.
  void SetServingStatus(const std::string& service, bool serving);
  // Sets every known name's status; nothing after Shutdown.
  void SetServingStatus(bool serving);
  // Every name NOT_SERVING for good; open watches end after telling so.
  void Shutdown();

  // grpc::health::v1::Health::Service
  grpc::Status Check(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override;
  grpc::Status Watch(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

  struct Statuses;

 private:
  const std::shared_ptr<Statuses> statuses_;
};

}  // namespace control
