/*
 * Supports the transcoder tests with log capture, temporary directories, an in-process gRPC server
 * that records its calls, and tools for files, ports and processes. Log lines and RPC arguments
 * are stored under a mutex, and readers get copies, so a test can look while other threads still
 * add. Timed waits here go through WaitUntil, which polls a condition until a deadline. Process
 * checks read /proc and pair a pid with its start time, because a pid alone may be reused. Child
 * processes start through SpawnWith and have to be reaped once, either by WaitPid or after a
 * SIGKILL.
 */
#include "helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace transcodertest {
namespace {

// The "msg" value of a JSON log line, unescaped.
std::string MessageOf(std::string_view line) {
  const std::string_view key = "\"msg\":\"";
  size_t pos = line.find(key);
  if (pos == std::string_view::npos) return {};
  pos += key.size();
  std::string out;
  // Stops at the first unescaped quote: the escape branch consumes the character after a
  // backslash, so a\"b comes out as a"b instead of ending at a.
  for (; pos < line.size() && line[pos] != '"'; ++pos) {
    if (line[pos] != '\\' || pos + 1 >= line.size()) {
      out += line[pos];
      continue;
    }
    const char c = line[++pos];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u':
        if (pos + 4 < line.size()) {
          out += static_cast<char>(std::stoi(std::string(line.substr(pos + 1, 4)), nullptr, 16));
          pos += 4;
        }
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

common::Result<void> LogCapture::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // Both vectors grow under one lock, so the raw line and its message land at the same index.
  raw_.emplace_back(line);
  msgs_.push_back(MessageOf(line));
  return {};
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard lock(mu_);
  return msgs_;
}

std::vector<std::string> LogCapture::RawLines() const {
  std::lock_guard lock(mu_);
  return raw_;
}

size_t LogCapture::Count(const std::string& text) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Counts messages, not occurrences: one that holds the text twice adds 1.
  for (const auto& m : msgs_) n += m.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  // mu_ is not held here, so writers can add lines between polls.
  return WaitUntil([&] { return Contains(text); }, timeout);
}

std::string LogCapture::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& m : msgs_) out += "  " + m.substr(0, 300) + "\n";
  return out;
}

std::shared_ptr<LogCapture> NewLogCapture() {
  auto c = std::make_shared<LogCapture>();
  c->SetSelf(c);
  return c;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base != nullptr ? base : "/tmp") + "/transcoder-test.XXXXXX";
  // mkdtemp replaces the XXXXXX inside templ's own buffer, so path_ can only be set afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits the contents before their directory, which must be empty for remove to
  // succeed. FTW_PHYS doesn't follow symlinks, so their targets survive. The callback returns 0
  // even if remove fails, since any other value would end the walk early.
  nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p) == 0 ? 0 : 0; }, 16,
      FTW_DEPTH | FTW_PHYS);
}

FakeTranscoder::FakeTranscoder() {
  grpc::ServerBuilder builder;
  // Port 0 lets the kernel choose a free port; port_ receives it during BuildAndStart, so it is
  // checked only after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) throw std::runtime_error("can't start the fake transcoder");
}

