#include "control/server.h"

#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <new>
#include <optional>
#include <system_error>
#include <string_view>
#include <thread>
#include <utility>

#include "common/grpc_status.h"
#include "config/config.h"
#include "control/listener.h"
#include "control/reflection_v1.h"
#include "control/status.h"
#include "metrics/metrics.h"

namespace control {
namespace {

// A call without a deadline reports the infinite future.
bool checkContextDeadline(const grpc::ServerContext* ctx) {
  return ctx != nullptr && ctx->deadline() < std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365);
}

// gRPC's own limit for a connection's handshake.
constexpr int64_t kGrpcHandshakeTimeoutMs = 120'000;
constexpr std::chrono::milliseconds kListenerCheckPeriod{1000};
// How long a probe waits to be accepted; a listener that accepts takes
// microseconds.
constexpr std::chrono::milliseconds kProbeHold{500};
// Four checks in a row (three and a half seconds) that found a connection
// waiting after the hold.
constexpr int kDeadListenerChecks = 4;
// Calls in progress when a dead listener ends serving get this long.
constexpr std::chrono::seconds kDeadListenerGrace{1};

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string Sha256(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Server::Server(std::shared_ptr<const config::Config> config, logger::Logger logger, clients::Capi capiClient,
               std::shared_ptr<translators::SipTranslatorService> sipTranslatorService,
               metrics::ServiceMetrics& metrics, Fleet fleet)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      capiClient_(std::move(capiClient)),
      sipTranslatorService_(std::move(sipTranslatorService)),
      metrics_(metrics),
      fleet_(std::move(fleet)),
      health_(std::make_unique<HealthService>()) {
  if (fleet_.requestDrain) {
    admin_ = std::make_unique<AdminService>(logger_.Named("admin"), fleet_, sipTranslatorService_,
                                            config_->GRPC.AdminToken);
  }
}

Server::~Server() {
  // The listener points into the gRPC server about to go.
  if (fleet_.capacity) fleet_.capacity->OnServingChange(nullptr);
}

AdminService::AdminService(logger::Logger logger, Fleet fleet,
                           std::shared_ptr<translators::SipTranslatorService> registry, std::string_view adminToken)
    : logger_(std::move(logger)),
      fleet_(std::move(fleet)),
      registry_(std::move(registry)),
      tokenDigest_(adminToken.empty() ? std::string() : Sha256(adminToken)) {}

grpc::Status AdminService::authorize(const grpc::ServerContext* ctx, std::string_view method) const {
  if (tokenDigest_.empty()) return grpc::Status::OK;
  constexpr std::string_view kScheme = "Bearer ";
  const auto& metadata = ctx->client_metadata();
  const auto it = metadata.find("authorization");
  grpc::Status refused;
  if (it == metadata.end()) {
    refused = {grpc::StatusCode::UNAUTHENTICATED,
               "missing admin token: the call needs the metadata 'authorization: Bearer <token>'"};
  } else if (const std::string_view value(it->second.data(), it->second.size()); !StartsWithFold(value, kScheme)) {
    refused = {grpc::StatusCode::UNAUTHENTICATED,
               "missing admin token: the authorization metadata is not 'Bearer <token>'"};
  } else {
    // Digests compared in constant time: neither the token's length nor a
    // matching prefix shows in the time taken.
    const std::string presented = Sha256(value.substr(kScheme.size()));
    if (CRYPTO_memcmp(presented.data(), tokenDigest_.data(), tokenDigest_.size()) == 0) return grpc::Status::OK;
    refused = {grpc::StatusCode::PERMISSION_DENIED, "wrong admin token"};
  }
  logger_.Warnf("admin {} refused from {}: {}", method, ctx->peer(), refused.error_message());
  return refused;
}

grpc::Status AdminService::Drain(grpc::ServerContext* ctx, const siptranslator::admin::DrainRequest*,
                                 siptranslator::admin::DrainResponse* resp) {
  if (grpc::Status st = authorize(ctx, "Drain"); !st.ok()) return st;
  const bool started = fleet_.requestDrain();
  logger_.Infof("drain requested over the admin service, already draining={}", !started);
  resp->set_alreadydraining(!started);
  if (fleet_.capacity) resp->set_outputsrunning(fleet_.capacity->Figures().OutputsRunning);
  return grpc::Status::OK;
}

grpc::Status AdminService::List(grpc::ServerContext* ctx, const siptranslator::admin::ListRequest*,
                                siptranslator::admin::ListResponse* resp) {
  if (grpc::Status st = authorize(ctx, "List"); !st.ok()) return st;
  for (const auto& tr : registry_->Translators()) {
    siptranslator::admin::OutputInfo* out = resp->add_outputs();
    out->set_outputid(tr->ID());
    out->set_eventid(tr->EventID());
    out->set_videoaddr(tr->RetranslatorOutputVideoAddr());
    out->set_transcoderport(tr->TranscoderPort());
    out->set_videoport(tr->OutVideoPort());
    out->set_stopping(tr->Done().Raised());
  }
  return grpc::Status::OK;
}

common::Result<void> Server::Start() {
  const int64_t port = config_->GRPC.Port;
  auto listener = NewListener(*config_);
  if (!listener) {
    logger_.Error(listener.error());
    return std::unexpected(listener.error());
  }
  // A process-wide switch a builder reads when it is made; it only adds server
  // reflection to every later server.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.SetOption(ReflectionV1Option());
  int bound = 0;
  // A second instance on the same port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Control messages are a few hundred bytes: probing the bandwidth-delay
  // product only adds pings, and a timer per connection, to every call.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // What one peer may hold: calls at once on a connection (each holds a
  // thread of the synchronous server), connections without a call, threads,
  // memory.
  const config::GRPC& g = config_->GRPC;
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(g.MaxConcurrentStreams));
  const int64_t idleMs = g.MaxConnectionIdleSec * 1000;
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(std::min<int64_t>(idleMs, INT32_MAX)));
  // A connection that never finishes its handshake is idle too; gRPC's own
  // limit for it (120 s) stays where the idle time is longer.
  if (idleMs < kGrpcHandshakeTimeoutMs) {
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, static_cast<int>(idleMs));
  }
  grpc::ResourceQuota quota("control");
  quota.SetMaxThreads(static_cast<int>(g.MaxThreads));
  // gRPC 1.51 has no limit on the number of connections; a memory budget is
  // the bound it offers: once it is spent, it closes connections (those
  // without a call first) rather than take more.
  quota.Resize(static_cast<size_t>(g.MaxMemoryMB) << 20);
  builder.SetResourceQuota(quota);
  // The health service in place of gRPC's built-in one (see HealthService).
  builder.SetOption(std::make_unique<grpc::HealthCheckServiceServerBuilderOption>(health_->Handle()));
  builder.AddListeningPort(listener->address, listener->credentials, &bound);
  // The statuses are in place before the port opens: a client that connects
  // at once must not find the control service unknown.
  health_->SetServingStatus(true);
  if (fleet_.capacity) {
    HealthService* health = health_.get();
    fleet_.capacity->OnServingChange([health](bool serving) { health->SetServingStatus(kControlServiceName, serving); });
  } else {
    health_->SetServingStatus(kControlServiceName, true);
  }
  builder.RegisterService(this);
  builder.RegisterService(health_.get());
  if (admin_) builder.RegisterService(admin_.get());
  std::unique_ptr<grpc::Server> server;
  if (port >= 0 && port <= 65535) server = builder.BuildAndStart();
  if (!server || bound == 0) {
    common::Error err(fmt::format("listen tcp {}: bind: address already in use or not permitted", listener->shown));
    logger_.Error(err);
    return std::unexpected(err);
  }
  grpc::Server* running = nullptr;
  {
    common::MutexLock lock(serverMutex_);
    if (shutdown_) {
      server->Shutdown();
      return {};
    }
    server_ = std::move(server);
    listenFds_ = ListeningSockets(bound);
    accepting_ = true;  // publishes listenFds_
    running = server_.get();
  }
  logger_.Infof("Start serve at {}", listener->shown);
  std::thread watcher([this] { watchListener(listenFds_); });
  // Only this call sets server_, and nothing resets it while it runs.
  running->Wait();
  {
    common::MutexLock lock(watchMutex_);
    stopWatching_ = true;
  }
  watchCv_.NotifyAll();
  watcher.join();
  accepting_ = false;
  common::MutexLock lock(serverMutex_);
  if (listenerDead_) return common::Failf("grpc: the listener at {} no longer accepts connections", listener->shown);
  if (shutdown_) return {};
  return common::Fail("grpc: the server has been stopped");
}

