#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

// Child processes: spawning with pipes and process groups, bounded waits,
// signals that never reach a recycled pid, and shell quoting.
namespace process {

struct Pipe;

// A waited-for child that did not end within its limit (it has then been
// killed with its group and reaped).
inline const common::Error kErrWaitTimeout{"process did not end in time"};

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

struct SpawnOptions {
  std::string program;            // searched in PATH when it holds no slash
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value", exactly the child's environment
  bool captureOutput = false;     // stdout and stderr into pipes; otherwise /dev/null ...
  bool inheritOutput = false;     // ... or, with this, ours
  bool ownProcessGroup = false;   // the child leads a new process group
  bool endWithParent = false;     // the child gets SIGTERM when the spawning thread ends
  // Descriptors of ours the child gets as (its number, our descriptor); the
  // numbers are 3 or above and distinct. Ours stay open here.
  std::vector<std::pair<int, int>> passFds;
};

// The "NAME=value" entries of this process's environment.
std::vector<std::string> CurrentEnvironment();

// A started child process. The child gets stdin from /dev/null, default signal
// handling, an empty signal mask and no descriptor of ours beyond 0-2 and
// passFds.
// Thread-safe. Signals go through a pidfd, so they never reach another
// process that reuses the pid after the child was reaped. Destroying an
// unreaped Child leaves the process running (and unreaped).
class Child {
 public:
  struct Private;
  Child(Private, pid_t pid, UniqueFd pidfd, bool groupLeader);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  bool GroupLeader() const { return groupLeader_; }
  // Readable when the child has ended (for poll/epoll); valid for the Child's life.
  int PidFd() const { return pidfd_.Get(); }

  // The read ends of the captured streams; empty when not captured or already taken.
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();

  // Reaps the child if it has ended; returns its wait status once reaped.
  std::optional<int> TryReap();
  // The wait status, once reaped.
  std::optional<int> Status() const;
  // Blocks up to `timeout` for the end and reaps it; nullopt when still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Sends `sig` to the child; fails once it has been reaped.
  common::Result<void> Signal(int sig);
  // Sends `sig` to the child's whole process group (only for a group leader
  // that is not reaped yet: the group id could be reused after that).
  common::Result<void> SignalGroup(int sig);

 private:
  friend common::Result<std::shared_ptr<Child>> Spawn(SpawnOptions options);
  static common::Result<std::shared_ptr<Child>> adopt(pid_t pid, bool groupLeader, std::optional<Pipe> out,
                                                      std::optional<Pipe> err);
  static common::Result<std::shared_ptr<Child>> spawnEndingWithParent(SpawnOptions options, std::optional<Pipe> out,
                                                                      std::optional<Pipe> err);

  const pid_t pid_;
  const UniqueFd pidfd_;
  const bool groupLeader_;
  mutable common::Mutex mu_;
  std::optional<int> status_ GUARDED_BY(mu_);
  UniqueFd out_ GUARDED_BY(mu_);
  UniqueFd err_ GUARDED_BY(mu_);
};

// Starts a child. Fails with "exec: \"<program>\": <reason>" when it cannot be started.
common::Result<std::shared_ptr<Child>> Spawn(SpawnOptions options);

// Waits up to `timeout` for the child and returns its wait status; one still
// running then is killed with its group (SIGKILL), reaped, and reported as
// kErrWaitTimeout.
common::Result<int> WaitBounded(Child& child, std::chrono::milliseconds timeout);

// The error a wait status stands for: none for exit 0, otherwise "exit status N"
// or "signal: <name>".
std::optional<common::Error> ExitError(int waitStatus);

// A word the POSIX shell takes literally, quoted only when it has to be.
std::string ShellQuote(std::string_view word);

}  // namespace process
