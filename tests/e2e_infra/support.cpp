/*
 * Runs real programs for tests and talks to them over loopback. A child process is started with
 * its output sent to files, so its text can be read while it runs, and its exit is found by
 * polling. The Prometheus server builds on this: it writes a configuration into its own temporary
 * folder, starts the binary on a port that was just free, polls until it is ready, and then
 * answers queries as protobuf values parsed from JSON. Waits go through one polling helper, and
 * most failures come back as results instead of exceptions.
 */
#include "support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace testsupport {

namespace pb = google::protobuf;

int FreeTcpPort() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int no = 0;
  // With IPV6_V6ONLY off the wildcard bind covers IPv4 too, so a port in use on either family is
  // not handed out. The port in `a` is zero, which lets the kernel choose; getsockname then reads
  // the choice back. A failure returns 0.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin6_port);
  }
  // Closing gives the port up, so another process can take it before the caller binds it.
  close(fd);
  return port;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts. Even a zero timeout evaluates `pred`, which must therefore tolerate repeated calls.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(step);
  }
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/siptranslator-test-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
  // buffer. If it fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

common::Result<std::unique_ptr<Subprocess>> Subprocess::Spawn(const std::vector<std::string>& argv,
                                                               const std::vector<std::string>& env,
                                                               const std::string& stdout_path,
                                                               const std::string& stderr_path) {
  if (argv.empty()) return common::Fail("empty command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec. The child gets an empty mask and default actions for
  // these three, so a SIGTERM sent by a test works whatever the test runner had set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // The pointers borrow from argv and env, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return common::Failf("spawn {}: {}", argv[0], std::strerror(rc));
  return std::unique_ptr<Subprocess>(new Subprocess(pid, stdout_path, stderr_path));
}

Subprocess::~Subprocess() {
  // Once reaped, the pid may belong to an unrelated process, so it must not be signalled again.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

void Subprocess::Signal(int sig) const {
  if (!reaped_) kill(pid_, sig);
}

common::Result<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; later calls answer from the stored status.
  if (reaped_) return status_;
  bool done = WaitUntil(
      [&] {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          reaped_ = true;
          // An exit with code 1 gives 1; death by SIGKILL (9) gives 128 + 9 = 137.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return reaped_;
      },
      timeout, std::chrono::milliseconds(20));
  // The child keeps running after a timeout, and Wait can be called again.
  if (!done) return common::Fail("process did not end in time");
  return status_;
}

common::Result<pb::Value> ParseJson(const std::string& text) {
  pb::Value v;
  auto st = pb::util::JsonStringToMessage(text, &v);
  if (!st.ok()) return common::Failf("bad JSON: {}", st.message().as_string());
  return v;
}

namespace {
// The result points into `v`, which must outlive it. Null means that `v` is not an object or lacks
// the key.
const pb::Value* field(const pb::Value& v, const std::string& key) {
  if (v.kind_case() != pb::Value::kStructValue) return nullptr;
  auto it = v.struct_value().fields().find(key);
  return it == v.struct_value().fields().end() ? nullptr : &it->second;
}
}  // namespace

common::Result<std::unique_ptr<PrometheusServer>> PrometheusServer::Start(const std::vector<std::string>& targets) {
  if (access("/usr/bin/prometheus", X_OK) != 0) return common::Fail("prometheus is not installed");
  // Each attempt takes a new folder and port, since the port may be lost before Prometheus binds
  // it. A failed spawn is returned at once without a retry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<PrometheusServer> p(new PrometheusServer());
    p->dir_ = std::make_unique<TempDir>();
    const std::string& dir = p->dir_->Path();
    std::string list;
    for (const auto& t : targets) list += (list.empty() ? "'" : ", '") + t + "'";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process starts.
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                           << "scrape_configs:\n  - job_name: siptranslator\n"
                                           << "    static_configs:\n      - targets: [" << list << "]\n";
    p->port_ = FreeTcpPort();
    auto proc = Subprocess::Spawn(
        {"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
         fmt::format("--web.listen-address=127.0.0.1:{}", p->port_), "--log.level=warn"},
        {"PATH=/usr/bin:/bin", "HOME=" + dir}, dir + "/stdout", dir + "/stderr");
    if (!proc) return std::unexpected(proc.error());
    p->proc_ = std::move(*proc);
    bool ready = WaitUntil(
        [&] {
          if (p->proc_->Wait(std::chrono::milliseconds(0))) return true;  // ended: give up this attempt
          httplib::Client cli("127.0.0.1", p->port_);
          cli.set_connection_timeout(std::chrono::seconds(1));
          auto r = cli.Get("/-/ready");
          return r && r->status == 200;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(200));
    // `ready` is also true when the process ended early, so a second zero-timeout Wait tells the
    // two apart.
    if (ready && !p->proc_->Wait(std::chrono::milliseconds(0))) return p;
  }
  return common::Fail("prometheus did not become ready");
}

// A server that outlasts the 20 seconds is killed by the destructor of proc_, which runs before
// that of dir_ because members are destroyed in reverse order.
PrometheusServer::~PrometheusServer() {
  if (proc_) {
    proc_->Signal(SIGTERM);
    (void)proc_->Wait(std::chrono::seconds(20));
  }
}

std::string PrometheusServer::Logs() const { return proc_ ? proc_->Stderr() : std::string(); }

common::Result<pb::Value> PrometheusServer::get(const std::string& path_and_query, const std::string& member) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(std::chrono::seconds(10));
  auto r = cli.Get(path_and_query);
  if (!r) return common::Failf("prometheus: {}", httplib::to_string(r.error()));
  if (r->status != 200) return common::Failf("prometheus: status {}: {}", r->status, r->body);
  auto v = ParseJson(r->body);
  if (!v) return v;
  const pb::Value* data = field(*v, "data");
  const pb::Value* out = data == nullptr ? nullptr : field(*data, member);
  if (out == nullptr) return common::Failf("prometheus: no data.{} in {}", member, r->body);
  return *out;
}

common::Result<pb::Value> PrometheusServer::Query(const std::string& expr) const {
  return get("/api/v1/query?query=" + httplib::detail::encode_query_param(expr), "result");
}

common::Result<pb::Value> PrometheusServer::ActiveTargets() const { return get("/api/v1/targets", "activeTargets"); }

double SampleValue(const pb::Value& entry) {
  const pb::Value* v = field(entry, "value");
  // A sample is a pair of timestamp and text, so [1700000000, "1"] gives 1. Other shapes give NAN,
  // which fails every equality or greater-than check.
  if (v == nullptr || v->kind_case() != pb::Value::kListValue || v->list_value().values_size() != 2) return NAN;
  return std::strtod(v->list_value().values(1).string_value().c_str(), nullptr);
}

std::string SampleLabel(const pb::Value& entry, const std::string& name) {
  const pb::Value* m = field(entry, "metric");
  const pb::Value* l = m == nullptr ? nullptr : field(*m, name);
  return l != nullptr && l->kind_case() == pb::Value::kStringValue ? l->string_value() : std::string();
}

}  // namespace testsupport
