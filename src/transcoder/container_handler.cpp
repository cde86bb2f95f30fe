#include "transcoder/container_handler.h"

#include "common/grpc_status.h"
#include "config/config.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <ctime>
#include <utility>

#include <grpcpp/grpcpp.h>

namespace transcoder {

struct TransHandler::Private {};

struct TransHandler::Process {
  std::shared_ptr<process::Child> child;
  std::optional<process::Supervisor::Id> out, err;  // console streams being read
};

struct TransHandler::StopSteps {
  // Between an agreed Shutdown and the kill: waiting for the manager's end.
  bool graceWaiting = false;
  process::Supervisor::Id graceTimer = 0;
};

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(3);
constexpr auto kShutdownTimeout = std::chrono::seconds(1);
constexpr auto kShutdownGrace = std::chrono::seconds(3);
// A kill command that never returns must not hold the teardown (and with it
// the ports and the service's shutdown) forever.
constexpr auto kKillCommandTimeout = std::chrono::seconds(10);
// A grandchild of the manager may keep the console pipes open long after the
// manager has gone; what it writes then no longer belongs to this handler.
constexpr auto kConsoleCloseGrace = std::chrono::seconds(1);
// After a kill that timed out, the container may still run and its ports stay
// reserved: kill again after 1, 2, 4 ... s, then every 5 minutes for as long
// as the service runs (a container engine that hangs may come back).
constexpr auto kFirstKillRetryDelay = std::chrono::seconds(1);
constexpr auto kLongestKillRetryDelay = std::chrono::seconds(300);
constexpr size_t kReadBufferSize = 100000;

constexpr std::string_view kAccessTokenVar = kConfigVars[kVarFrontAccessToken].name;
constexpr std::string_view kRefreshTokenVar = kConfigVars[kVarFrontRefreshToken].name;

class SpawnLauncher final : public Launcher {
 public:
  // Launcher
  common::Result<std::shared_ptr<process::Child>> Spawn(process::SpawnOptions options) override {
    return process::Spawn(std::move(options));
  }
};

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

// The environment of the container manager: ours, with the two token
// variables set to the token values (and nowhere else).
std::vector<std::string> ManagerEnvironment(const Config& cfg) {
  std::vector<std::string> env;
  for (auto& entry : process::CurrentEnvironment()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == kAccessTokenVar || name == kRefreshTokenVar) continue;
    env.push_back(std::move(entry));
  }
  env.push_back(fmt::format("{}={}", kAccessTokenVar, cfg.FrontAccessToken));
  env.push_back(fmt::format("{}={}", kRefreshTokenVar, cfg.FrontRefreshToken));
  return env;
}

}  // namespace

std::shared_ptr<Launcher> DefaultLauncher() { return std::make_shared<SpawnLauncher>(); }

TransHandler::TransHandler(Private, Config config, std::string imageName, std::string containerExtraFlags,
                           logger::Logger log, int64_t maxRestartCount, std::chrono::nanoseconds maxRestartDuration,
                           std::string containerName, std::shared_ptr<grpc::Channel> clientConnection,
                           Runtime runtime)
    : config_(std::make_shared<const Config>(std::move(config))),
      logger_(std::move(log)),
      imageName_(std::move(imageName)),
      containerName_(std::move(containerName)),
      containerExtraFlags_(std::move(containerExtraFlags)),
      maxRestartCount_(maxRestartCount),
      maxRestartDuration_(maxRestartDuration),
      clientConnection_(std::move(clientConnection)),
      client_(transcoder::Transcoder::NewStub(clientConnection_)),
      launcher_(runtime.launcher ? std::move(runtime.launcher) : DefaultLauncher()),
      supervisor_(std::move(runtime.supervisor)),
      calls_(std::move(runtime.calls)) {}

TransHandler::~TransHandler() = default;

