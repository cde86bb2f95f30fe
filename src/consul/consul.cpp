#include "consul/consul.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/json.h"
#include "logger/logger.h"

namespace consul {

namespace pb = google::protobuf;

// ---- agent HTTP client ----

struct AgentAnswer {
  int status = 0;
  std::string body;
};

class AgentClient {
 public:
  AgentClient(std::string scheme, std::string host_port, std::string token, bool skip_verify, Options options)
      : scheme_(std::move(scheme)),
        host_port_(std::move(host_port)),
        token_(std::move(token)),
        skip_verify_(skip_verify),
        options_(std::move(options)) {}

  // One request; query pairs are form-encoded. Fails on transport errors and
  // on any status other than 2xx.
  common::Result<AgentAnswer> Do(std::string_view method, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& query,
                                 const std::string& body) const;

 private:
  const std::string scheme_;
  const std::string host_port_;
  const std::string token_;  // secret
  const bool skip_verify_;
  const Options options_;
};

namespace {

std::string escape(std::string_view s, bool path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (path && (c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                 c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=')) {
      keep = true;
    }
    if (keep) {
      out += ch;
    } else if (!path && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string transportError(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection: return "connection failed";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    case httplib::Error::Read: return "read failed or timed out";
    case httplib::Error::Write: return "write failed";
    case httplib::Error::SSLConnection: return "TLS connection failed";
    case httplib::Error::SSLLoadingCerts: return "TLS certificates could not be loaded";
    case httplib::Error::SSLServerVerification: return "TLS certificate verification failed";
    case httplib::Error::Canceled: return "answer too large";
    default: return httplib::to_string(e);
  }
}

std::string_view methodName(std::string_view method) { return method == "PUT" ? "Put" : "Get"; }

}  // namespace

common::Result<AgentAnswer> AgentClient::Do(std::string_view method, const std::string& path,
                                            const std::vector<std::pair<std::string, std::string>>& query,
                                            const std::string& body) const {
  std::string target = escape(path, true);
  for (size_t i = 0; i < query.size(); ++i) {
    target += i == 0 ? '?' : '&';
    target += escape(query[i].first, false);
    target += '=';
    target += escape(query[i].second, false);
  }
  std::string url = scheme_ + "://" + host_port_ + target;

  httplib::Client cli(scheme_ + "://" + host_port_);
  if (!cli.is_valid()) return common::Failf("{} \"{}\": invalid agent address", methodName(method), url);
  auto timeout = options_.RequestTimeout;
  cli.set_connection_timeout(timeout);
  cli.set_read_timeout(timeout);
  cli.set_write_timeout(timeout);
  cli.set_url_encode(false);  // the target is encoded above
  cli.set_keep_alive(false);
  if (scheme_ == "https") cli.enable_server_certificate_verification(!skip_verify_);

  httplib::Headers headers;
  if (!token_.empty()) headers.emplace("X-Consul-Token", token_);

  AgentAnswer answer;
  size_t limit = options_.MaxAnswerBytes;
  httplib::Request req;
  req.method = std::string(method);
  req.path = target;
  req.headers = headers;
  if (method == "PUT") {
    req.body = body;
    req.headers.emplace("Content-Type", "application/json");
  }
  req.content_receiver = [&answer, limit](const char* data, size_t n, uint64_t, uint64_t) {
    if (answer.body.size() + n > limit) return false;
    answer.body.append(data, n);
    return true;
  };
  auto res = cli.send(req);
  if (!res) return common::Failf("{} \"{}\": {}", methodName(method), url, transportError(res.error()));
  answer.status = res->status;
  if (answer.status < 200 || answer.status > 299) {
    std::string text = answer.body;
    if (text.size() > 1024) text.resize(1024);
    return common::Failf("Unexpected response code: {} ({})", answer.status, text);
  }
  return answer;
}

// ---- JSON ----

namespace {

common::Result<pb::Value> parseJson(std::string_view body, std::string_view what) {
  pb::Value v;
  auto st = pb::util::JsonStringToMessage(std::string(body), &v);
  if (!st.ok()) return common::Failf("decoding {}: {}", what, st.message().as_string());
  return v;
}

const pb::Value* member(const pb::Value& obj, const std::string& key) {
  if (obj.kind_case() != pb::Value::kStructValue) return nullptr;
  const auto& f = obj.struct_value().fields();
  auto it = f.find(key);
  if (it == f.end() || it->second.kind_case() == pb::Value::kNullValue) return nullptr;
  return &it->second;
}

common::Result<std::string> stringMember(const pb::Value& obj, const std::string& key) {
  const pb::Value* v = member(obj, key);
  if (v == nullptr) return std::string();
  if (v->kind_case() != pb::Value::kStringValue) return common::Failf("json: {} is not a string", key);
  return v->string_value();
}

common::Result<int64_t> intMember(const pb::Value& obj, const std::string& key) {
  const pb::Value* v = member(obj, key);
  if (v == nullptr) return 0;
  double d = v->kind_case() == pb::Value::kNumberValue ? v->number_value() : NAN;
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e15) {
    return common::Failf("json: {} is not an integer", key);
  }
  return static_cast<int64_t>(d);
}

common::Result<std::vector<std::string>> stringListMember(const pb::Value& obj, const std::string& key) {
  std::vector<std::string> out;
  const pb::Value* v = member(obj, key);
  if (v == nullptr) return out;
  if (v->kind_case() != pb::Value::kListValue) return common::Failf("json: {} is not a list", key);
  for (const auto& e : v->list_value().values()) {
    if (e.kind_case() != pb::Value::kStringValue) return common::Failf("json: {} holds a non-string", key);
    out.push_back(e.string_value());
  }
  return out;
}

common::Result<std::map<std::string, std::string>> stringMapMember(const pb::Value& obj, const std::string& key) {
  std::map<std::string, std::string> out;
  const pb::Value* v = member(obj, key);
  if (v == nullptr) return out;
  if (v->kind_case() != pb::Value::kStructValue) return common::Failf("json: {} is not an object", key);
  for (const auto& [k, e] : v->struct_value().fields()) {
    if (e.kind_case() != pb::Value::kStringValue) return common::Failf("json: {} holds a non-string", key);
    out.emplace(k, e.string_value());
  }
  return out;
}

// A JSON array answer (null counts as empty) of objects.
common::Result<std::vector<const pb::Value*>> objectList(const pb::Value& v, std::string_view what) {
  std::vector<const pb::Value*> out;
  if (v.kind_case() == pb::Value::kNullValue) return out;
  if (v.kind_case() != pb::Value::kListValue) return common::Failf("decoding {}: not a JSON array", what);
  for (const auto& e : v.list_value().values()) {
    if (e.kind_case() != pb::Value::kStructValue) return common::Failf("decoding {}: entry is not an object", what);
    out.push_back(&e);
  }
  return out;
}

void appendString(std::string& out, std::string_view s) { out += common::JsonQuoted(s); }

// Appends ,"key":"value" (or without the comma for the first member).
void addString(std::string& out, std::string_view key, std::string_view value) {
  if (out.back() != '{') out += ',';
  appendString(out, key);
  out += ':';
  appendString(out, value);
}

std::string registrationBody(const ServiceSettings& s) {
  const Service& svc = s.Service;
  const HKSettings& hk = s.HealthCheck;
  std::string out = "{";
  if (!svc.ID.empty()) addString(out, "ID", svc.ID);
  if (!svc.Name.empty()) addString(out, "Name", svc.Name);
  if (!svc.Tags.empty()) {
    if (out.back() != '{') out += ',';
    out += "\"Tags\":[";
    for (size_t i = 0; i < svc.Tags.size(); ++i) {
      if (i > 0) out += ',';
      appendString(out, svc.Tags[i]);
    }
    out += ']';
  }
  if (svc.Port != 0) {
    if (out.back() != '{') out += ',';
    out += fmt::format("\"Port\":{}", svc.Port);
  }
  if (!svc.Address.empty()) addString(out, "Address", svc.Address);
  if (!svc.Meta.empty()) {
    if (out.back() != '{') out += ',';
    out += "\"Meta\":{";
    for (const auto& [k, v] : svc.Meta) addString(out, k, v);
    out += '}';
  }
  if (out.back() != '{') out += ',';
  out += "\"Check\":{";
  for (auto [key, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"Name", hk.Name},
           {"HTTP", hk.HTTP},
           {"TCP", hk.TCP},
           {"Timeout", hk.Timeout},
           {"Interval", hk.Interval},
           {"DeregisterCriticalServiceAfter", hk.DeregisterAfter}}) {
    if (!value.empty()) addString(out, key, value);
  }
  if (hk.SkipTLSVerify) {
    if (out.back() != '{') out += ',';
    out += "\"TLSSkipVerify\":true";
  }
  if (!hk.Status.empty()) addString(out, "Status", hk.Status);
  out += "}}";
  return out;
}

std::string deregistrationBody(std::string_view node, std::string_view service_id) {
  std::string out = "{";
  addString(out, "Node", node);
  addString(out, "Address", "");
  addString(out, "Datacenter", "");
  addString(out, "ServiceID", service_id);
  addString(out, "CheckID", "");
  out += '}';
  return out;
}

const common::Error kErrCancelled{"consul: re-registration stopped"};

common::Result<void> checkCancel(const common::StopSignal* cancel) {
  if (cancel != nullptr && cancel->Raised()) return common::Fail(kErrCancelled);
  return {};
}

}  // namespace

// ---- Consul ----

LineLogger StderrLineLogger() {
  return [](std::string_view text) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = prefix;
    line += text;
    if (line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

std::string CheckFilter(std::string_view service_id) {
  std::string out = "Checks.ServiceID==\"";
  for (char c : service_id) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Consul::Consul(Settings settings, Options options) : config_(std::move(settings)), options_(std::move(options)) {}

std::shared_ptr<Consul> Consul::New(Settings settings, Options options) {
  if (!options.Log) options.Log = [](std::string_view) {};
  return std::shared_ptr<Consul>(new Consul(std::move(settings), std::move(options)));
}

Consul::~Consul() { StopReRegistration(); }

common::Result<void> Consul::Connect() {
  std::string address = config_.Address.empty() ? std::string("127.0.0.1:8500") : config_.Address;
  std::string scheme = "http";
  if (size_t pos = address.find("://"); pos != std::string::npos) {
    scheme = address.substr(0, pos);
    if (scheme != "http" && scheme != "https") return common::Failf("Unknown protocol scheme: {}", scheme);
    address = address.substr(pos + 3);
  }
  if (address.empty() || address.find_first_of("/?#@ ") != std::string::npos) {
    return common::Failf("invalid agent address {:?}", address);
  }
  auto client = std::make_shared<const AgentClient>(scheme, address, config_.Token, config_.SkipTLSVerify, options_);
  common::MutexLock lock(mu_);
  client_ = std::move(client);
  return {};
}

common::Result<std::shared_ptr<const AgentClient>> Consul::client() const {
  common::MutexLock lock(mu_);
  if (!client_) return common::Fail("consul: not connected");
  return client_;
}

common::Result<void> Consul::RegisterService(const ServiceSettings& s) const {
  auto cli = client();
  if (!cli) return std::unexpected(cli.error());
  auto r = (*cli)->Do("PUT", "/v1/agent/service/register", {{"replace-existing-checks", "true"}},
                      registrationBody(s));
  if (!r) return std::unexpected(r.error());
  return {};
}

common::Result<void> Consul::DeregisterService(std::string_view node, std::string_view service_id) const {
  auto cli = client();
  if (!cli) return std::unexpected(cli.error());
  auto r = (*cli)->Do("PUT", "/v1/catalog/deregister", {}, deregistrationBody(node, service_id));
  if (!r) return std::unexpected(r.error());
  return {};
}

common::Result<std::string> Consul::GetValidCheck(std::string_view name, std::string_view id) const {
  return getValidCheck(name, id, nullptr);
}

common::Result<std::string> Consul::getValidCheck(std::string_view name, std::string_view id,
                                                  const common::StopSignal* cancel) const {
  if (auto c = checkCancel(cancel); !c) return std::unexpected(c.error());
  auto cli = client();
  if (!cli) return std::unexpected(cli.error());
  auto answer = (*cli)->Do("GET", "/v1/health/service/" + std::string(name), {{"filter", CheckFilter(id)}}, "");
  if (!answer) return std::unexpected(answer.error());
  auto json = parseJson(answer->body, "health answer");
  if (!json) return std::unexpected(json.error());
  auto entries = objectList(*json, "health answer");
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) return common::Failf("health check not found for service {}:{}", name, id);

  std::string want = "service:" + std::string(id);
  std::string status;
  const pb::Value* checks = member(*entries->front(), "Checks");
  if (checks == nullptr) return status;
  if (checks->kind_case() != pb::Value::kListValue) return common::Fail("decoding health answer: Checks is not a list");
  for (const auto& c : checks->list_value().values()) {
    auto check_id = stringMember(c, "CheckID");
    auto check_status = stringMember(c, "Status");
    if (!check_id) return std::unexpected(check_id.error());
    if (!check_status) return std::unexpected(check_status.error());
    if (*check_id == want) status = *check_status;
  }
  return status;
}

common::Result<std::vector<CatalogService>> Consul::GetService(std::string_view name, std::string_view tag) const {
  return getService(name, tag, nullptr);
}

common::Result<std::vector<CatalogService>> Consul::getService(std::string_view name, std::string_view tag,
                                                               const common::StopSignal* cancel) const {
  if (auto c = checkCancel(cancel); !c) return std::unexpected(c.error());
  auto cli = client();
  if (!cli) return std::unexpected(cli.error());
  std::vector<std::pair<std::string, std::string>> query;
  if (!tag.empty()) query.emplace_back("tag", std::string(tag));
  auto answer = (*cli)->Do("GET", "/v1/catalog/service/" + std::string(name), query, "");
  if (!answer) return std::unexpected(answer.error());
  auto json = parseJson(answer->body, "catalog answer");
  if (!json) return std::unexpected(json.error());
  auto entries = objectList(*json, "catalog answer");
  if (!entries) return std::unexpected(entries.error());

  std::vector<CatalogService> out;
  for (const pb::Value* e : *entries) {
    CatalogService cs;
    auto id = stringMember(*e, "ServiceID");
    auto svc_name = stringMember(*e, "ServiceName");
    auto node = stringMember(*e, "Node");
    auto address = stringMember(*e, "ServiceAddress");
    auto port = intMember(*e, "ServicePort");
    auto tags = stringListMember(*e, "ServiceTags");
    auto meta = stringMapMember(*e, "ServiceMeta");
    for (const common::Error* err : {id ? nullptr : &id.error(), svc_name ? nullptr : &svc_name.error(),
                                     node ? nullptr : &node.error(), address ? nullptr : &address.error(),
                                     port ? nullptr : &port.error(), tags ? nullptr : &tags.error(),
                                     meta ? nullptr : &meta.error()}) {
      if (err != nullptr) return common::Failf("decoding catalog answer: {}", *err);
    }
    cs.Service = Service{*id, *svc_name, *node, *address, *port, std::move(*tags), std::move(*meta)};
    out.push_back(std::move(cs));
  }
  for (auto& cs : out) {
    auto health = getValidCheck(cs.Service.Name, cs.Service.ID, cancel);
    if (!health) return std::unexpected(health.error());
    cs.Health = std::move(*health);
  }
  return out;
}

common::Result<void> Consul::registrationStep(const ServiceSettings& settings, const common::StopSignal* cancel) const {
  ServiceSettings live;
  if (settings.LiveMeta) {
    live = settings;
    for (auto& [k, v] : settings.LiveMeta()) live.Service.Meta[k] = v;
  }
  const ServiceSettings& s = settings.LiveMeta ? live : settings;
  auto entries = getService(s.Service.Name, "", cancel);
  if (!entries) return std::unexpected(entries.error());
  bool registered = false;
  for (const auto& e : *entries) {
    // Stale metadata counts as not registered: the step then refreshes it,
    // keeping the check's current state (the registration replaces the check,
    // and a refresh must neither revive a failing instance nor fail a good one).
    if (e.Service.ID == s.Service.ID && settings.LiveMeta && e.Service.Meta != s.Service.Meta && !e.Health.empty()) {
      live.HealthCheck.Status = e.Health;
    }
    if (e.Service.ID == s.Service.ID && (!settings.LiveMeta || e.Service.Meta == s.Service.Meta)) registered = true;
    if (e.Service.Address == s.Service.Address && e.Service.Port == s.Service.Port && e.Service.ID != s.Service.ID) {
      if (auto c = checkCancel(cancel); !c) return c;
      if (auto r = DeregisterService(e.Service.Node, e.Service.ID)) {
        options_.Log(fmt::format("consul-service-instance deregistered id={} \n", e.Service.ID));
      } else {
        options_.Log(fmt::format("consul-service-instance deregister failed id={} err={} \n", e.Service.ID,
                                 r.error()));
      }
    }
  }
  if (registered) return {};
  if (auto c = checkCancel(cancel); !c) return c;
  return RegisterService(s);
}

// One periodic task: at most one step is posted or running at a time, and the
// next period starts when the step has ended.
struct Consul::Periodic {
  Periodic(ServiceSettings settings, std::chrono::nanoseconds every, std::shared_ptr<timer::Timers> t,
           std::shared_ptr<timer::WorkerPool> w)
      : s(std::move(settings)), period(every), timers(std::move(t)), workers(std::move(w)) {}

  void scheduleLocked() REQUIRES(mu) {
    if (!stopped) timer = timers->ScheduleAfter(period, fire);
  }

  const ServiceSettings s;
  const std::chrono::nanoseconds period;
  const std::shared_ptr<timer::Timers> timers;
  const std::shared_ptr<timer::WorkerPool> workers;
  std::function<void()> fire;  // set before the first period
  common::StopSignal stop;  // raised first, so that a step in progress stops before its next request
  common::Mutex mu;
  common::CondVar cv;
  bool stopped GUARDED_BY(mu) = false;
  timer::Timers::Id timer GUARDED_BY(mu) = 0;
  bool stepping GUARDED_BY(mu) = false;  // a step is posted or running
};

namespace {

// Runs `end` when dropped: a posted step ends also when the workers drop it
// without running it (they stopped), so that StopReRegistration never waits
// for it.
class StepEnd {
 public:
  explicit StepEnd(std::function<void()> end) : end_(std::move(end)) {}
  StepEnd(const StepEnd&) = delete;
  StepEnd& operator=(const StepEnd&) = delete;
  ~StepEnd() { end_(); }

 private:
  std::function<void()> end_;
};

}  // namespace

// On the timer thread: the blocking step goes to the workers.
void Consul::runStep(const std::shared_ptr<Periodic>& p) {
  {
    common::MutexLock lock(p->mu);
    p->timer = 0;
    if (p->stopped) return;
    p->stepping = true;
  }
  auto ran = std::make_shared<bool>(false);
  // The next period is scheduled in the same critical section that ends the
  // step: once StopReRegistration has seen the step end, nothing touches this
  // Consul any more.
  auto end = std::make_shared<StepEnd>([p, ran] {
    common::MutexLock lock(p->mu);
    p->stepping = false;
    if (*ran) p->scheduleLocked();
    p->cv.NotifyAll();
  });
  p->workers->Post([this, p, ran, end = std::move(end)]() mutable {
    auto r = registrationStep(p->s, &p->stop);
    if (!r && !p->stop.Raised()) options_.Log(fmt::format("error reregister service!! err={} \n", r.error()));
    *ran = true;
    end.reset();
  });
}

common::Result<void> Consul::RegisterAndRemoveDuplicates(const ServiceSettings& s, std::chrono::nanoseconds period) {
  if (auto r = registrationStep(s, nullptr); !r) return r;
  if (period <= std::chrono::nanoseconds::zero()) return {};

  StopReRegistration();
  std::shared_ptr<Periodic> p;
  {
    common::MutexLock lock(mu_);
    std::shared_ptr<timer::Timers> timers = options_.Timers;
    std::shared_ptr<timer::WorkerPool> workers = options_.Workers;
    if (!timers) {
      if (!ownTimers_) ownTimers_ = std::make_shared<timer::Timers>(timer::SteadyClock());
      timers = ownTimers_;
    }
    if (!workers) {
      if (!ownWorkers_) ownWorkers_ = std::make_shared<timer::WorkerPool>(1);
      workers = ownWorkers_;
    }
    // Timer callbacks and jobs use this Consul without a share of it:
    // StopReRegistration ends them, at the latest when it is destroyed.
    p = std::make_shared<Periodic>(s, period, std::move(timers), std::move(workers));
    p->fire = [this, weak = std::weak_ptr<Periodic>(p)] {
      if (auto p = weak.lock()) runStep(p);
    };
    periodic_ = p;
  }
  common::MutexLock lock(p->mu);
  p->scheduleLocked();
  return {};
}

void Consul::StopReRegistration() {
  std::shared_ptr<Periodic> p;
  {
    common::MutexLock lock(mu_);
    p = std::exchange(periodic_, nullptr);
  }
  if (!p) return;
  p->stop.Raise();
  timer::Timers::Id pending = 0;
  {
    common::MutexLock lock(p->mu);
    p->stopped = true;
    pending = std::exchange(p->timer, 0);
  }
  // Waits for a period callback that is running; it then finds `stopped`.
  if (pending != 0) p->timers->Cancel(pending);
  common::MutexLock lock(p->mu);
  p->cv.Wait(p->mu, [&]() REQUIRES(p->mu) { return !p->stepping; });
}

}  // namespace consul
