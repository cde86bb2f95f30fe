/*
 * Answers health, metrics and service information requests as handlers on top of an EventServer.
 * Each request enters handle, which passes it to route and turns an exception into a logged 500
 * through recover; most answers are built as a small Json tree and written by marshal. Start
 * binds, publishes the port and blocks in the transport until Stop, which waits for Start to
 * finish. The two share stopped_, started_, serving_ and port_ under mu_, and a server can be
 * started once.
 */
#include "http/server.h"

#include <execinfo.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "netaddr/listen_addr.h"
#include "version/version.h"

namespace http {
namespace {

constexpr std::string_view kJSON = "application/json";
// Sent with OPTIONS answers and with 405, so it must match the methods that route accepts.
constexpr std::string_view kAllow = "OPTIONS, GET";
constexpr size_t kMaxTraceBytes = 4096;
// Nothing here reads a request body; larger ones are refused by the transport.
constexpr size_t kMaxPayloadBytes = 64 * 1024;

// A minimal JSON value: enough for the answers of this server.
struct Json {
  struct Member;
  // Tells which one of the fields below holds the value; the others keep their defaults.
  enum class Kind { String, Int, Object, Number, Bool } kind = Kind::String;
  std::string str;
  int64_t num = 0;
  double real = 0;  // Number; Bool as 0 or 1
  // Members keep the order they were given in, which is the order in the output.
  std::vector<Member> members;