common::Result<std::shared_ptr<TransHandler>> NewTransHandler(Config config, std::string imageName,
                                                              std::string containerExtraFlags, logger::Logger log,
                                                              int64_t maxRestartCount,
                                                              std::chrono::nanoseconds maxRestartDuration,
                                                              Runtime runtime) {
  if (!runtime.calls) return common::Fail("nil completion loop");
  if (!runtime.supervisor) return common::Fail("nil process supervisor");
  auto name = config::NewUUID();
  if (!name) return std::unexpected(name.error());
  // An address, not a name: nothing to resolve, so that connecting (a
  // container's Shutdown, say) needs none of gRPC's resolver threads, which
  // a thousand stops at once would otherwise multiply.
  const std::string target = fmt::format("ipv4:127.0.0.1:{}", config.GRPCPort);
  // Lazily connecting: creation succeeds while the container is not yet up.
  // The container listens only once it is up; keep reconnect attempts at most
  // a second apart so control calls work as soon as it is ready.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // Its calls carry a few bytes each: probing the bandwidth-delay product
  // would only add a ping and a timer to each of them.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (channel == nullptr) return common::Failf("can't create grpc channel to {}", target);
  return std::make_shared<TransHandler>(TransHandler::Private{}, std::move(config), std::move(imageName),
                                        std::move(containerExtraFlags), std::move(log), maxRestartCount,
                                        maxRestartDuration, std::move(*name), std::move(channel),
                                        std::move(runtime));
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
  auto setting = [](ConfigVarIndex var, const auto& value) {
    return fmt::format("{}={}", kConfigVars[var].name, value);
  };
  const std::string settings[] = {
      setting(kVarGRPCPort, cfg.GRPCPort),
      setting(kVarMaxPingTime, cfg.MaxPingTime),
      setting(kVarTranscoderType, cfg.TranscoderType),
      setting(kVarTranscoderArgs, cfg.TranscoderArgs),
      setting(kVarBaseURL, cfg.BaseURL),
      setting(kVarSlug, cfg.Slug),
      // Tokens by name only: the manager takes their values from its environment.
      std::string(kAccessTokenVar),
      std::string(kRefreshTokenVar),
      setting(kVarCookieDomain, cfg.CookieDomain),
      setting(kVarIgnoreScreensharing, cfg.IgnoreScreensharing),
      setting(kVarHideSessionID, cfg.HideSessionID),
      setting(kVarSessionID, cfg.SessionID),
      setting(kVarLogLevel, cfg.LogLevel),
      setting(kVarContainerManager, cfg.ContainerManager),
  };
  for (const auto& s : settings) args->insert(args->end(), {"-e", s});
  if (!cfg.CookieName.empty()) args->insert(args->end(), {"-e", setting(kVarCookieName, cfg.CookieName)});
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
                                             Args args) {
  const Config& cfg = *config_;
  auto self = shared_from_this();

  std::optional<common::Error> startErr;
  std::shared_ptr<Process> proc;
  {
    common::MutexLock lock(proc_mu_);
    // Stop raises done before it kills under this lock: a start that comes
    // later would leave a container nobody kills.
    if (done_.Raised()) return common::Fail(kErrStopped);

    process::SpawnOptions options;
    options.program = cfg.ContainerManager;
    options.argv.reserve(args->size() + 1);
    options.argv.push_back(cfg.ContainerManager);
    options.argv.insert(options.argv.end(), args->begin(), args->end());
    options.env = ManagerEnvironment(cfg);
    options.captureOutput = true;
    auto child = launcher_->Spawn(std::move(options));
    if (child) {
      proc = std::make_shared<Process>();
      proc->child = *child;
      proc_ = proc;
      procRunning_ = true;
    } else {
      startErr = child.error();
    }
  }

  // Watched outside the lock: a registration waits for the supervisor's
  // thread, whose handlers (a stop's next step, an exit) take that lock.
  if (proc) {
    // Both streams are watched before the end is, so that the exit handler
    // always finds them registered.
    for (const bool isErrPipe : {false, true}) {
      process::UniqueFd fd = isErrPipe ? proc->child->TakeStderr() : proc->child->TakeStdout();
      if (!fd.Valid()) continue;
      const auto id = supervisor_->WatchStream(
          std::move(fd), kReadBufferSize, [self](std::string_view text) { return self->onConsole(text); },
          [self, isErrPipe](const std::string& reason) {
            self->logger_.Infof("writer exited, isErrPipe={}, err={}", isErrPipe, reason);
          });
      (isErrPipe ? proc->err : proc->out) = id;
    }
    supervisor_->WatchExit(proc->child, [self, proc, retry, deadline, args](int status) {
      self->onExit(proc, status, retry, deadline, args);
    });
  }

  if (startErr) {
    logger_.Errorf("Error start process: {}, currentRetry={}", *startErr, retry);
    endByItself(*startErr);
    return std::unexpected(*startErr);
  }
  logger_.Infof("proc started successful, currentRetry={}", retry);
  return {};
}

