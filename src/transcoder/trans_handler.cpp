#include "transcoder/trans_handler.h"

#include "common/grpc_status.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include <grpcpp/grpcpp.h>

extern char** environ;

namespace transhandler {

struct TransHandler::Private {};

struct TransHandler::Process {
  pid_t pid = -1;
  bool reaped = false;  // guarded by the handler's proc_mu_
};

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(3);
constexpr auto kShutdownTimeout = std::chrono::seconds(1);
constexpr auto kShutdownGrace = std::chrono::seconds(3);
// A kill command that never returns must not hold the teardown (and with it
// the ports and the service's shutdown) forever.
constexpr auto kKillCommandTimeout = std::chrono::seconds(10);
constexpr size_t kReadBufferSize = 100000;
// Large enough that one console write of kReadBufferSize bytes arrives as one read.
constexpr int kPipeSize = 128 * 1024;

constexpr std::string_view kAccessTokenVar = "FRONT_ACCESS_TOKEN";
constexpr std::string_view kRefreshTokenVar = "FRONT_REFRESH_TOKEN";

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// "2024-05-01 12:00:01.25 +0200 CEST": date, time with significant fractional
// digits, zone offset and abbreviation.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char date[32], zone[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string out = date;
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += " ";
  out += zone;
  return out;
}

std::string ErrText(const std::optional<common::Error>& err) { return err ? err->Message() : "<nil>"; }

// The exit error of a wait status: none for status 0.
std::optional<common::Error> ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return common::Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return common::Error(fmt::format("signal: {}", name));
  }
  return common::Error(fmt::format("wait status {}", status));
}

// Lexical cleaning of a slash-separated path: no empty or "." elements, ".."
// resolved against what precedes it.
std::string CleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// A word the shell takes literally, quoted only when it has to be.
std::string ShellQuote(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./:=@%+,-") == std::string::npos;
  if (plain) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The environment of the container manager: ours, with the two token
// variables set to the token values (and nowhere else).
std::vector<std::string> ManagerEnvironment(const Config& cfg) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == kAccessTokenVar || name == kRefreshTokenVar) continue;
    env.emplace_back(entry);
  }
  env.push_back(fmt::format("{}={}", kAccessTokenVar, cfg.FrontAccessToken));
  env.push_back(fmt::format("{}={}", kRefreshTokenVar, cfg.FrontRefreshToken));
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // The child starts with default signal handling and nothing blocked,
    // whatever this process's threads have set up.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // stdin from /dev/null; stdout and stderr to the given fds (or /dev/null when -1);
  // nothing else of ours is inherited.
  void Streams(int out, int err) {
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, out, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, err, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  // The child leads a process group of its own, so that it can be ended
  // together with everything it starts.
  void OwnProcessGroup() {
    short flags = 0;
    posix_spawnattr_getflags(&attr_, &flags);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }

  common::Result<pid_t> Spawn(const std::string& program, std::vector<std::string> argv,
                              std::vector<std::string> env, bool searchPath) {
    auto cargv = CStrings(argv);
    auto cenv = CStrings(env);
    pid_t pid = -1;
    const int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &actions_, &attr_, cargv.data(), cenv.data())
                              : posix_spawn(&pid, program.c_str(), &actions_, &attr_, cargv.data(), cenv.data());
    if (rc != 0) return common::Failf("exec: \"{}\": {}", program, std::strerror(rc));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct Pipe {
  int read = -1;
  int write = -1;
};

common::Result<Pipe> NewPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return common::Failf("pipe: {}", std::strerror(errno));
  fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);  // best effort; the default size still works
  return Pipe{fds[0], fds[1]};
}

