#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/completion_loop.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/sync.h"
#include "logger/logger.h"
#include "process/process.h"
#include "process/supervisor.h"
#include "transcoder/transcoder.grpc.pb.h"

namespace transcoder {

// What the transcoder container is told, one environment variable per field.
// Filled by the translator; the handler only reads it.
struct Config {
  int64_t GRPCPort = 0;            // GRPC_PORT: the container's control port
  int64_t MaxPingTime = 0;         // MAX_PING_TIME, seconds
  std::string TranscoderType;      // TRANSCODER_TYPE ("sip")
  std::string TranscoderArgs;      // TRANSCODER_ARGS: the GStreamer launch text
  std::string BaseURL;             // BASE_URL
  std::string Slug;                // SLUG
  std::string FrontAccessToken;    // FRONT_ACCESS_TOKEN (secret: environment only)
  std::string FrontRefreshToken;   // FRONT_REFRESH_TOKEN (secret: environment only)
  std::string CookieName;          // COOKIE_NAME
  std::string CookieDomain;        // COOKIE_DOMAIN
  bool IgnoreScreensharing = false;  // IGNORE_SCREENSHARING
  std::string HideSessionID;       // HIDE_SESSION_ID
  std::string SessionID;           // SESSION_ID
  int64_t LogLevel = 0;            // LOG_LEVEL
  std::string ContainerManager;    // CONTAINER_MANAGER: program with "run" and "kill"
};

// How the container reads each variable of Config: whether it must be set and
// the value it takes when it is missing. kConfigVars is the one list of the
// names; index it with ConfigVarIndex.
struct ConfigVar {
  std::string_view name;
  bool required;
  std::string_view fallback;  // empty: none
};
inline constexpr std::array<ConfigVar, 15> kConfigVars = {{
    {"GRPC_PORT", true, ""},
    {"MAX_PING_TIME", false, "30"},
    {"TRANSCODER_TYPE", true, ""},
    {"TRANSCODER_ARGS", true, ""},
    {"BASE_URL", true, ""},
    {"SLUG", true, ""},
    {"FRONT_ACCESS_TOKEN", true, ""},
    {"FRONT_REFRESH_TOKEN", true, ""},
    {"COOKIE_NAME", false, "vc-refresh-token"},
    {"COOKIE_DOMAIN", true, ""},
    {"IGNORE_SCREENSHARING", false, ""},
    {"HIDE_SESSION_ID", false, ""},
    {"SESSION_ID", false, ""},
    {"LOG_LEVEL", false, "0"},
    {"CONTAINER_MANAGER", true, ""},
}};
enum ConfigVarIndex : size_t {
  kVarGRPCPort,
  kVarMaxPingTime,
  kVarTranscoderType,
  kVarTranscoderArgs,
  kVarBaseURL,
  kVarSlug,
  kVarFrontAccessToken,
  kVarFrontRefreshToken,
  kVarCookieName,
  kVarCookieDomain,
  kVarIgnoreScreensharing,
  kVarHideSessionID,
  kVarSessionID,
  kVarLogLevel,
  kVarContainerManager,
};
static_assert(kVarContainerManager + 1 == kConfigVars.size());

// Stop reasons taken from the container's console output.
inline const common::Error kErrTranslationEnded{"translation ended"};
inline const common::Error kErrWrongServerURL{"wrong translation serverURL or streamKey"};
// The conference page did not load ("Page load failed" on the console).
inline const common::Error kErrPageLoadFailed{"conference page load failed"};
// A control call made after Stop closed the connection.
inline const common::Error kErrConnClosing{"grpc: the client connection is closing"};
// A start or restart attempted after Stop.
inline const common::Error kErrStopped{"transcoder handler stopped"};

// The control protocol's client stub.
using TranscoderClient = ::transcoder::Transcoder::StubInterface;

// Starts the container manager's processes ("run" with captured console,
// "kill" in a process group of its own).
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual common::Result<std::shared_ptr<process::Child>> Spawn(process::SpawnOptions options) = 0;
};
// Starts them as asked, with process::Spawn.
std::shared_ptr<Launcher> DefaultLauncher();