// On the supervisor thread: nothing here may block.
void TransHandler::onExit(std::shared_ptr<Process> proc, int status, int64_t retry,
                          std::chrono::system_clock::time_point deadline, Args args) {
  // The manager is gone; a grandchild holding its console must not keep the
  // pipes (and this handler) alive, so they close shortly after.
  // The timer runs on the supervisor's own thread, so the supervisor outlives
  // it; a stopped supervisor drops it unrun.
  supervisor_->After(kConsoleCloseGrace, [supervisor = supervisor_.get(), proc] {
    for (const auto& id : {proc->out, proc->err}) {
      if (id) supervisor->CloseStream(*id, "manager process ended");
    }
  });
  {
    common::MutexLock lock(proc_mu_);
    if (proc_ == proc) procRunning_ = false;
  }
  if (done_.Raised()) {
    // A stop waiting for the container to end after its Shutdown goes on now.
    if (steps_ && steps_->graceWaiting) {
      steps_->graceWaiting = false;
      supervisor_->Cancel(steps_->graceTimer);
      runKill();
    }
    return;
  }
  afterExit(status, retry, deadline, std::move(args));
}

void TransHandler::afterExit(int status, int64_t retry, std::chrono::system_clock::time_point deadline, Args args) {
  const std::optional<common::Error> exitErr = process::ExitError(status);
  if (retry < maxRestartCount_ && std::chrono::system_clock::now() <= deadline) {
    ++retry;
    logger_.Warnf("process was down!!! try to restart process after down, downErr={}, currentRetry={}, deadline={}",
                  ErrText(exitErr), retry, FormatTime(deadline));
    // The owner hears of it before the start, so that it is ready for the
    // new container's first datagram (which comes from another port).
    std::shared_ptr<Listener> listener;
    {
      common::MutexLock lock(mu_);
      listener = listener_.lock();
    }
    if (listener) listener->OnContainerRestarted();
    (void)startProc(retry, deadline, std::move(args));
    return;
  }
  logger_.Errorf("process was down!!! err={}, currentRetry={}, deadline={}, will Stop()", ErrText(exitErr), retry,
                 FormatTime(deadline));
  endByItself(exitErr);
}

// On the supervisor thread. Returns whether to go on reading.
bool TransHandler::onConsole(std::string_view text) {
  // A full buffer is most likely a binary dump; it is skipped unread.
  if (text.size() == kReadBufferSize) return true;
  logger_.Infof("from {}: {}", config_->ContainerManager, text);
  if (text.find("Error writing trailer") != std::string_view::npos) {
    endByItself(kErrTranslationEnded);
    return false;
  }
  if (text.find("Input/output error") != std::string_view::npos) {
    endByItself(kErrWrongServerURL);
    return false;
  }
  if (text.find("Page load failed") != std::string_view::npos) {
    endByItself(kErrPageLoadFailed);
    return false;
  }
  return true;
}

void TransHandler::SetListener(std::weak_ptr<Listener> listener) {
  common::MutexLock lock(mu_);
  listener_ = std::move(listener);
}

void TransHandler::endByItself(std::optional<common::Error> reason) {
  if (done_.Raised()) return;
  Stop(std::move(reason), {});
  std::shared_ptr<Listener> listener;
  {
    common::MutexLock lock(mu_);
    listener = listener_.lock();
  }
  if (listener) listener->OnContainerEnded();
}