FakeTranscoder::~FakeTranscoder() {
  // Calls still running after one second are cancelled. Ping watches for this, so a long
  // pingDelayMs can't hold up the destructor.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

std::vector<int32_t> FakeTranscoder::bitrates() const {
  std::lock_guard lock(mu_);
  return bitrates_;
}

std::vector<transcoder::SetVideoOutputParamsRequest> FakeTranscoder::videoParams() const {
  std::lock_guard lock(mu_);
  return params_;
}

grpc::Status FakeTranscoder::RequestKeyFrame(grpc::ServerContext*, const google::protobuf::Empty*,
                                             google::protobuf::Empty*) {
  ++keyFrames;
  return grpc::Status::OK;
}

grpc::Status FakeTranscoder::SetVideoOutputParams(grpc::ServerContext*,
                                                  const transcoder::SetVideoOutputParamsRequest* req,
                                                  transcoder::SetVideoOutputParamsResponse*) {
  std::lock_guard lock(mu_);
  params_.push_back(*req);
  return grpc::Status::OK;
}

grpc::Status FakeTranscoder::SetBitrate(grpc::ServerContext*, const transcoder::SetBitrateRequest* req,
                                        google::protobuf::Empty*) {
  std::lock_guard lock(mu_);
  bitrates_.push_back(req->bitrate());
  return grpc::Status::OK;
}

grpc::Status FakeTranscoder::Ping(grpc::ServerContext* ctx, const google::protobuf::Empty*, google::protobuf::Empty*) {
  ++pings;
  // The delay is read once per call, so a change affects only later pings. Sleeping in 20 ms steps
  // lets a cancelled call end soon.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pingDelayMs.load());
  while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return grpc::Status::OK;
}

grpc::Status FakeTranscoder::Shutdown(grpc::ServerContext*, const google::protobuf::Empty*,
                                      google::protobuf::Empty*) {
  // Only counts the request; the server keeps running until the destructor.
  ++shutdowns;
  return grpc::Status::OK;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void WriteFile(const std::string& path, const std::string& content, bool executable) {
  {
    // The inner block closes the stream, so the content is written out before the mode changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  if (executable) chmod(path.c_str(), 0755);
}

// Treats NUL as a terminator: "a\0b\0" gives a and b with no empty last item. An empty item in the
// middle is kept, and so is a tail without a NUL.
std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> OurEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // The bind used port 0, so the kernel's choice has to be read back. Nothing holds the port once
  // the socket is closed.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool TcpPortFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Without this, old connections in TIME_WAIT could make the port look taken. A listening socket
  // still makes the bind fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Tests the condition before the deadline, so pred runs at least once even with a zero timeout.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

std::optional<std::pair<ProcInfo, char>> ReadStat(pid_t pid) {
  const std::string line = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself hold spaces or ')', so only the last ')'
  // ends it reliably. A process that is gone gives an empty line and no match.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  ProcInfo info;
  rest >> state >> info.ppid;
  std::string skip;
  // Fields 5..21, then the start time (field 22).
  for (int i = 5; i <= 21; ++i) rest >> skip;
  // Counted in clock ticks since boot; together with the pid it tells a process from a later one
  // with the same number.
  rest >> info.start;
  return std::make_pair(info, state);
}

}  // namespace

std::map<pid_t, ProcInfo> Processes() {
  std::map<pid_t, ProcInfo> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long p = std::strtol(e->d_name, &end, 10);
    // Skips entries that aren't pids, such as "self", where strtol stops before the end.
    if (*end != '\0' || p <= 0) continue;
    // A process may exit after readdir returned it, in which case ReadStat gives nothing. Zombies
    // are left out.
    if (auto st = ReadStat(static_cast<pid_t>(p)); st && st->second != 'Z') out[static_cast<pid_t>(p)] = st->first;
  }
  closedir(d);
  return out;
}

// Repeats passes over one snapshot until none adds a pid, because a child can have a lower pid
// than its parent. With root 10, 30 under 10 and 20 under 30, the first pass meets 20 too early
// and adds only 30, the second adds 20, and the third ends the loop. The root itself isn't put in
// by its own pid.
std::map<pid_t, unsigned long long> Descendants(pid_t root) {
  const auto procs = Processes();
  std::map<pid_t, unsigned long long> out;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, info] : procs) {
      if (out.count(pid) != 0) continue;
      if (info.ppid == root || out.count(info.ppid) != 0) {
        out[pid] = info.start;
        grew = true;
      }
    }
  }
  return out;
}

bool Alive(pid_t pid, unsigned long long start) {
  auto st = ReadStat(pid);
  return st && st->second != 'Z' && st->first.start == start;
}

std::string ProcFile(pid_t pid, const std::string& name) {
  return ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

std::string LocalCtrPath() { return SIPTRANSLATOR_LOCALCTR; }
std::string TranscoderToolPath() { return SIPTRANSLATOR_TRANSCODER_TOOL; }
std::string FakeManagerPath() { return SIPTRANSLATOR_FAKE_MANAGER; }

}  // namespace transcodertest

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

namespace transcodertest {
namespace {

// Runs argv[0] as a path, without a PATH search, so argv must not be empty. A negative out or err
// leaves that stream inherited. Closing from 3 upwards comes last because the dup2 steps still
// need the higher descriptors. Returns -1 on failure.
pid_t SpawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // posix_spawn wants writable char pointers, so they point into these copies, which must stay
  // unchanged until it returns.
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> ca, ce;
  for (auto& s : a) ca.push_back(s.data());
  ca.push_back(nullptr);
  for (auto& s : e) ce.push_back(s.data());
  ce.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, ca[0], &fa, nullptr, ca.data(), ce.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int CodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: death by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> code;
  WaitUntil(
      [&] {
        int status = 0;
        // Success also reaps the child, so the pid must not be waited for or killed after that.
        if (waitpid(pid, &status, WNOHANG) == pid) code = CodeOf(status);
        return code.has_value();
      },
      timeout);
  return code;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  TempDir dir;
  // Output goes to files instead of pipes, so a child that writes a lot never blocks on a reader.
  const int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const pid_t pid = SpawnWith(argv, env, out, err);
  close(out);
  close(err);
  CommandResult r;
  if (pid < 0) return r;
  if (auto code = WaitPid(pid, timeout)) {
    r.code = *code;
  } else {
    // On a timeout r.code keeps its default, and the output written so far is still read below.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = ReadFile(dir.File("out"));
  r.err = ReadFile(dir.File("err"));
  return r;
}

Background::Background(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : pid_(SpawnWith(argv, env, -1, -1)) {}

Background::~Background() {
  // A set code_ means the child is already reaped and its pid may belong to another process, so no
  // signal is sent.
  if (pid_ > 0 && !code_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Background::Wait(std::chrono::milliseconds timeout) {
  // The code is kept, so later calls return it without another waitpid. After a timeout it stays
  // empty and Wait can be called again.
  if (!code_ && pid_ > 0) code_ = WaitPid(pid_, timeout);
  return code_;
}

}  // namespace transcodertest