  static Json String(std::string s);
  static Json Int(int64_t v);
  static Json Object(std::vector<Member> m);
  static Json Number(double v);
  static Json Bool(bool v);
};

// A struct rather than std::pair<std::string, Json>: clang 14 cannot
// instantiate that pair inside Json's own definition (its conditionally
// explicit default constructor asks whether Json is default-constructible).
struct Json::Member {
  std::string name;
  Json value;
};

// These helpers fill the fields by position: kind, str, num, real, members. A new or moved field
// in Json has to be followed in all five.
Json Json::String(std::string s) { return Json{Kind::String, std::move(s), 0, 0, {}}; }
Json Json::Int(int64_t v) { return Json{Kind::Int, {}, v, 0, {}}; }
Json Json::Object(std::vector<Member> m) { return Json{Kind::Object, {}, 0, 0, std::move(m)}; }
Json Json::Number(double v) { return Json{Kind::Number, {}, 0, v, {}}; }
Json Json::Bool(bool v) { return Json{Kind::Bool, {}, 0, v ? 1.0 : 0.0, {}}; }

void appendQuoted(std::string& out, std::string_view s) { out += common::JsonQuoted(s); }

void appendJson(std::string& out, const Json& v, bool pretty, int depth) {
  switch (v.kind) {
    case Json::Kind::String: appendQuoted(out, v.str); return;
    case Json::Kind::Int: out += fmt::to_string(v.num); return;
    // Two decimals, so 0.456 becomes 0.46. JSON has no notation for infinity or NaN, so those are
    // written as 0.
    case Json::Kind::Number: out += std::isfinite(v.real) ? fmt::format("{:.2f}", v.real) : "0"; return;
    case Json::Kind::Bool: out += v.real != 0 ? "true" : "false"; return;
    case Json::Kind::Object: break;
  }
  // An empty object stays "{}" even in pretty form, instead of breaking over two lines.
  if (v.members.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  for (size_t i = 0; i < v.members.size(); ++i) {
    if (i > 0) out += ',';
    if (pretty) {
      out += '\n';
      // Members stand one level deeper than their braces: at depth 0 they get two blanks and the
      // closing brace none.
      out.append(static_cast<size_t>(depth + 1) * 2, ' ');
    }
    appendQuoted(out, v.members[i].name);
    out += pretty ? ": " : ":";
    appendJson(out, v.members[i].value, pretty, depth + 1);
  }
  if (pretty) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }
  out += '}';
}

// Compact, or indented by two blanks per level; followed by one line feed.
std::string marshal(const Json& v, bool pretty) {
  std::string out;
  appendJson(out, v, pretty, 0);
  out += '\n';
  return out;
}

Json errorJson(const ErrorMessage& m) {
  return Json::Object({{"code", Json::Int(m.Code)}, {"message", Json::String(m.Message)}});
}

// The instance's load for schedulers; readers of the version record skip it.
Json capacityJson(const metrics::CapacityFigures& f) {
  return Json::Object({{"outputsRunning", Json::Int(f.OutputsRunning)},
                       {"outputsCapacity", Json::Int(f.OutputsCapacity)},
                       {"cpuLoad", Json::Number(f.CPULoad)},
                       {"draining", Json::Bool(f.Draining)},
                       {"cpuCores", Json::Int(f.Cores)},
                       {"portOutputs", Json::Int(f.PortOutputs)},
                       {"headroomOutputs", Json::Int(f.HeadroomOutputs)}});
}

Json serviceInfoJson(const version::ServiceInfo& info, const metrics::CapacityFigures& capacity) {
  return Json::Object({
      {"stand", Json::String(info.Stand)},
      {"version", Json::Object({{"Major", Json::Int(info.Version.Major)},
                                {"Minor", Json::Int(info.Version.Minor)},
                                {"Patch", Json::Int(info.Version.Patch)}})},
      {"rawVersion", Json::String(info.RawVersion)},
      {"capacity", capacityJson(capacity)},
  });
}

void answerJson(Response& res, int status, const Json& v, bool pretty) {
  res.status = status;
  res.SetContent(marshal(v, pretty), kJSON);
}

// route treats a path listed here that is neither /ping nor /metrics as /service-info, so a new
// path needs its own branch there too.
bool isRouted(std::string_view path) { return path == "/ping" || path == "/metrics" || path == "/service-info"; }

// The call stack of the recovering thread, one frame per line.
std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the raw addresses are then listed
    // instead.
    out += symbols != nullptr ? symbols[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  std::free(symbols);  // one block allocated by backtrace_symbols
  if (out.size() > kMaxTraceBytes) out.resize(kMaxTraceBytes);
  return out;
}

std::string nowRFC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The reentrant form, because log lines may be built on several threads at once and localtime
  // shares one buffer.
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);  // +hhmm
  std::string z(zone);
  if (z == "+0000" || z.size() != 5) return std::string(date) + "Z";
  // strftime gives the zone without a colon, which RFC 3339 requires: "+0530" is split into "+05"
  // and "30" and becomes "+05:30". UTC has already been returned as "Z".
  return fmt::format("{}{}:{}", date, z.substr(0, 3), z.substr(3));
}

