/*
 * Runs a gRPC server whose two services answer from settings that can change while it runs. Each
 * handler turns its request into a ReceivedCall and hands it to Receive, which picks the answer,
 * records the call and tells the observer; the handler then waits in Delay and replies. Settings,
 * recorded calls and the stop flag share mu_, and cv_ wakes both WaitForCalls and delayed replies.
 * The server holds plain pointers to the services, so Stop must finish before they are destroyed.
 */
#include "platform/fake_platform.h"

#include <fstream>
#include <sstream>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "api_client/api_client.grpc.pb.h"
#include "mediacontroller/mediacontroller.grpc.pb.h"

namespace platform {
namespace {

// How often a delayed reply looks whether its caller gave up.
constexpr auto kDelaySlice = std::chrono::milliseconds(20);

common::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Failf("open {}: can't read", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fills in what the context knows, and the handlers add the request's fields. The deadline stays
// unset if the client gave none, which gRPC reports as time_point::max(). The common name is read
// only for an authenticated peer, so it stays empty without TLS.
ReceivedCall NewCall(std::string_view method, const grpc::ServerContext& ctx) {
  ReceivedCall call;
  call.method = std::string(method);
  call.peer = ctx.peer();
  call.received_at = std::chrono::system_clock::now();
  if (ctx.deadline() != std::chrono::system_clock::time_point::max()) call.deadline = ctx.deadline();
  if (auto auth = ctx.auth_context(); auth && auth->IsPeerAuthenticated()) {
    auto cn = auth->FindPropertyValues("x509_common_name");
    if (!cn.empty()) call.client_common_name = std::string(cn.front().data(), cn.front().size());
  }
  return call;
}

}  // namespace

class FakePlatform::Gateway final : public proto::ApiClients::Service {
 public:
  explicit Gateway(FakePlatform& p) : p_(p) {}

  // proto::ApiClients::Service
  grpc::Status GetEventByID(grpc::ServerContext* ctx, const proto::GetEventByIDRequest* req,
                            proto::EventResponse* resp) override {
    ReceivedCall call = NewCall(kGetEventByID, *ctx);
    call.event_id = req->event_id();
    const Answer a = p_.Receive(std::move(call));
    // The call is already recorded at this point, so WaitForCalls can report it while the reply is
    // still held back.
    p_.Delay(a.reply.delay, [ctx] { return ctx->IsCancelled(); });
    if (a.reply.code != grpc::StatusCode::OK) return {a.reply.code, a.reply.message};
    // Without a slug the reply is OK but carries no event, which is how SetEventMissing shows to
    // the client.
    if (a.slug) {
      resp->mutable_event()->set_id(req->event_id());
      resp->mutable_event()->set_slug(*a.slug);
    }
    return grpc::Status::OK;
  }

  grpc::Status GetTechUser(grpc::ServerContext* ctx, const proto::GetTechUserRequest* req,
                           proto::AuthResponse* resp) override {
    ReceivedCall call = NewCall(kGetTechUser, *ctx);
    call.roles.assign(req->roles().begin(), req->roles().end());
    call.org_id = req->orgid();
    const Answer a = p_.Receive(std::move(call));
    p_.Delay(a.reply.delay, [ctx] { return ctx->IsCancelled(); });
    if (a.reply.code != grpc::StatusCode::OK) return {a.reply.code, a.reply.message};
    resp->set_accesstoken(a.access_token);
    resp->set_refreshtoken(a.refresh_token);
    return grpc::Status::OK;
  }

 private:
  FakePlatform& p_;
};

class FakePlatform::Controller final : public mediacontroller::mediacontroller::Service {
 public:
  explicit Controller(FakePlatform& p) : p_(p) {}

  // mediacontroller::mediacontroller::Service
  grpc::Status RemoveOutputSipTranslator(grpc::ServerContext* ctx, const siptranslator::RemoveOutputRequest* req,
                                         google::protobuf::Empty*) override {
    ReceivedCall call = NewCall(kRemoveOutputSipTranslator, *ctx);
    call.event_id = req->eventid();
    call.output_id = req->outputid();
    call.has_proxy_info = req->has_proxyinfo();
    const Answer a = p_.Receive(std::move(call));
    p_.Delay(a.reply.delay, [ctx] { return ctx->IsCancelled(); });
    if (a.reply.code != grpc::StatusCode::OK) return {a.reply.code, a.reply.message};
    return grpc::Status::OK;
  }

