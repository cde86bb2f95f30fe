#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace process {

struct Child::Private {};

namespace {

// Large enough that one console write of 100000 bytes arrives as one read.
constexpr int kPipeSize = 128 * 1024;

std::string Errno(int e) { return std::strerror(e); }

// Through syscall(2): this C library's header declares the wrappers without C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

struct Pipe {
  UniqueFd read, write;
};

namespace {

common::Result<Pipe> NewPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(common::SystemError(errno, fmt::format("pipe: {}", Errno(errno))));
  fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);  // best effort; the default size still works
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The descriptors a child gets besides 0-2. Each source is a copy of ours
// numbered above every target, so that putting one in place never overwrites
// another's source.
struct PassedFds {
  std::vector<UniqueFd> sources;
  std::vector<int> sourceFds, targets;
  int above = 3;  // the lowest number above every target

  bool Target(int fd) const {
    for (int t : targets) {
      if (t == fd) return true;
    }
    return false;
  }
};

common::Result<PassedFds> PreparePassedFds(const std::vector<std::pair<int, int>>& pass) {
  PassedFds p;
  for (const auto& [target, ours] : pass) {
    if (target < 3 || p.Target(target)) return common::Failf("bad descriptor number {} for the child", target);
    p.targets.push_back(target);
    p.above = std::max(p.above, target + 1);
  }
  for (const auto& [target, ours] : pass) {
    UniqueFd copy(fcntl(ours, F_DUPFD_CLOEXEC, p.above));
    if (!copy.Valid()) return std::unexpected(common::SystemError(errno, fmt::format("dup: {}", Errno(errno))));
    p.sourceFds.push_back(copy.Get());
    p.sources.push_back(std::move(copy));
  }
  return p;
}

int StatusFromSiginfo(const siginfo_t& info) {
  // Rebuilt in the encoding waitpid uses, so that the W* macros apply.
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  const int core = info.si_code == CLD_DUMPED ? 0x80 : 0;
  return (info.si_status & 0x7f) | core;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = o.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Child::Child(Private, pid_t pid, UniqueFd pidfd, bool groupLeader)
    : pid_(pid), pidfd_(std::move(pidfd)), groupLeader_(groupLeader) {}

UniqueFd Child::TakeStdout() {
  common::MutexLock lock(mu_);
  return std::move(out_);
}

UniqueFd Child::TakeStderr() {
  common::MutexLock lock(mu_);
  return std::move(err_);
}

std::optional<int> Child::TryReap() {
  common::MutexLock lock(mu_);
  if (status_) return status_;
  siginfo_t info{};
  int rc;
  while ((rc = waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED | WNOHANG)) != 0 && errno == EINTR) {
  }
  if (rc != 0 || info.si_pid == 0) return std::nullopt;
  status_ = StatusFromSiginfo(info);
  return status_;
}

std::optional<int> Child::Status() const {
  common::MutexLock lock(mu_);
  return status_;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto st = TryReap()) return st;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{pidfd_.Get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000 * 60)));
  }
}

common::Result<void> Child::Signal(int sig) {
  common::MutexLock lock(mu_);
  if (status_) return common::Fail(std::string("os: process already finished"));
  if (PidfdSendSignal(pidfd_.Get(), sig) != 0) return common::Fail(Errno(errno));
  return {};
}

common::Result<void> Child::SignalGroup(int sig) {
  common::MutexLock lock(mu_);
  if (status_) return common::Fail(std::string("os: process already finished"));
  // While the leader is unreaped its pid, and so the group id, stays taken.
  const int rc = groupLeader_ ? ::killpg(pid_, sig) : PidfdSendSignal(pidfd_.Get(), sig);
  if (rc != 0) return common::Fail(Errno(errno));
  return {};
}

