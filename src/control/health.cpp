/*
 * Answers gRPC health checks from one mutex-guarded table of serving flags by service name. The
 * service and the handles it gives out share that table, so a status set through either shows in
 * both. Setters change the flags under the lock and then wake the open watches; Check reads the
 * table once, while Watch loops, writing to its stream when the status differs from the one last
 * sent. Shutdown is one-way: no flag turns true after it.
 */
#include "control/health.h"

#include <chrono>
#include <optional>
#include <utility>

#include "common/mutex.h"

namespace control {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

namespace {

// How often an open Watch looks whether its client has gone: the synchronous
// API tells a handler of a cancelled call only when asked.
constexpr auto kWatchCancelPoll = std::chrono::seconds(1);

}  // namespace

struct HealthService::Statuses {
  common::Mutex mu;
  common::CondVar changed;
  std::map<std::string, bool> serving GUARDED_BY(mu){{"", true}};
  bool shutdown GUARDED_BY(mu) = false;

  void set(const std::string& service, bool on) {
    {
      common::MutexLock lock(mu);
      // After shutdown a name set for the first time is still added, as false, so it reads
      // NOT_SERVING instead of unknown.
      serving[service] = on && !shutdown;
    }
    changed.NotifyAll();
  }
  void setAll(bool on) {
    {
      common::MutexLock lock(mu);
      if (shutdown) return;
      for (auto& [name, s] : serving) s = on;
    }
    changed.NotifyAll();
  }
  void shutDown() {
    {
      common::MutexLock lock(mu);
      shutdown = true;
      for (auto& [name, s] : serving) s = false;
    }
    changed.NotifyAll();
  }
  // Looks up without inserting, so asking for an unknown name doesn't make it known to a later
  // setAll.
  HealthCheckResponse::ServingStatus statusLocked(const std::string& service) const REQUIRES(mu) {
    auto it = serving.find(service);
    if (it == serving.end()) return HealthCheckResponse::SERVICE_UNKNOWN;
    return it->second ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
  }
};

namespace {

class healthHandle final : public grpc::HealthCheckServiceInterface {
 public:
  explicit healthHandle(std::shared_ptr<HealthService::Statuses> s) : s_(std::move(s)) {}
  // grpc::HealthCheckServiceInterface
  void SetServingStatus(const std::string& service, bool serving) override { s_->set(service, serving); }
  void SetServingStatus(bool serving) override { s_->setAll(serving); }
  void Shutdown() override { s_->shutDown(); }

 private:
  const std::shared_ptr<HealthService::Statuses> s_;
};

}  // namespace

HealthService::HealthService() : statuses_(std::make_shared<Statuses>()) {}

std::unique_ptr<grpc::HealthCheckServiceInterface> HealthService::Handle() {
  return std::make_unique<healthHandle>(statuses_);
}

void HealthService::SetServingStatus(const std::string& service, bool serving) { statuses_->set(service, serving); }
void HealthService::SetServingStatus(bool serving) { statuses_->setAll(serving); }
void HealthService::Shutdown() { statuses_->shutDown(); }

grpc::Status HealthService::Check(grpc::ServerContext*, const HealthCheckRequest* req, HealthCheckResponse* resp) {
  HealthCheckResponse::ServingStatus status;
  {
    common::MutexLock lock(statuses_->mu);
    status = statuses_->statusLocked(req->service());
  }
  if (status == HealthCheckResponse::SERVICE_UNKNOWN) return {grpc::StatusCode::NOT_FOUND, "service name unknown"};
  resp->set_status(status);
  return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* ctx, const HealthCheckRequest* req,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  Statuses& s = *statuses_;
  // Empty until the first write, so the current status goes out at once, whatever it is.
  std::optional<HealthCheckResponse::ServingStatus> sent;
  common::UniqueLock lock(s.mu);
  for (;;) {
    const HealthCheckResponse::ServingStatus now = s.statusLocked(req->service());
    const bool last = s.shutdown;
    if (now != sent) {
      // A slow client may block Write; holding the lock meanwhile would stall the setters, Check
      // and the other watches.
      lock.Unlock();
      HealthCheckResponse resp;
      resp.set_status(now);
      if (!writer->Write(resp)) return {grpc::StatusCode::CANCELLED, "the client has gone"};
      sent = now;
      lock.Lock();
      continue;  // it may have changed again while it was written
    }
    // Reached only once the current status has been sent: a watch that last sent SERVING first
    // writes NOT_SERVING, loops, finds nothing new and ends here.
    if (last) return {grpc::StatusCode::UNAVAILABLE, "the server is shutting down"};
    if (ctx->IsCancelled()) return {grpc::StatusCode::CANCELLED, "the client has gone"};
    // Wakes for a change to any name, or after the poll interval; the loop rechecks everything, so
    // a needless wake-up sends nothing.
    s.changed.WaitFor(s.mu, kWatchCancelPoll);
  }
}

}  // namespace control