 private:
  FakePlatform& p_;
};

FakePlatform::FakePlatform() = default;

FakePlatform::~FakePlatform() { Stop(); }

common::Result<std::unique_ptr<FakePlatform>> FakePlatform::Start(const Options& options) {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (options.tls) {
    auto cert = ReadFile(options.tls->cert);
    if (!cert) return std::unexpected(cert.error());
    auto key = ReadFile(options.tls->key);
    if (!key) return std::unexpected(key.error());
    std::string client_ca;
    if (!options.tls->client_ca.empty()) {
      auto ca = ReadFile(options.tls->client_ca);
      if (!ca) return std::unexpected(ca.error());
      client_ca = std::move(*ca);
    }
    // Without a client CA no client certificate is asked for. With one, each client must present a
    // certificate that verifies against it.
    grpc::SslServerCredentialsOptions ssl(client_ca.empty()
                                              ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                              : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = client_ca;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(ssl);
  }

  std::unique_ptr<FakePlatform> p(new FakePlatform());
  p->gateway_ = std::make_unique<Gateway>(*p);
  p->controller_ = std::make_unique<Controller>(*p);
  grpc::ServerBuilder builder;
  // BuildAndStart writes the bound port through this pointer, so the FakePlatform must exist
  // before the server. A 0 left there means that the bind failed.
  builder.AddListeningPort(options.listen, creds, &p->port_);
  builder.RegisterService(p->gateway_.get());
  builder.RegisterService(p->controller_.get());
  p->server_ = builder.BuildAndStart();
  if (!p->server_ || p->port_ == 0) return common::Failf("platform: can't listen on {}", options.listen);
  const size_t colon = options.listen.rfind(':');
  p->address_ = fmt::format("{}:{}", options.listen.substr(0, colon), p->port_);
  return p;
}

void FakePlatform::Stop() {
  // Held for the whole shutdown, so a second caller waits and then finds server_ empty. mu_ is
  // released before Shutdown, because running handlers need it in Receive and Delay, and Wait
  // would otherwise never return.
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) {
    // An immediate deadline cancels the calls still running; delayed ones
    // wake up on stopping_ and return.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }
}

void FakePlatform::SetSlug(const std::string& event_id, std::string slug) {
  std::lock_guard lock(mu_);
  slugs_[event_id] = std::move(slug);
}

void FakePlatform::SetEventMissing(const std::string& event_id) {
  std::lock_guard lock(mu_);
  // An entry holding nullopt differs from no entry: the first answers without an event, the second
  // falls back to the default slug. SetSlug writes the same map, so the later call wins.
  slugs_[event_id] = std::nullopt;
}

void FakePlatform::SetDefaultSlug(std::string slug) {
  std::lock_guard lock(mu_);
  default_slug_ = std::move(slug);
}

void FakePlatform::SetTokens(std::string access_token, std::string refresh_token) {
  std::lock_guard lock(mu_);
  access_token_ = std::move(access_token);
  refresh_token_ = std::move(refresh_token);
}

void FakePlatform::SetReply(std::string_view method, Reply reply) {
  std::lock_guard lock(mu_);
  // Replaces code, message and delay together, so a failure that is also delayed has to be set in
  // one Reply.
  replies_.insert_or_assign(std::string(method), std::move(reply));
}

void FakePlatform::SetObserver(std::function<void(const ReceivedCall&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::vector<ReceivedCall> FakePlatform::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<ReceivedCall> FakePlatform::Calls(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<ReceivedCall> out;
  for (const ReceivedCall& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

bool FakePlatform::WaitForCalls(std::string_view method, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Calls recorded before the wait count too, so an early one isn't missed. Receive wakes this for
  // each new call, and false means that fewer than n were recorded by the timeout.
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const ReceivedCall& c : calls_) count += c.method == method ? 1 : 0;
    return count >= n;
  });
}

void FakePlatform::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

FakePlatform::Answer FakePlatform::Receive(ReceivedCall call) {
  Answer a;
  std::function<void(const ReceivedCall&)> observer;
  {
    std::lock_guard lock(mu_);
    if (auto it = replies_.find(call.method); it != replies_.end()) a.reply = it->second;
    if (call.method == kGetEventByID) {
      // An entry gives its slug or, as nullopt, a missing event. With no entry the default slug
      // applies, and if that is empty the event ID itself: event e7 gets the slug e7.
      if (auto it = slugs_.find(call.event_id); it != slugs_.end()) {
        a.slug = it->second;
      } else {
        a.slug = default_slug_.empty() ? call.event_id : default_slug_;
      }
    }
    a.access_token = access_token_;
    a.refresh_token = refresh_token_;
    calls_.push_back(call);
    // Copied so that it can run without the lock: the observer may then call Calls or a setter
    // without deadlock. Handlers can run in parallel, so it must cope with concurrent calls.
    observer = observer_;
  }
  cv_.notify_all();
  if (observer) observer(call);
  return a;
}

void FakePlatform::Delay(std::chrono::milliseconds delay, const std::function<bool()>& cancelled) const {
  if (delay <= std::chrono::milliseconds::zero()) return;
  const auto until = std::chrono::steady_clock::now() + delay;
  std::unique_lock lock(mu_);
  // The wait gives up mu_ while it sleeps, so other calls go on. A client's cancel doesn't signal
  // cv_, hence the slices: 50 ms is slept as 20, 20 and 10 unless a notify comes sooner. On stop
  // or cancel this returns early and the handler goes on to its reply.
  while (!stopping_ && !cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kDelaySlice));
  }
}

}  // namespace platform
