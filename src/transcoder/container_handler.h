#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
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

// What the handler runs its processes with; empty members take the defaults
// (DefaultLauncher, process::Supervisor::Shared).
struct Runtime {
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<process::Supervisor> supervisor;
};

// Runs one transcoder container through the container manager's command line,
// restarts it once when it ends early, copies its console into the log, steers
// it over the control protocol and finally shuts it down and kills it.
// Thread-safe. A running container costs no thread: its end and console are
// watched by the shared supervisor, whose registrations hold a share of the
// handler until they end.
class TransHandler : public std::enable_shared_from_this<TransHandler> {
 public:
  struct Private;  // construction goes through NewTransHandler
  TransHandler(Private, Config config, std::string imageName, std::string containerExtraFlags, logger::Logger log,
               int64_t maxRestartCount, std::chrono::nanoseconds maxRestartDuration, std::string containerName,
               std::shared_ptr<grpc::Channel> clientConnection, Runtime runtime);
  TransHandler(const TransHandler&) = delete;
  TransHandler& operator=(const TransHandler&) = delete;
  ~TransHandler();

  // Starts "<ContainerManager> run ... <image>". The volume "-v hostDir:/app/records/<recordSubdir>"
  // is added only when both are given. Fails at once when the program cannot be
  // started; the handler is then stopped with that error.
  common::Result<void> Run(std::optional<std::string> hostDir = std::nullopt,
                           std::optional<std::string> recordSubdir = std::nullopt);

  // Control calls, each with a 3-second deadline; a failed call returns the
  // gRPC status as an error ("rpc error: code = ... desc = ...") and logs nothing.
  common::Result<void> Ping();
  common::Result<void> InsertKeyFrame();
  common::Result<void> ChangeBitrate(int64_t bitrate);
  common::Result<void> ChangeVideoParams(int64_t width, int64_t height, int64_t framerate, int64_t bitrate);

  // Stops once: records `reason`, raises Done, asks the container to shut
  // down (1 s deadline, then 3 s to end by itself), closes the connection,
  // runs "<manager> kill <name>" (ended, with whatever it started, when it has
  // not returned within 10 s) and SIGKILLs the current manager process. Blocks
  // for all of that; a later or concurrent call (the reason is then ignored)
  // blocks until that first stop has finished.
  void Stop(std::optional<common::Error> reason = std::nullopt);

  // Whether the container is known to be gone: false until Stop has finished,
  // and after it while a kill that timed out has not yet been followed by one
  // that ended (retried in the background with backoff, a bounded number of
  // times).
  bool ContainerGone() const;
  // Runs `fn` once the container is known gone: at once (in this call) when
  // it already is, else on the supervisor thread (it must not block); never
  // when the retries give up or the supervisor stops first.
  void WhenContainerGone(std::function<void()> fn);

  // Runs `fn` each time the container is started again after it ended, just
  // before that start (so its owner can expect a new sender); on a thread of
  // the supervisor's, and it must not block. Set it before Run.
  void OnRestart(std::function<void()> fn);

  // The reason given to the first Stop; nullopt when stopped without one or running.
  std::optional<common::Error> ErrorOnStop() const;
  // Raised once, when the handler stops.
  const common::StopSignal& Done() const { return done_; }
  // The container's name: a random version-4 UUID.
  const std::string& ContainerName() const { return containerName_; }

 private:
  struct Process;
  using Args = std::shared_ptr<const std::vector<std::string>>;

  common::Result<void> startProc(int64_t retry, std::chrono::system_clock::time_point deadline, Args args);
  void onExit(std::shared_ptr<Process> proc, int status, int64_t retry,
              std::chrono::system_clock::time_point deadline, Args args);
  void afterExit(int status, int64_t retry, std::chrono::system_clock::time_point deadline, Args args);
  bool onConsole(std::string_view text);
  void stopInBackground(common::Error reason);
  process::SpawnOptions killCommand() const;
  bool runKillCommand();  // false when it had to be ended at its time limit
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

  mutable std::mutex mu_;
  std::string transcoderErr_;                      // guarded by mu_
  std::shared_ptr<grpc::Channel> clientConnection_;  // guarded by mu_; null once closed
  std::shared_ptr<TranscoderClient> client_;       // guarded by mu_; null once closed
  bool containerGone_ = false;                     // guarded by mu_
  std::vector<std::function<void()>> whenGone_;    // guarded by mu_
  std::function<void()> onRestart_;                // guarded by mu_
  common::StopSignal stopped_;                     // raised when the first Stop has finished

  const std::shared_ptr<Launcher> launcher_;
  const std::shared_ptr<process::Supervisor> supervisor_;

  // Serialises replacing, reaping and killing the manager process, so that a
  // kill never reaches a reaped (and possibly reused) pid, and no start
  // happens after Stop has killed.
  std::mutex proc_mu_;
  std::shared_ptr<Process> proc_;  // guarded by proc_mu_
};

// Creates a handler with a fresh container name and a lazily connecting
// plaintext channel to 127.0.0.1:<GRPCPort>. Nothing is started.
common::Result<std::shared_ptr<TransHandler>> NewTransHandler(Config config, std::string imageName,
                                                              std::string containerExtraFlags, logger::Logger log,
                                                              int64_t maxRestartCount,
                                                              std::chrono::nanoseconds maxRestartDuration,
                                                              Runtime runtime = {});


}  // namespace transcoder