// posix_spawn cannot ask for a parent-death signal, so this path forks; the
// child does only async-signal-safe calls until exec.
common::Result<std::shared_ptr<Child>> Child::spawnEndingWithParent(SpawnOptions options, std::optional<Pipe> out,
                                                                    std::optional<Pipe> err) {
  auto passed = PreparePassedFds(options.passFds);
  if (!passed) return std::unexpected(passed.error());
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(common::SystemError(errno, fmt::format("pipe: {}", Errno(errno))));
  // Above every passed number, so that no passed descriptor replaces it.
  if (const int high = fcntl(errPipe[1], F_DUPFD_CLOEXEC, passed->above); high >= 0) {
    ::close(errPipe[1]);
    errPipe[1] = high;
  } else {
    const int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return std::unexpected(common::SystemError(e, fmt::format("dup: {}", Errno(e))));
  }
  const std::vector<int>& passSources = passed->sourceFds;
  const std::vector<int>& passTargets = passed->targets;
  const int passAbove = passed->above;
  auto argv = CStrings(options.argv);
  auto envp = CStrings(options.env);
  const bool search = options.program.find('/') == std::string::npos;
  const pid_t parent = getpid();
  const int outFd = out ? out->write.Get() : -1;
  const int errFd = err ? err->write.Get() : -1;
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return std::unexpected(common::SystemError(e, fmt::format("fork: {}", Errno(e))));
  }
  if (pid == 0) {
    ::close(errPipe[0]);
    if (options.ownProcessGroup) setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    const int devnull = ::open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    if (outFd >= 0) {
      dup2(outFd, 1);
      dup2(errFd, 2);
    } else if (!options.inheritOutput) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    for (size_t i = 0; i < passTargets.size(); ++i) dup2(passSources[i], passTargets[i]);
    for (int fd = 3; fd < passAbove; ++fd) {
      if (!passed->Target(fd)) ::close(fd);
    }
    // Keeps the error pipe (close-on-exec) but nothing else of ours.
    for (int fd = passAbove; fd < errPipe[1]; ++fd) ::close(fd);
    close_range(static_cast<unsigned>(errPipe[1]) + 1, ~0U, 0);
    if (search) {
      execvpe(options.program.c_str(), argv.data(), envp.data());
    } else {
      execve(options.program.c_str(), argv.data(), envp.data());
    }
    const int e = errno;
    (void)!::write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  if (options.ownProcessGroup) setpgid(pid, pid);  // also here, so that a group kill finds it at once
  ::close(errPipe[1]);
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(errPipe[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (n == sizeof execErr) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return common::Failf("exec: \"{}\": {}", options.program, Errno(execErr));
  }
  return Child::adopt(pid, options.ownProcessGroup, std::move(out), std::move(err));
}

common::Result<std::shared_ptr<Child>> Spawn(SpawnOptions options) {
  std::optional<Pipe> out, err;
  if (options.captureOutput) {
    auto o = NewPipe();
    if (!o) return std::unexpected(o.error());
    auto e = NewPipe();
    if (!e) return std::unexpected(e.error());
    out = std::move(*o);
    err = std::move(*e);
  }

  if (options.endWithParent) return Child::spawnEndingWithParent(std::move(options), std::move(out), std::move(err));
  auto passed = PreparePassedFds(options.passFds);
  if (!passed) return std::unexpected(passed.error());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and nothing blocked,
  // whatever this process's threads have set up.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, out->write.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err->write.Get(), 2);
  } else if (!options.inheritOutput) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  for (size_t i = 0; i < passed->targets.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, passed->sourceFds[i], passed->targets[i]);
  }
  for (int fd = 3; fd < passed->above; ++fd) {
    if (!passed->Target(fd)) posix_spawn_file_actions_addclose(&actions, fd);
  }
  // Descriptors without O_CLOEXEC (other libraries' sockets, say) must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&actions, passed->above);

  auto argv = CStrings(options.argv);
  auto envp = CStrings(options.env);
  pid_t pid = -1;
  const bool search = options.program.find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data())
                        : posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(common::SystemError(rc, fmt::format("exec: \"{}\": {}", options.program, Errno(rc))));

  return Child::adopt(pid, options.ownProcessGroup, std::move(out), std::move(err));
}

common::Result<std::shared_ptr<Child>> Child::adopt(pid_t pid, bool groupLeader, std::optional<Pipe> out,
                                                    std::optional<Pipe> err) {
  // Nothing else reaps our children, so the pid cannot be reused before this.
  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd.Valid()) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(common::SystemError(e, fmt::format("pidfd_open: {}", Errno(e))));
  }
  auto child = std::make_shared<Child>(Child::Private{}, pid, std::move(pidfd), groupLeader);
  if (out) {
    // The child has its copies; the readers see the end only once ours are gone.
    out->write.Reset();
    err->write.Reset();
    common::MutexLock lock(child->mu_);
    child->out_ = std::move(out->read);
    child->err_ = std::move(err->read);
  }
  return child;
}

common::Result<int> WaitBounded(Child& child, std::chrono::milliseconds timeout) {
  if (auto st = child.Wait(timeout)) return *st;
  (void)child.SignalGroup(SIGKILL);
  (void)child.Signal(SIGKILL);
  while (!child.Wait(std::chrono::seconds(60))) {
  }
  return common::Fail(kErrWaitTimeout);
}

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

std::string ShellQuote(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./:=@%+,-") == std::string_view::npos;
  if (plain) return std::string(word);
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

}  // namespace process