// What the handler runs its processes and calls with. `calls`, which the
// asynchronous Shutdown call completes on, and the supervisor, whose loop
// runs the handler's steps and timers, are required; an empty launcher takes
// DefaultLauncher.
struct Runtime {
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<process::Supervisor> supervisor;
  std::shared_ptr<common::CompletionLoop> calls;
};

// One transcoder container's life and control calls, as the translator that
// owns it sees it. Thread-safe.
class ContainerHandler {
 public:
  // Told once, on the handler's loop, when the container has ended for good
  // by itself (its restarts used up, or a fatal line on its console); not
  // after the owner's own Stop.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnContainerEnded() = 0;
    // The container ended early and is started again now (a new one sends
    // from another port); told just before that start.
    virtual void OnContainerRestarted() {}
  };

  virtual ~ContainerHandler() = default;

  // Who is told of the container's end; set before Run.
  virtual void SetListener(std::weak_ptr<Listener> listener) = 0;
  // Starts the container; fails at once when it cannot be started.
  virtual common::Result<void> Run() = 0;
  // Stops once, in steps that block no thread; `done` runs once the stop's
  // steps have ended, also when a stop was already under way (then when that
  // one ends), never on the caller's thread. The caller frees the container's
  // ports only once ContainerGone holds.
  virtual void Stop(std::function<void()> done) = 0;
  // Control calls, each bounded by its own deadline (they may block that long).
  virtual common::Result<void> Ping() = 0;
  virtual common::Result<void> InsertKeyFrame() = 0;
  virtual common::Result<void> ChangeBitrate(int64_t bitrate) = 0;
  // Whether the container is known gone; after Stop it can still be false
  // while a kill that timed out is being retried.
  virtual bool ContainerGone() const = 0;
  // Runs `fn` once the container is known gone (at once when it already is);
  // `fn` must not block.
  virtual void WhenContainerGone(std::function<void()> fn) = 0;
  // The reason the handler stopped with (a shared error where callers tell
  // it apart, e.g. kErrPageLoadFailed); nullopt without one or while running.
  virtual std::optional<common::Error> ErrorOnStop() const { return std::nullopt; }
};

// Runs one transcoder container through the container manager's command line,
// restarts it once when it ends early, copies its console into the log, steers
// it over the control protocol and finally shuts it down and kills it.
// Thread-safe. A running or stopping container costs no thread: its end, its
// console, its stop's timers and kill command are served by the supervisor,
// whose registrations hold a share of the handler until they end.
class TransHandler final : public ContainerHandler, public std::enable_shared_from_this<TransHandler> {
 public:
  struct Private;  // construction goes through NewTransHandler
  TransHandler(Private, Config config, std::string imageName, std::string containerExtraFlags, logger::Logger log,
               int64_t maxRestartCount, std::chrono::nanoseconds maxRestartDuration, std::string containerName,
               std::shared_ptr<grpc::Channel> clientConnection, Runtime runtime);
  TransHandler(const TransHandler&) = delete;
  TransHandler& operator=(const TransHandler&) = delete;
  ~TransHandler() override;

  // Starts "<ContainerManager> run ... <image>". The volume "-v hostDir:/app/records/<recordSubdir>"
  // is added only when both are given. Fails at once when the program cannot be
  // started; the handler is then stopped with that error.
  common::Result<void> Run(std::optional<std::string> hostDir, std::optional<std::string> recordSubdir);

  // Control calls, each with a 3-second deadline; a failed call returns the
  // gRPC status as an error ("rpc error: code = ... desc = ...") and logs nothing.
  common::Result<void> ChangeVideoParams(int64_t width, int64_t height, int64_t framerate, int64_t bitrate);

  // Stops once: records `reason`, raises Done, then in steps on the
  // supervisor: asks the container to shut down (1 s deadline) and, when it
  // agreed, waits until the manager process has ended or 3 s have passed;
  // closes the connection; runs "<manager> kill <name>" (ended, with whatever
  // it started, when it has not returned within 10 s) and SIGKILLs the current
  // manager process. `done` runs once after that (see ContainerHandler::Stop);
  // for a later call the reason is ignored.
  void Stop(std::optional<common::Error> reason, std::function<void()> done);

