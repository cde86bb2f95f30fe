#include "service.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testsupport {

using namespace std::chrono_literals;
using siptranslator::Siptranslator;

namespace {

// The start time of a process; nothing when it is gone.
std::optional<unsigned long long> StartTime(pid_t pid) {
  auto st = ProcStat(pid);
  if (!st) return std::nullopt;
  return st->start;
}

}  // namespace

std::string BuildDir() {
  const char* d = std::getenv("SIPTRANSLATOR_BUILD_DIR");
  if (d != nullptr && *d != '\0') return d;
  return SIPTRANSLATOR_TEST_BUILD_DIR;
}

std::map<std::string, std::string> BaseServiceEnv() {
  int min_port = 20000 + (::getpid() % 200) * 100;
  return {
      {"HTTP_PORT", std::to_string(FreeTcpPort())},
      {"PPROF_PORT", std::to_string(FreeTcpPort())},
      {"GRPC_PORT", std::to_string(FreeTcpPort())},
      {"TRANSCODER_CONTAINER_NAME", "siptranslator-transcoder"},
      {"TRANSCODER_MIN_PORT", std::to_string(min_port)},
      {"TRANSCODER_MAX_PORT", std::to_string(min_port + 99)},
      {"PING_TIME_SEC", "5"},
      {"CONTAINER_MANAGER", "/bin/false"},
      {"FRONT_RECORD_URL", "http://127.0.0.1:1/record"},
      {"NET_INTERFACE_NAME", "lo"},
      {"USE_NET_INTERFACE_LISTENERS", "false"},
      {"CAPI_GW_ADDRESSES", "127.0.0.1:" + std::to_string(FreeTcpPort())},
      {"CAPI_GW_USE_TLS", "false"},
      {"COOKIE_DOMAIN", "localhost"},
      {"MK_GW_ADDRESSES", "127.0.0.1:" + std::to_string(FreeTcpPort())},
      {"MK_GW_USE_TLS", "false"},
      {"CONSUL_ENABLED", "false"},
      {"CONSUL_AGENT_HTTP_ADDR", "127.0.0.1:1"},
      {"CONSUL_TOKEN", "token"},
      {"CONSUL_SERVICE_GROUP", "siptranslator"},
      {"CONSUL_SERVICE_CHECK_PROTOCOL", "http"},
      {"CONSUL_SERVICE_CHECK_ENDPOINT", "/ping"},
      {"SIPTRANSLATOR_VERSION", "1.2.3"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
  };
}

Service::Service(std::map<std::string, std::string> overrides) : Service(Options{.overrides = std::move(overrides)}) {}

Service::Service(Options options) {
  // Ports from a reserved block rather than the ephemeral range, where the
  // many connections of a busy test run could take them first.
  ports = std::make_unique<PortBlock>(100);
  const int base = ports->Min();
  platform_address = "127.0.0.1:" + std::to_string(base + 93);
  if (options.start_platform) StartPlatform();
  env = BaseServiceEnv();
  env["TRANSCODER_MIN_PORT"] = std::to_string(base);
  env["GRPC_PORT"] = std::to_string(base + 90);
  env["HTTP_PORT"] = std::to_string(base + 91);
  env["PPROF_PORT"] = std::to_string(base + 92);
  env["CAPI_GW_ADDRESSES"] = platform_address;
  env["MK_GW_ADDRESSES"] = platform_address;
  env["CONTAINER_MANAGER"] = BuildDir() + "/tools/containerd-local/siptranslator-localctr";
  env["CONTAINER_EXTRA_FLAGS"] = "-e,TRANSCODER_SOURCE=videotestsrc";
  env["PING_TIME_SEC"] = "1";
  env["SIPTRANSLATOR_HOST"] = "127.0.0.1";
  env["LOG_LEVEL"] = "-1";
  // Room for exactly one translator (two ports, step 2) unless overridden.
  const int min = std::stoi(env["TRANSCODER_MIN_PORT"]);
  env["TRANSCODER_MAX_PORT"] = std::to_string(min + 3);
  // Sanitizer settings of the test run reach the service too.
  for (const char* k : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(k); v != nullptr) env[k] = v;
  }
  for (auto& [k, v] : options.overrides) env[k] = v;
  std::vector<std::string> argv = options.launcher;
  argv.push_back(BuildDir() + "/siptranslator");
  child = std::make_unique<Child>(std::move(argv), env);
  if (!WaitUntilCatches(child->Pid(), SIGTERM)) throw std::runtime_error("service did not start");
  // The listeners start in tasks of their own, unawaited by the service.
  if (!WaitForListener(std::stoi(env["GRPC_PORT"])) || !WaitForListener(std::stoi(env["HTTP_PORT"]))) {
    throw std::runtime_error("service does not listen");
  }
  stub = Siptranslator::NewStub(
      grpc::CreateChannel("127.0.0.1:" + env["GRPC_PORT"], grpc::InsecureChannelCredentials()));
}

Service::~Service() {
  if (!child) return;
  // Whatever the service leaves running after a failed test goes too (the
  // start time tells our processes from later ones with a reused id).
  std::map<pid_t, std::optional<unsigned long long>> below;
  auto note = [&] {
    for (pid_t p : Descendants()) below.emplace(p, StartTime(p));
  };
  note();
  child->Signal(SIGTERM);
  if (!child->Wait(60s)) {
    note();
    child->Signal(SIGKILL);
    child->Wait(30s);
  }
  for (const auto& [p, started] : below) {
    if (started && StartTime(p) == started) ::kill(p, SIGKILL);
  }
}

void Service::StartPlatform() {
  platform.reset();
  platform::Options o;
  o.listen = platform_address;
  // The port may still be held for a moment by the stopped server.
  for (int attempt = 0;; ++attempt) {
    auto p = platform::FakePlatform::Start(o);
    if (p) {
      platform = std::move(*p);
      return;
    }
    if (attempt >= 100) throw std::runtime_error(p.error().Message());
    std::this_thread::sleep_for(100ms);
  }
}

void Service::StopPlatform() {
  if (platform) platform->Stop();
  platform.reset();
}

grpc::Status Service::Add(const std::string& id, const std::string& addr, siptranslator::VideoCodec codec) {
  return Call(&Siptranslator::Stub::AddOutput, AddRequest(id, addr, codec));
}

siptranslator::AddOutputRequest Service::AddRequest(const std::string& id, const std::string& addr,
                                                    siptranslator::VideoCodec codec) {
  siptranslator::AddOutputRequest req;
  req.set_eventid("ev-" + id);
  req.set_sessionid("session");
  auto* out = req.mutable_output();
  out->set_id(id);
  out->set_videoaddr(addr);
  out->set_videocodec(codec);
  out->set_videopayload(96);
  out->mutable_quality()->set_width(160);
  out->mutable_quality()->set_height(120);
  out->mutable_quality()->set_bitratekbitsec(200);
  out->mutable_quality()->set_framerate(15);
  return req;
}

grpc::Status Service::Remove(const std::string& id) {
  siptranslator::RemoveOutputRequest req;
  req.set_outputid(id);
  return Call(&Siptranslator::Stub::RemoveOutput, req);
}

std::set<pid_t> Service::Descendants() const {
  std::set<pid_t> out;
  std::vector<pid_t> todo{child->Pid()};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : ChildrenOf(p)) {
      if (out.insert(c).second) todo.push_back(c);
    }
  }
  return out;
}

bool Service::LogHas(const std::string& text, std::chrono::milliseconds timeout) {
  return child->WaitForOutput(text, timeout);
}

}  // namespace testsupport
