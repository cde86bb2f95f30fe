#include "subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace reftranscoder {

common::Result<std::unique_ptr<Subprocess>> Subprocess::Start(Options opts) {
  if (opts.argv.empty()) return common::Fail("no program given");
  std::vector<char*> argv, env;
  for (auto& s : opts.argv) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : opts.env) env.push_back(s.data());
  env.push_back(nullptr);

  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return common::Failf("pipe: {}", std::strerror(errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(errPipe[0]);
    close(errPipe[1]);
    return common::Failf("fork: {}", std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    if (opts.quiet) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // Move the kept fds out of the way first, then into place.
    int spare = 100;
    std::pair<int, int> moves[16];
    int nmoves = 0;
    for (const auto& [target, ours] : opts.fds) {
      if (nmoves == 16) break;
      const int tmp = fcntl(ours, F_DUPFD, spare);
      spare = tmp + 1;
      moves[nmoves++] = {target, tmp};
    }
    for (int i = 0; i < nmoves; ++i) dup2(moves[i].second, moves[i].first);
    int keepBelow = 3;
    for (int i = 0; i < nmoves; ++i) keepBelow = std::max(keepBelow, moves[i].first + 1);
    for (int fd = 3; fd < keepBelow; ++fd) {
      bool kept = false;
      for (int i = 0; i < nmoves; ++i) kept = kept || moves[i].first == fd;
      if (!kept) close(fd);
    }
    close_range(static_cast<unsigned>(keepBelow), ~0U, 0);
    // close_range closed errPipe[1] only if it was above keepBelow; either
    // way it is close-on-exec and only tells our parent about exec errors.
    execve(argv[0], argv.data(), env.data());
    const int e = errno;
    (void)!write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  close(errPipe[1]);
  int execErr = 0;
  ssize_t n;
  while ((n = read(errPipe[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  close(errPipe[0]);
  std::unique_ptr<Subprocess> proc(new Subprocess(pid));
  if (n == sizeof execErr) {
    proc->exited_.WaitFor(std::chrono::seconds(5));
    return common::Failf("can't run {}: {}", opts.argv[0], std::strerror(execErr));
  }
  return proc;
}

Subprocess::Subprocess(pid_t pid) : pid_(pid) {
  reaper_ = std::thread([this] { Reap(); });
}

Subprocess::~Subprocess() {
  Signal(SIGKILL);
  reaper_.join();
}

void Subprocess::Reap() {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  exited_.Raise();
}

std::optional<int> Subprocess::Status() const {
  std::lock_guard lock(mu_);
  if (!reaped_) return std::nullopt;
  return status_;
}

void Subprocess::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (!reaped_) kill(pid_, sig);
}

void Subprocess::Terminate(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (!exited_.WaitFor(grace)) Signal(SIGKILL);
  exited_.Wait();
}

std::optional<std::string> FindInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

}  // namespace reftranscoder