bool Server::Accepting() const {
  // The queue is read now as well: between two checks a listener that
  // stopped accepting must not pass for one that does.
  return accepting_.load() && AcceptQueueLength(listenFds_) == 0;
}

void Server::watchListener(const std::vector<int>& fds) {
  // gRPC gives up a listener for good when an accept fails for want of a
  // descriptor; it then keeps the socket open, so that the kernel goes on
  // completing connections that wait forever. A queue that stays filled
  // across checks tells it; the probe makes sure something waits there even
  // when no peer is calling, and is held only for a moment so that the
  // process keeps no descriptor for it.
  int stuckChecks = 0;
  bool dead = false;
  {
    common::MutexLock lock(watchMutex_);
    while (!stopWatching_) {
      const int probe = ConnectProbe(fds);
      const bool noDescriptor = probe < 0 && (errno == EMFILE || errno == ENFILE);
      watchCv_.WaitFor(watchMutex_, kProbeHold, [this]() REQUIRES(watchMutex_) { return stopWatching_; });
      // Once stopping, the descriptors may be gone already.
      const int64_t waiting = stopWatching_ ? 0 : AcceptQueueLength(fds);
      CloseProbe(probe);
      if (stopWatching_) break;
      stuckChecks = waiting > 0 ? stuckChecks + 1 : 0;
      accepting_ = waiting <= 0 && !noDescriptor;
      if (stuckChecks >= kDeadListenerChecks) {
        dead = true;
        break;
      }
      watchCv_.WaitFor(watchMutex_, kListenerCheckPeriod - kProbeHold,
                       [this]() REQUIRES(watchMutex_) { return stopWatching_; });
    }
  }
  if (dead) shutdownDeadListener();
}