  // ContainerHandler
  void SetListener(std::weak_ptr<Listener> listener) override;
  common::Result<void> Run() override { return Run(std::nullopt, std::nullopt); }
  void Stop(std::function<void()> done) override { Stop(std::nullopt, std::move(done)); }
  common::Result<void> Ping() override;
  common::Result<void> InsertKeyFrame() override;
  common::Result<void> ChangeBitrate(int64_t bitrate) override;
  // False until Stop has finished, and after it while a kill that timed out
  // has not yet been followed by one that ended (retried in the background
  // with backoff for as long as the supervisor runs).
  bool ContainerGone() const override;
  // Runs `fn` at once (in this call) when the container is gone, else on the
  // supervisor thread; never when the supervisor stops first.
  void WhenContainerGone(std::function<void()> fn) override;

  // The reason given to the first Stop (the same error value); nullopt when
  // stopped without one or running.
  std::optional<common::Error> ErrorOnStop() const override;
  // Raised once, when the handler stops.
  const common::StopSignal& Done() const { return done_; }
  // Raised once the first Stop's steps have ended.
  const common::StopSignal& Stopped() const { return stopped_; }
  // The container's name: a random version-4 UUID.
  const std::string& ContainerName() const { return containerName_; }

 private:
  struct Process;
  struct StopSteps;
  using Args = std::shared_ptr<const std::vector<std::string>>;

  common::Result<void> startProc(int64_t retry, std::chrono::system_clock::time_point deadline, Args args);
  void onExit(std::shared_ptr<Process> proc, int status, int64_t retry,
              std::chrono::system_clock::time_point deadline, Args args);
  void afterExit(int status, int64_t retry, std::chrono::system_clock::time_point deadline, Args args);
  bool onConsole(std::string_view text);
  // The container ended for good by itself: stop, and tell the listener.
  void endByItself(std::optional<common::Error> reason);
  // The steps of a stop, on the supervisor thread.
  void afterShutdownCall(std::optional<grpc::Status> status);
  // Drops the client and its channel (later control calls fail as closed).
  void closeConnection();
  void runKill();
  void afterKill(bool ended);
  void finishStop();
  process::SpawnOptions killCommand() const;
  void retryKill(int attempt);
  void markContainerGone();
  void killProcess();
  std::shared_ptr<TranscoderClient> clientOrNull() const;

  const std::shared_ptr<const Config> config_;
  const logger::Logger logger_;
  const std::string imageName_;
  const std::string containerName_;
  const std::string containerExtraFlags_;
  common::StopSignal done_;
  const int64_t maxRestartCount_;
  const std::chrono::nanoseconds maxRestartDuration_;

  mutable common::Mutex mu_;
  std::optional<common::Error> transcoderErr_ GUARDED_BY(mu_);  // the first Stop's reason
  std::shared_ptr<grpc::Channel> clientConnection_ GUARDED_BY(mu_);  // null once closed
  std::shared_ptr<TranscoderClient> client_ GUARDED_BY(mu_);         // null once closed
  bool containerGone_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> whenGone_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> whenStopped_ GUARDED_BY(mu_);  // callers of Stop waiting for its end
  std::weak_ptr<Listener> listener_ GUARDED_BY(mu_);
  common::StopSignal stopped_;                     // raised when the first Stop has finished

  // The stop in progress; touched on the supervisor thread only.
  std::shared_ptr<StopSteps> steps_;

  const std::shared_ptr<Launcher> launcher_;
  const std::shared_ptr<process::Supervisor> supervisor_;
  const std::shared_ptr<common::CompletionLoop> calls_;

  // Serialises replacing, reaping and killing the manager process, so that a
  // kill never reaches a reaped (and possibly reused) pid, and no start
  // happens after Stop has killed.
  common::Mutex proc_mu_;
  std::shared_ptr<Process> proc_ GUARDED_BY(proc_mu_);
  bool procRunning_ GUARDED_BY(proc_mu_) = false;  // proc_ has not been reaped
};

// Creates a handler with a fresh container name and a lazily connecting
// plaintext channel to 127.0.0.1:<GRPCPort>. Nothing is started. Fails
// without runtime.calls.
common::Result<std::shared_ptr<TransHandler>> NewTransHandler(Config config, std::string imageName,
                                                              std::string containerExtraFlags, logger::Logger log,
                                                              int64_t maxRestartCount,
                                                              std::chrono::nanoseconds maxRestartDuration,
                                                              Runtime runtime);


}  // namespace transcoder