// The framework's own log output: one JSON object per line on standard output.
void frameworkLog(std::string_view level, std::string_view message) {
  std::string line = "{\"time\":\"" + nowRFC3339() + "\",\"level\":\"";
  // Goes in without escaping, so it has to be a plain word; the message is quoted as JSON.
  line += level;
  line += "\",\"prefix\":\"http\",\"message\":";
  appendQuoted(line, message);
  line += "}\n";
  // Shared by all callers, so that lines from different threads do not mix. The line is built
  // before the lock is taken, which keeps the lock short.
  static common::Mutex mu;
  common::MutexLock lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string failureText(std::exception_ptr ep) {
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr. The handlers are tried in
    // order, so the specific ones stand before the catch-all.
    std::rethrow_exception(std::move(ep));
  } catch (const common::Error& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Server::Server(const config::Config& cfg, logger::Logger log, std::shared_ptr<metrics::ServiceMetrics> metrics,
               std::function<metrics::CapacityFigures()> capacity, std::function<bool()> controlAccepting)
    : config_(cfg),
      controlAccepting_(std::move(controlAccepting)),
      logger_(std::move(log)),
      metrics_(std::move(metrics)),
      capacity_(std::move(capacity)) {
  // The other limits keep their defaults. With runs_long unset, every request runs on the loop
  // thread, so a slow handler or callback holds up all connections.
  EventServer::Options opts;
  opts.max_body_bytes = kMaxPayloadBytes;
  router_ = std::make_unique<EventServer>(
      [this](const Request& req, Response& res, const Cancellation&) { handle(req, res); }, std::move(opts));
}

// Stop waits for a Start running on another thread, so the members are not destroyed while it
// still serves.
Server::~Server() { Stop(); }

void Server::handle(const Request& req, Response& res) const {
  // Read outside the try block because recover needs it as well, to format the error the way the
  // client asked.
  bool pretty = req.HasParam("pretty");
  try {
    route(req, res, pretty);
  } catch (...) {
    recover(req, res, pretty);
  }
}

void Server::recover(const Request& /*req*/, Response& res, bool pretty) const {
  // Works only inside the catch block of handle, where there is a current exception.
  std::string what = failureText(std::current_exception());
  frameworkLog("ERROR", fmt::format("[PANIC RECOVER] {} {}\n", what, stackTrace()));
  // Drops headers and body that route had set before it failed. The client gets a general message;
  // the details go to the log.
  res = Response();
  answerJson(res, 500, errorJson({500, "Internal Server Error"}), pretty);
}

void Server::route(const Request& req, Response& res, bool pretty) const {
  // The path is judged before the method: POST to an unknown path gives 404, POST to /ping gives
  // 405. HEAD counts as not allowed too.
  if (!isRouted(req.path)) {
    answerJson(res, 404, errorJson({404, "Method not found"}), pretty);
    return;
  }
  if (req.method == "OPTIONS") {
    res.status = 204;
    res.SetHeader("Allow", kAllow);
    return;
  }
  if (req.method != "GET") {
    res.SetHeader("Allow", kAllow);
    answerJson(res, 405, Json::Object({{"message", Json::String("Method Not Allowed")}}), pretty);
    return;
  }

  if (req.path == "/ping") {
    // A missing parameter reads as an empty string and is compared like any other value.
    if (req.Param("service_node_id") == config_.ServiceNodeID) {
      // The check is optional: with no callback given, a matching id is enough for 204.
      if (controlAccepting_ && !controlAccepting_()) {
        answerJson(res, 503, Json::String("the control port does not accept connections"), pretty);
        return;
      }
      res.status = 204;
      return;
    }
    answerJson(res, 400, Json::String("service_node_id is not equal to executed one in this instance"), pretty);
    return;
  }

  if (req.path == "/metrics") {
    // Repeated headers are joined first, so that the choice of format and encoding sees everything
    // the client offered.
    metrics::Exposition e =
        metrics::Expose(metrics_->Exposed(), req.HeaderList("Accept"), req.HeaderList("Accept-Encoding"));
    res.status = 200;
    if (!e.content_encoding.empty()) res.SetHeader("Content-Encoding", e.content_encoding);
    // Sent even when the body is not encoded, since a cache must know that another Accept-Encoding
    // could give a different answer.
    res.SetHeader("Vary", "Accept-Encoding");
    res.SetContent(std::move(e.body), e.content_type);
    return;
  }

  // The capacity figures are fetched anew for each request.
  answerJson(res, 200, serviceInfoJson(version::NewServiceInfo(config_.ServiceVersion), capacity_()), pretty);
}

common::Error Server::Start() {
  {
    common::MutexLock lock(mu_);
    // Tested before started_, so a server that was stopped reports closed, whether or not it ever
    // started.
    if (stopped_) return kErrServerClosed;
    if (started_) return common::Error("http: Server already started");
    // Not reset later, so a Start that fails to bind cannot be tried again on the same object.
    started_ = true;
    // Set from here until Start returns, so that a Stop arriving before the
    // loop runs still waits for it (and stops it) instead of returning early.
    serving_ = true;
  }
  // Clears the state on every way out below, early errors included. Without it, a Stop after a
  // failed bind would wait for ever on serving_.
  struct Finish {
    Server* self;
    ~Finish() {
      {
        common::MutexLock lock(self->mu_);
        self->serving_ = false;
        self->port_ = 0;
      }
      self->cv_.NotifyAll();
    }
  } finish{this};
  const int64_t want = config_.HTTP.Port;
  // Checked on the wide integer, before it is narrowed for Listen. 0 passes and lets the kernel
  // choose a port.
  if (want < 0 || want > 65535) return common::Error(fmt::format("listen tcp: address {}: invalid port", want));

  auto only = netaddr::ParseListenHost("HTTP_LISTEN_ADDR", config_.HTTP.ListenAddr);
  if (!only) return common::Error(fmt::format("listen tcp: {}", only.error()));
  // ":" + port: every local address, IPv6 and IPv4 alike, or IPv4 alone on a
  // host without IPv6; else the one address configured.
  const std::vector<std::string> hosts =
      only->empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector<std::string>{*only};
  std::string host = hosts.front();
  int port = -1;
  int bind_errno = 0;
  for (const std::string& h : hosts) {
    port = router_->Listen(h, static_cast<int>(want), bind_errno);
    if (port > 0) {
      host = h;
      break;
    }
    // The port is taken or forbidden. Trying IPv4 next could succeed beside the other owner and
    // hide that, so the search ends here; other errors, such as a host without IPv6, move on to
    // the next address.
    if (bind_errno == EADDRINUSE || bind_errno == EACCES) break;
  }
  // Errors name the configured port, as none was bound; the start line below shows the real one,
  // which differs when 0 was configured.
  const std::string shown = only->empty() ? fmt::format(":{}", want) : netaddr::JoinHostPort(host, want);
  if (port <= 0) {
    return common::Error(fmt::format("listen tcp {}: bind: {}", shown,
                                     bind_errno != 0 ? std::strerror(bind_errno) : "cannot listen"));
  }

  std::string addr = host == "::" ? fmt::format("[::]:{}", port) : netaddr::JoinHostPort(host, port);
  std::string line = fmt::format("⇨ http server started on {}\n", addr);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  {
    common::MutexLock lock(mu_);
    // Published after the bind, so a nonzero Port means that the listener exists. Finish sets it
    // back to 0.
    port_ = port;
  }
  // Returns at once when Stop came in meanwhile.
  bool ok = router_->Serve();
  bool stopped;
  {
    common::MutexLock lock(mu_);
    stopped = stopped_;
  }
  // A requested stop takes precedence over the result of Serve, so callers can tell a normal
  // shutdown from a failure.
  if (stopped) return kErrServerClosed;
  return common::Error(ok ? "http: serving ended" : fmt::format("accept tcp {}: serving failed", addr));
}

void Server::Stop() {
  common::MutexLock lock(mu_);
  stopped_ = true;
  // Sets the transport's own flag, which also covers a Start that has not reached Serve yet: Serve
  // then returns at once.
  router_->Stop();
  // Waiting releases mu_, which Start needs to finish. If no Start is running, serving_ is false
  // and this returns immediately.
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return !serving_; });
}

int Server::Port() const {
  common::MutexLock lock(mu_);
  return port_;
}

common::Result<std::shared_ptr<Server>> NewServer(const config::Config& cfg, logger::Logger log,
                                                  std::shared_ptr<metrics::ServiceMetrics> metrics,
                                                  std::function<metrics::CapacityFigures()> capacity,
                                                  std::function<bool()> controlAccepting) {
  // route uses both without checking, so they are required here. controlAccepting may be empty.
  if (!metrics) return common::Fail("nil metrics");
  if (!capacity) return common::Fail("nil capacity figures");
  // Makes a bad listen address fail at construction rather than at Start, which parses it again to
  // get the host.
  if (auto host = netaddr::ParseListenHost("HTTP_LISTEN_ADDR", cfg.HTTP.ListenAddr); !host) {
    return std::unexpected(host.error());
  }
  return std::shared_ptr<Server>(
      new Server(cfg, std::move(log), std::move(metrics), std::move(capacity), std::move(controlAccepting)));
}

}  // namespace http