void Server::shutdownDeadListener() {
  logger_.Error("the control port no longer accepts connections (descriptors ran out); serving ends");
  common::MutexLock lock(serverMutex_);
  if (shutdown_) return;
  shutdown_ = true;
  listenerDead_ = true;
  accepting_ = false;
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + kDeadListenerGrace);
}

void Server::Shutdown(std::chrono::system_clock::time_point deadline) {
  {
    // The watcher reads descriptors that the gRPC shutdown closes.
    common::MutexLock lock(watchMutex_);
    stopWatching_ = true;
  }
  watchCv_.NotifyAll();
  accepting_ = false;
  common::MutexLock lock(serverMutex_);
  if (shutdown_) return;
  shutdown_ = true;
  if (server_) server_->Shutdown(deadline);
}

template <typename Req, typename Handler>
grpc::Status Server::serverInterceptor(grpc::ServerContext* ctx, std::string_view fullMethod, const Req& req,
                                       Handler&& handler) {
  const auto start = std::chrono::steady_clock::now();
  CallContext call{checkContextDeadline(ctx) ? ctx->deadline() : std::chrono::system_clock::now() + kDefaultCallDeadline};
  grpc::Status status;
  // The handlers answer with error values; this only keeps a library's
  // exception (a thread or memory the system refused) from reaching gRPC,
  // which would answer UNKNOWN.
  try {
    status = handler(call, req);
  } catch (const std::system_error& e) {
    status = ToStatus(common::SystemError(e.code().value(), fmt::format("unexpected failure: {}", e.what())));
  } catch (const std::bad_alloc& e) {
    status = ToStatus(common::SystemError(ENOMEM, fmt::format("unexpected failure: {}", e.what())));
  } catch (const std::exception& e) {
    status = {grpc::StatusCode::INTERNAL, fmt::format("unexpected failure: {}", e.what())};
  }
  metrics_.SetRequestTime(fullMethod, static_cast<double>(ElapsedMs(start)));
  makeLoggerMsg(fullMethod, req, status, start);
  return status;
}

void Server::makeLoggerMsg(std::string_view fullMethod, const google::protobuf::Message& req,
                           const grpc::Status& status, std::chrono::steady_clock::time_point start) const {
  const int64_t ms = ElapsedMs(start);
  if (!status.ok()) {
    logger_.Warnf("Method '{}' error,err='{}', request='{}', response='{}', time='{}' ms", fullMethod,
                  common::StatusText(status), req.ShortDebugString(), "<nil>", ms);
  } else {
    logger_.Infof("Method '{}' success, request='{}', response='{}', time='{}' ms", fullMethod,
                  req.ShortDebugString(), "", ms);
  }
}

#define SIPTRANSLATOR_FRAMED(Method, Req)                                                                    \
  grpc::Status Server::Method(grpc::ServerContext* ctx, const siptranslator::Req* req,                         \
                              google::protobuf::Empty* /*resp*/) {                                           \
    return serverInterceptor(ctx, "/siptranslator.Siptranslator/" #Method, *req,                              \
                             [this](const CallContext& c, const siptranslator::Req& r) { return Method(c, r); }); \
  }
SIPTRANSLATOR_FRAMED(AddOutput, AddOutputRequest)
SIPTRANSLATOR_FRAMED(RemoveOutput, RemoveOutputRequest)
SIPTRANSLATOR_FRAMED(RequestKeyFrame, RequestKeyFrameRequest)
SIPTRANSLATOR_FRAMED(SetBitrate, SetBitrateRequest)
SIPTRANSLATOR_FRAMED(SetVideoOutputParams, VideoOutputParamsRequest)
SIPTRANSLATOR_FRAMED(RequestNack, RequestNackRequest)
SIPTRANSLATOR_FRAMED(SetOutputLive, SetOutputLiveRequest)
#undef SIPTRANSLATOR_FRAMED