// Waits for a process that leads its own group; one still running at the
// timeout is killed with its whole group and reported as the error.
std::optional<common::Error> WaitBounded(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitError(status);
    if (r < 0 && errno != EINTR) return common::Error(fmt::format("wait: {}", std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  killpg(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return common::Error(fmt::format("kill command did not end within {}s", timeout.count()));
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

TransHandler::TransHandler(Private, Config config, std::string imageName, std::string containerExtraFlags,
                           logger::Logger log, int64_t maxRestartCount, std::chrono::nanoseconds maxRestartDuration,
                           std::string containerName, std::shared_ptr<grpc::Channel> clientConnection)
    : config_(std::make_shared<const Config>(std::move(config))),
      logger_(std::move(log)),
      imageName_(std::move(imageName)),
      containerName_(std::move(containerName)),
      containerExtraFlags_(std::move(containerExtraFlags)),
      maxRestartCount_(maxRestartCount),
      maxRestartDuration_(maxRestartDuration),
      clientConnection_(std::move(clientConnection)),
      client_(transcoder::Transcoder::NewStub(clientConnection_)) {}

TransHandler::~TransHandler() = default;

common::Result<std::shared_ptr<TransHandler>> NewTransHandler(Config config, std::string imageName,
                                                              std::string containerExtraFlags, logger::Logger log,
                                                              int64_t maxRestartCount,
                                                              std::chrono::nanoseconds maxRestartDuration) {
  const std::string target = fmt::format("127.0.0.1:{}", config.GRPCPort);
  // Lazily connecting: creation succeeds while the container is not yet up.
  // The container listens only once it is up; keep reconnect attempts at most
  // a second apart so control calls work as soon as it is ready.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (channel == nullptr) return common::Failf("can't create grpc channel to {}", target);
  return std::make_shared<TransHandler>(TransHandler::Private{}, std::move(config), std::move(imageName),
                                        std::move(containerExtraFlags), std::move(log), maxRestartCount,
                                        maxRestartDuration, NewUUID(), std::move(channel));
}

common::Result<void> TransHandler::Run(std::optional<std::string> hostDir, std::optional<std::string> recordSubdir) {
  const Config& cfg = *config_;
  logger_.Infof("start process with args {}, port={}, BaseURL={}, slug={}, containerName={}", cfg.TranscoderArgs,
                cfg.GRPCPort, cfg.BaseURL, cfg.Slug, containerName_);
  logger_.Infof("max ping time: {} seconds", cfg.MaxPingTime);

  auto args = std::make_shared<std::vector<std::string>>();
  args->push_back("run");
  if (!containerExtraFlags_.empty()) {
    size_t start = 0;
    while (true) {
      const size_t comma = containerExtraFlags_.find(',', start);
      args->push_back(containerExtraFlags_.substr(start, comma == std::string::npos ? std::string::npos
                                                                                     : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  args->insert(args->end(), {"-i", "--rm", "--name", containerName_});
  args->insert(args->end(), {"-p", fmt::format("{}:{}", cfg.GRPCPort, cfg.GRPCPort)});
  const std::string settings[] = {
      fmt::format("GRPC_PORT={}", cfg.GRPCPort),
      fmt::format("MAX_PING_TIME={}", cfg.MaxPingTime),
      fmt::format("TRANSCODER_TYPE={}", cfg.TranscoderType),
      fmt::format("TRANSCODER_ARGS={}", cfg.TranscoderArgs),
      fmt::format("BASE_URL={}", cfg.BaseURL),
      fmt::format("SLUG={}", cfg.Slug),
      // Tokens by name only: the manager takes their values from its environment.
      std::string(kAccessTokenVar),
      std::string(kRefreshTokenVar),
      fmt::format("COOKIE_DOMAIN={}", cfg.CookieDomain),
      fmt::format("IGNORE_SCREENSHARING={}", cfg.IgnoreScreensharing),
      fmt::format("HIDE_SESSION_ID={}", cfg.HideSessionID),
      fmt::format("SESSION_ID={}", cfg.SessionID),
      fmt::format("LOG_LEVEL={}", cfg.LogLevel),
      fmt::format("CONTAINER_MANAGER={}", cfg.ContainerManager),
  };
  for (const auto& s : settings) args->insert(args->end(), {"-e", s});
  if (!cfg.CookieName.empty()) args->insert(args->end(), {"-e", fmt::format("COOKIE_NAME={}", cfg.CookieName)});
  if (hostDir && recordSubdir) {
    std::string volume = fmt::format("{}:{}", *hostDir, CleanPath("/app/records/" + *recordSubdir));
    args->insert(args->end(), {"-v", volume});
    logger_.Infof("mounted volume {}", volume);
  }
  args->push_back(imageName_);

  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(maxRestartDuration_);
  return startProc(0, deadline, std::move(args));
}

common::Result<void> TransHandler::startProc(int64_t retry, std::chrono::system_clock::time_point deadline,
                                             std::shared_ptr<const std::vector<std::string>> args) {
  const Config& cfg = *config_;
  auto self = shared_from_this();

  std::optional<common::Error> startErr;
  {
    std::lock_guard lock(proc_mu_);
    // Stop raises done before it kills under this lock: a start that comes
    // later would leave a container nobody kills.
    if (done_.Raised()) return common::Fail(kErrStopped);

    // Both output streams are attached (and read) before the start.
    auto out = NewPipe();
    if (!out) logger_.Warn(out.error());
    auto err = NewPipe();
    if (!err) logger_.Warn(err.error());
    if (out) {
      std::thread([self, fd = out->read] { self->readStream(fd, false); }).detach();
    }
    if (err) {
      std::thread([self, fd = err->read] { self->readStream(fd, true); }).detach();
    }

    SpawnSetup setup;
    setup.Streams(out ? out->write : -1, err ? err->write : -1);
    std::vector<std::string> argv;
    argv.reserve(args->size() + 1);
    argv.push_back(cfg.ContainerManager);
    argv.insert(argv.end(), args->begin(), args->end());
    auto pid = setup.Spawn(cfg.ContainerManager, std::move(argv), ManagerEnvironment(cfg),
                           cfg.ContainerManager.find('/') == std::string::npos);
    // The child has its copies; closing ours lets the readers see the end.
    if (out) CloseFd(out->write);
    if (err) CloseFd(err->write);
    if (pid) {
      proc_ = std::make_shared<Process>();
      proc_->pid = *pid;
      std::thread([self, proc = proc_, retry, deadline, args] { self->watchProcess(proc, retry, deadline, args); })
          .detach();
    } else {
      startErr = pid.error();
    }
  }

  if (startErr) {
    logger_.Errorf("Error start process: {}, currentRetry={}", *startErr, retry);
    Stop(*startErr);
    return std::unexpected(*startErr);
  }
  logger_.Infof("proc started successful, currentRetry={}", retry);
  return {};
}

void TransHandler::watchProcess(std::shared_ptr<Process> proc, int64_t retry,
                                std::chrono::system_clock::time_point deadline,
                                std::shared_ptr<const std::vector<std::string>> args) {
  // Wait without reaping, then reap under the lock, so that a concurrent kill
  // either reaches the live (or zombie) process or sees it reaped.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(proc->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(proc_mu_);
    while (waitpid(proc->pid, &status, 0) < 0 && errno == EINTR) {
    }
    proc->reaped = true;
  }
  const std::optional<common::Error> exitErr = ExitError(status);

  if (done_.Raised()) return;
  if (retry < maxRestartCount_ && std::chrono::system_clock::now() <= deadline) {
    ++retry;
    logger_.Warnf("process was down!!! try to restart process after down, downErr={}, currentRetry={}, deadline={}",
                  ErrText(exitErr), retry, FormatTime(deadline));
    (void)startProc(retry, deadline, std::move(args));
    return;
  }
  logger_.Errorf("process was down!!! err={}, currentRetry={}, deadline={}, will Stop()", ErrText(exitErr), retry,
                 FormatTime(deadline));
  Stop(exitErr);
}

void TransHandler::readStream(int fd, bool isErrPipe) {
  const Config& cfg = *config_;
  std::vector<char> buf(kReadBufferSize);
  std::string readErr = "<nil>";
  while (true) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      readErr = n == 0 ? "EOF" : std::strerror(errno);
      break;
    }
    // A full buffer is most likely a binary dump; it is skipped unread.
    if (static_cast<size_t>(n) == buf.size()) continue;
    std::string_view text(buf.data(), static_cast<size_t>(n));
    logger_.Infof("from {}: {}", cfg.ContainerManager, text);
    if (text.find("Error writing trailer") != std::string_view::npos) {
      Stop(kErrTranslationEnded);
      break;
    }
    if (text.find("Input/output error") != std::string_view::npos) {
      Stop(kErrWrongServerURL);
      break;
    }
  }
  close(fd);
  logger_.Infof("writer exited, isErrPipe={}, err={}", isErrPipe, readErr);
}

void TransHandler::Stop(std::optional<common::Error> reason) {
  // Of concurrent callers only the one that raises done goes on.
  {
    std::lock_guard lock(mu_);
    if (done_.Raised()) return;
    if (reason) transcoderErr_ = reason->Message();
    done_.Raise();
  }

  std::shared_ptr<TranscoderClient> client;
  std::shared_ptr<grpc::Channel> connection;
  {
    std::lock_guard lock(mu_);
    client = client_;
    connection = clientConnection_;
  }
  if (client && connection) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kShutdownTimeout);
    google::protobuf::Empty req, resp;
    const grpc::Status status = client->Shutdown(&ctx, req, &resp);
    if (!status.ok()) {
      logger_.Warnf("errShutDown,  err={}", common::StatusError(status));
    } else {
      std::this_thread::sleep_for(kShutdownGrace);
    }
    std::lock_guard lock(mu_);
    client_.reset();
    clientConnection_.reset();
  }

  runKillCommand();
  killProcess();
}

void TransHandler::runKillCommand() {
  const Config& cfg = *config_;
  const std::string text = fmt::format("{} kill {}", cfg.ContainerManager, containerName_);
  logger_.Info(text);
  // The manager may be a path with blanks or other shell characters; it is
  // quoted so the shell runs the same program that "run" started.
  const std::string command =
      fmt::format("{} kill {}", ShellQuote(cfg.ContainerManager), ShellQuote(containerName_));

  std::optional<common::Error> err;
  SpawnSetup setup;
  setup.Streams(-1, -1);
  setup.OwnProcessGroup();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  auto pid = setup.Spawn("/bin/sh", {"/bin/sh", "-c", command}, std::move(env), false);
  if (!pid) {
    err = pid.error();
  } else {
    err = WaitBounded(*pid, kKillCommandTimeout);
  }
  if (err) {
    logger_.Infof("can'h kill container, mb already die, err={}", *err);
  } else {
    logger_.Info("container killed");
  }
}

void TransHandler::killProcess() {
  std::lock_guard lock(proc_mu_);
  if (!proc_) return;
  if (proc_->reaped) {
    logger_.Info("kill process err=os: process already finished");
    return;
  }
  if (kill(proc_->pid, SIGKILL) != 0) logger_.Infof("kill process err={}", std::strerror(errno));
}

std::optional<common::Error> TransHandler::ErrorOnStop() const {
  std::lock_guard lock(mu_);
  if (transcoderErr_.empty()) return std::nullopt;
  return common::Error(transcoderErr_);
}

std::shared_ptr<TranscoderClient> TransHandler::clientOrNull() const {
  std::lock_guard lock(mu_);
  return client_;
}

namespace {

template <typename Call>
common::Result<void> CallWithDeadline(const std::shared_ptr<TranscoderClient>& client, Call&& call) {
  if (!client) return common::Fail(kErrConnClosing);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  const grpc::Status status = call(*client, ctx);
  if (!status.ok()) return std::unexpected(common::StatusError(status));
  return {};
}

}  // namespace

common::Result<void> TransHandler::Ping() {
  return CallWithDeadline(clientOrNull(), [](TranscoderClient& c, grpc::ClientContext& ctx) {
    google::protobuf::Empty req, resp;
    return c.Ping(&ctx, req, &resp);
  });
}

common::Result<void> TransHandler::InsertKeyFrame() {
  auto r = CallWithDeadline(clientOrNull(), [](TranscoderClient& c, grpc::ClientContext& ctx) {
    google::protobuf::Empty req, resp;
    return c.RequestKeyFrame(&ctx, req, &resp);
  });
  if (r) logger_.Info("key frame requested by handler!");
  return r;
}

common::Result<void> TransHandler::ChangeBitrate(int64_t bitrate) {
  auto r = CallWithDeadline(clientOrNull(), [bitrate](TranscoderClient& c, grpc::ClientContext& ctx) {
    transcoder::SetBitrateRequest req;
    req.set_bitrate(static_cast<int32_t>(bitrate));
    google::protobuf::Empty resp;
    return c.SetBitrate(&ctx, req, &resp);
  });
  if (r) logger_.Info("change bitrate requested by handler!");
  return r;
}

common::Result<void> TransHandler::ChangeVideoParams(int64_t width, int64_t height, int64_t framerate,
                                                     int64_t bitrate) {
  auto r = CallWithDeadline(clientOrNull(), [&](TranscoderClient& c, grpc::ClientContext& ctx) {
    transcoder::SetVideoOutputParamsRequest req;
    req.set_width(static_cast<int32_t>(width));
    req.set_hight(static_cast<int32_t>(height));
    req.set_framerate(static_cast<int32_t>(framerate));
    req.set_bitrate(static_cast<int32_t>(bitrate));
    transcoder::SetVideoOutputParamsResponse resp;
    return c.SetVideoOutputParams(&ctx, req, &resp);
  });
  if (r) logger_.Info("change video quality requested by handler!");
  return r;
}

}  // namespace transhandler
