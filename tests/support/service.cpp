#include "service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testsupport {

using namespace std::chrono_literals;
using siptranslator::Siptranslator;

SipEndpoint::SipEndpoint() {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

SipEndpoint::~SipEndpoint() { ::close(fd); }

std::optional<std::string> SipEndpoint::Recv() const {
  char buf[12000];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

uint16_t Seq(const std::string& rtp) {
  return static_cast<uint16_t>((static_cast<uint8_t>(rtp[2]) << 8) | static_cast<uint8_t>(rtp[3]));
}

namespace {

// The start time of a process (field 22 of /proc/<pid>/stat); empty when gone.
std::string StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return field;
}

}  // namespace

namespace {

bool Bindable(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls until something accepts TCP connections on 127.0.0.1:port.
bool WaitForListener(int port, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The window port blocks come from: 10000-20000 unless the system hands out
// ephemeral ports there (a machine may set ip_local_port_range low), else the
// widest stretch of 1024-65535 outside that range. Any socket of any program
// could otherwise take a block's port between its probe and its use.
std::pair<int, int> PortWindow() {
  constexpr int kLow = 10000, kHigh = 20000;
  int eph_lo = 32768, eph_hi = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> eph_lo >> eph_hi;
  if (eph_hi < kLow || eph_lo >= kHigh) return {kLow, kHigh};
  const int below = eph_lo - 1024, above = 65536 - (eph_hi + 1);
  if (below >= above) return {1024, eph_lo};
  return {eph_hi + 1, 65536};
}

}  // namespace

PortBlock::PortBlock(int size) : size_(size) {
  constexpr int kStretch = 100;
  static const std::pair<int, int> window = PortWindow();
  const auto [low, high] = window;
  // Stretches are numbered from port 0 so that every process names the same
  // lock file for the same ports.
  const int first_stretch = (low + kStretch - 1) / kStretch;
  const int stretches = (size + kStretch - 1) / kStretch;
  const int starts = high / kStretch - first_stretch - stretches + 1;
  if (size <= 0 || starts <= 0) throw std::runtime_error("port block size");
  const char* t = std::getenv("TMPDIR");
  const std::string root = t != nullptr && *t != '\0' ? t : "/tmp";
  std::mt19937 gen{std::random_device{}()};
  const int first = static_cast<int>(gen() % static_cast<unsigned>(starts));
  for (int i = 0; i < starts; ++i) {
    const int start = first_stretch + (first + i) % starts;
    const int min = start * kStretch;
    std::vector<int> fds;
    bool held = true;
    for (int k = start; k < start + stretches && held; ++k) {
      const std::string lock = root + "/siptranslator-e2e-ports-" + std::to_string(k);
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0) fds.push_back(fd);
      held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    for (int p = min; p < min + size && held; ++p) held = Bindable(SOCK_STREAM, p) && Bindable(SOCK_DGRAM, p);
    if (held) {
      min_ = min;
      lock_fds_ = std::move(fds);
      return;
    }
    for (int fd : fds) ::close(fd);
  }
  throw std::runtime_error("no free port block");
}

PortBlock::~PortBlock() {
  for (int fd : lock_fds_) ::close(fd);
}

std::map<std::string, std::string> PortBlock::Env(int translators) const {
  if (translators * 4 > size_) throw std::runtime_error("port block too small");
  // Candidates min, min+2, ... below max; each translator takes two.
  return {{"TRANSCODER_MIN_PORT", std::to_string(min_)},
          {"TRANSCODER_MAX_PORT", std::to_string(min_ + translators * 4)}};
}

bool Alive(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

bool AllGone(const std::set<pid_t>& pids, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool any = false;
    for (pid_t p : pids) any |= Alive(p);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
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
  child = std::make_unique<Child>(std::vector<std::string>{BuildDir() + "/siptranslator"}, env);
  if (!WaitUntilCatches(child->Pid(), SIGTERM)) throw std::runtime_error("service did not start");
  // The listeners start in tasks of their own, unawaited by the service.
  if (!WaitForListener(std::stoi(env["GRPC_PORT"]), 30s) || !WaitForListener(std::stoi(env["HTTP_PORT"]), 30s)) {
    throw std::runtime_error("service does not listen");
  }
  stub = Siptranslator::NewStub(
      grpc::CreateChannel("127.0.0.1:" + env["GRPC_PORT"], grpc::InsecureChannelCredentials()));
}

Service::~Service() {
  if (!child) return;
  // Whatever the service leaves running after a failed test goes too (the
  // start time tells our processes from later ones with a reused id).
  std::map<pid_t, std::string> below;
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
    if (!started.empty() && StartTime(p) == started) ::kill(p, SIGKILL);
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