void TransHandler::Stop(std::optional<common::Error> reason, std::function<void()> done) {
  auto self = shared_from_this();
  std::shared_ptr<TranscoderClient> client;
  std::shared_ptr<grpc::Channel> channel;
  {
    common::UniqueLock lock(mu_);
    if (done_.Raised()) {
      if (!done) return;
      if (!stopped_.Raised()) {
        whenStopped_.push_back(std::move(done));
        return;
      }
      lock.Unlock();
      // Never on the caller's thread, which may hold locks `done` takes.
      if (!supervisor_->Post(done)) done();
      return;
    }
    if (reason && !reason->Message().empty()) transcoderErr_ = std::move(reason);
    done_.Raise();
    if (done) whenStopped_.push_back(std::move(done));
    if (clientConnection_) {
      client = client_;
      channel = clientConnection_;
    }
  }

  // The Shutdown call is asynchronous: its answer (or its 1 s deadline)
  // brings the next step onto the supervisor. A stopped call loop (at exit)
  // asks no Shutdown: the kill follows at once.
  if (client && calls_->UnaryWhenConnected<google::protobuf::Empty>(
                    std::move(channel), kShutdownTimeout,
                    [client](grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
                      return client->PrepareAsyncShutdown(ctx, google::protobuf::Empty(), cq);
                    },
                    [self](const grpc::Status& status) {
                      // The channel goes now rather than after the supervisor's
                      // turn: one that failed to connect keeps trying every
                      // backoff while it lives.
                      self->closeConnection();
                      (void)self->supervisor_->Post([self, status] { self->afterShutdownCall(status); });
                    })) {
    return;
  }
  if (!supervisor_->Post([self] { self->afterShutdownCall(std::nullopt); })) {
    logger_.Warnf("container {} not killed: the supervisor has stopped", containerName_);
  }
}

// On the supervisor thread; `status` is absent when no Shutdown was asked.
void TransHandler::afterShutdownCall(std::optional<grpc::Status> status) {
  steps_ = std::make_shared<StopSteps>();
  if (status) closeConnection();
  if (status && !status->ok()) logger_.Warnf("errShutDown,  err={}", common::StatusError(*status));
  if (!status || !status->ok()) {
    runKill();
    return;
  }
  // The container agreed to end: give it 3 s, less when its manager has
  // already gone.
  {
    common::MutexLock lock(proc_mu_);
    if (!procRunning_) {
      runKill();
      return;
    }
  }
  steps_->graceWaiting = true;
  auto self = shared_from_this();
  steps_->graceTimer = supervisor_->After(kShutdownGrace, [self] {
    if (!self->steps_->graceWaiting) return;
    self->steps_->graceWaiting = false;
    self->runKill();
  });
}

// On the supervisor thread: the kill runs as a watched child with a timer as
// its limit.
void TransHandler::runKill() {
  logger_.Info(fmt::format("{} kill {}", config_->ContainerManager, containerName_));
  auto child = launcher_->Spawn(killCommand());
  if (!child) {
    logger_.Infof("can'h kill container, mb already die, err={}", child.error());
    afterKill(true);
    return;
  }
  auto self = shared_from_this();
  auto timedOut = std::make_shared<bool>(false);  // touched on the supervisor thread only
  const auto timer = supervisor_->After(kKillCommandTimeout, [c = *child, timedOut] {
    *timedOut = true;
    (void)c->SignalGroup(SIGKILL);
  });
  supervisor_->WatchExit(*child, [self, timer, timedOut](int status) {
    self->supervisor_->Cancel(timer);
    std::optional<common::Error> err;
    if (*timedOut) {
      err = common::Error(fmt::format("kill command did not end within {}s", kKillCommandTimeout.count()));
    } else {
      err = process::ExitError(status);
    }
    if (err) {
      self->logger_.Infof("can'h kill container, mb already die, err={}", *err);
    } else {
      self->logger_.Info("container killed");
    }
    self->afterKill(!*timedOut);
  });
}

void TransHandler::closeConnection() {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<TranscoderClient> client;
  {
    common::MutexLock lock(mu_);
    channel.swap(clientConnection_);
    client.swap(client_);
  }
  // Released outside the lock: the last share shuts the channel down.
}