grpc::Status Server::AddOutput(const CallContext& ctx, const siptranslator::AddOutputRequest& req) {
  auto rid = config::NewUUID();
  logger::Logger log =
      logger_.Named("AddOutput").With({{"rid", rid ? *rid : std::string()}, {"request", req.ShortDebugString()}});

  if (!req.has_output() || !req.output().has_quality() || req.output().videopayload() <= 0 ||
      req.output().id().empty() || req.output().videoaddr().empty()) {
    log.Error(kErrNilInput.Message());
    return ToStatus(kErrNilInput);
  }
  // These texts become arguments and environment of the container manager,
  // which end at a NUL byte: refuse them rather than pass them on cut short.
  for (const auto& [name, text] : {std::pair<std::string_view, const std::string&>{"SessionID", req.sessionid()},
                                   {"Output.HideSessionID", req.output().hidesessionid()}}) {
    if (text.find('\0') != std::string::npos) {
      const auto err = common::Error::Wrap(kErrInvalidInput, fmt::format("invalid {}: contains a NUL byte", name));
      log.Error(err.Message());
      return ToStatus(err);
    }
  }

  // Before anything is asked of the platform or allocated: a refused call
  // leaves nothing behind. The place is held until the output is registered.
  if (!sipTranslatorService_->Accepting()) {
    log.Warn(translators::kErrShuttingDown.Message());
    return ToStatus(translators::kErrShuttingDown);
  }
  std::optional<Capacity::Reservation> place;
  if (fleet_.capacity) {
    auto admitted = fleet_.capacity->Admit(req.output());
    if (!admitted) {
      log.Warn(admitted.error().Message());
      return ToStatus(admitted.error());
    }
    place.emplace(std::move(*admitted));
  }

  auto techUser = capiClient_.GetTechUser(ctx.deadline);
  if (!techUser) {
    log.Named("capiClient.Client.GetTechUser").Error(techUser.error().Message());
    return ToStatus(common::Error(fmt::format("capi err: {}", techUser.error())));
  }

  translators::TechUserTokensDTO tokens{.AccessKey = techUser->accesstoken(), .RefreshKey = techUser->refreshtoken()};
  auto added = sipTranslatorService_->InitAndStartSipTranslator(req.eventid(), req.sessionid(), req.output(),
                                                                std::move(tokens));
  if (!added) return ToStatus(added.error());
  return grpc::Status::OK;
}

grpc::Status Server::RemoveOutput(const CallContext&, const siptranslator::RemoveOutputRequest& req) {
  if (auto r = sipTranslatorService_->StopSipTranslator(req.outputid()); !r) return ToStatus(r.error());
  return grpc::Status::OK;
}

grpc::Status Server::RequestKeyFrame(const CallContext&, const siptranslator::RequestKeyFrameRequest& req) {
  auto tr = sipTranslatorService_->SipTranslatorByOutputID(req.outputid());
  if (!tr) return ToStatus(tr.error());
  if (auto r = (*tr)->RequestKeyFrame(); !r) return ToStatus(r.error());
  return grpc::Status::OK;
}

grpc::Status Server::SetBitrate(const CallContext&, const siptranslator::SetBitrateRequest& req) {
  auto tr = sipTranslatorService_->SipTranslatorByOutputID(req.outputid());
  if (!tr) return ToStatus(tr.error());
  if (auto r = (*tr)->ChangeBitrate(req.bitrate()); !r) return ToStatus(r.error());
  return grpc::Status::OK;
}

grpc::Status Server::SetVideoOutputParams(const CallContext&, const siptranslator::VideoOutputParamsRequest&) {
  return {grpc::StatusCode::UNIMPLEMENTED, "method SetVideoOutputParams not implemented"};
}

grpc::Status Server::RequestNack(const CallContext&, const siptranslator::RequestNackRequest& req) {
  auto tr = sipTranslatorService_->SipTranslatorByOutputID(req.outputid());
  if (!tr) return ToStatus(tr.error());
  if (auto r = (*tr)->WriteNacks(req.nacks()); !r) return ToStatus(r.error());
  return grpc::Status::OK;
}

grpc::Status Server::SetOutputLive(const CallContext&, const siptranslator::SetOutputLiveRequest& req) {
  auto tr = sipTranslatorService_->SipTranslatorByOutputID(req.outputid());
  if (!tr) return ToStatus(tr.error());
  // Recording a ping is one atomic store: nothing is handed over and nothing
  // outlives the call, so keep-alives at any rate cost no thread.
  logger_.Debugf("Output {} get ping from external service event={}", req.outputid(), req.eventid());
  (*tr)->Ping();
  return grpc::Status::OK;
}

}  // namespace control
