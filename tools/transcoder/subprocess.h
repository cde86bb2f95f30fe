#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/sync.h"

namespace reftranscoder {

// A helper program of the transcoder (display server, browser). It dies with
// the transcoder (parent-death signal), and a kill never reaches a pid that
// was already reaped.
class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program path
    std::vector<std::string> env;   // exactly this environment
    std::map<int, int> fds;         // child fd -> our fd, kept open across exec
    bool quiet = true;              // stdout/stderr to /dev/null instead of ours
  };

  static common::Result<std::unique_ptr<Subprocess>> Start(Options opts);
  ~Subprocess();  // kills (SIGKILL) and reaps if still running
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  const common::StopSignal& Exited() const { return exited_; }
  // The wait status once exited.
  std::optional<int> Status() const;
  void Signal(int sig);
  // SIGTERM, then SIGKILL when it has not ended within `grace`; waits for the end.
  void Terminate(std::chrono::milliseconds grace);

 private:
  explicit Subprocess(pid_t pid);
  void Reap();

  pid_t pid_;
  mutable std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  int status_ = 0;       // guarded by mu_
  common::StopSignal exited_;
  std::thread reaper_;
};

// Absolute path of `name` in PATH, or nullopt.
std::optional<std::string> FindInPath(const std::string& name);

// Text of a wait status: "exit status N" or "signal: NAME".
std::string StatusText(int status);

}  // namespace reftranscoder