void TransHandler::afterKill(bool ended) {
  killProcess();
  if (ended) {
    markContainerGone();
  } else {
    // Killing the manager's client does not stop a container it started.
    logger_.Errorf("container {} may still run: its ports stay reserved until a kill succeeds", containerName_);
    auto self = shared_from_this();
    supervisor_->After(kFirstKillRetryDelay, [self] { self->retryKill(1); });
  }
  finishStop();
}

void TransHandler::finishStop() {
  std::vector<std::function<void()>> waiting;
  {
    common::MutexLock lock(mu_);
    stopped_.Raise();
    waiting.swap(whenStopped_);
  }
  for (auto& fn : waiting) fn();
}

process::SpawnOptions TransHandler::killCommand() const {
  const Config& cfg = *config_;
  // The manager may be a path with blanks or other shell characters; it is
  // quoted so the shell runs the same program that "run" started.
  const std::string command = fmt::format("{} kill {}", process::ShellQuote(cfg.ContainerManager),
                                          process::ShellQuote(containerName_));
  process::SpawnOptions options;
  options.program = "/bin/sh";
  options.argv = {"/bin/sh", "-c", command};
  options.env = process::CurrentEnvironment();
  options.ownProcessGroup = true;
  return options;
}

// On the supervisor thread: the kill runs as a watched child with a timer as
// its limit, so that retries block nobody.
void TransHandler::retryKill(int attempt) {
  auto self = shared_from_this();
  auto child = launcher_->Spawn(killCommand());
  auto scheduleNext = [self, attempt] {
    const auto delay = std::min<std::chrono::seconds>(kFirstKillRetryDelay * (1LL << std::min(attempt, 16)),
                                                      kLongestKillRetryDelay);
    self->logger_.Errorf("container {} may still run: kill attempt {} failed, next in {}s; its ports stay reserved",
                         self->containerName_, attempt + 1, delay.count());
    self->supervisor_->After(delay, [self, attempt] { self->retryKill(attempt + 1); });
  };
  if (!child) {
    logger_.Errorf("kill of container {} failed: {}", containerName_, child.error());
    scheduleNext();
    return;
  }
  auto timedOut = std::make_shared<bool>(false);  // touched on the supervisor thread only
  const auto timer = supervisor_->After(kKillCommandTimeout, [c = *child, timedOut] {
    *timedOut = true;
    (void)c->SignalGroup(SIGKILL);
  });
  supervisor_->WatchExit(*child, [self, timer, timedOut, scheduleNext](int status) {
    self->supervisor_->Cancel(timer);
    if (*timedOut) {
      self->logger_.Errorf("kill command did not end within {}s, container {} may still run",
                           kKillCommandTimeout.count(), self->containerName_);
      scheduleNext();
      return;
    }
    // A kill that ends, whatever it says, leaves no container behind, as for
    // the first kill.
    if (auto err = process::ExitError(status)) {
      self->logger_.Infof("can'h kill container, mb already die, err={}", *err);
    } else {
      self->logger_.Info("container killed");
    }
    self->markContainerGone();
  });
}

void TransHandler::markContainerGone() {
  std::vector<std::function<void()>> callbacks;
  {
    common::MutexLock lock(mu_);
    containerGone_ = true;
    callbacks.swap(whenGone_);
  }
  for (auto& fn : callbacks) fn();
}

bool TransHandler::ContainerGone() const {
  common::MutexLock lock(mu_);
  return containerGone_;
}

void TransHandler::WhenContainerGone(std::function<void()> fn) {
  {
    common::MutexLock lock(mu_);
    if (!containerGone_) {
      whenGone_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void TransHandler::killProcess() {
  common::MutexLock lock(proc_mu_);
  if (!proc_) return;
  if (auto r = proc_->child->Signal(SIGKILL); !r) logger_.Infof("kill process err={}", r.error());
}

std::optional<common::Error> TransHandler::ErrorOnStop() const {
  common::MutexLock lock(mu_);
  return transcoderErr_;
}

std::shared_ptr<TranscoderClient> TransHandler::clientOrNull() const {
  common::MutexLock lock(mu_);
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

}  // namespace transcoder
