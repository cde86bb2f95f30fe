#include "app/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <mutex>
#include <thread>

#include "common/mutex.h"

namespace app {
namespace {

constexpr std::array kStopSignals{SIGINT, SIGTERM, SIGABRT};

struct StopSignals {
  common::Mutex mu;
  common::CondVar cv;
  bool armed GUARDED_BY(mu) = false;
  int received GUARDED_BY(mu) = 0;  // the first signal after arming
  bool drain GUARDED_BY(mu) = false;  // a drain has been requested
};

StopSignals& State() {
  static auto* s = new StopSignals;  // never destroyed: the taking thread outlives main
  return *s;
}

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGUSR1);
  return set;
}

// Ends the process the way `sig` would have without the mask.
[[noreturn]] void DieBy(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached for the three signals taken here
}

extern "C" void NoteStopSignal(int) {}

}  // namespace

// Reads the blocked signals from a signalfd; an eventfd ends the thread.
class signalTaker final : public StopSignalTaker {
 public:
  signalTaker(int sigFd, int quitFd) : sigFd_(sigFd), quitFd_(quitFd), thread_([this] { run(); }) {}
  ~signalTaker() override {
    const uint64_t one = 1;
    (void)!::write(quitFd_, &one, sizeof one);
    thread_.join();
    ::close(sigFd_);
    ::close(quitFd_);
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{sigFd_, POLLIN, 0}, {quitFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(sigFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      take(static_cast<int>(info.ssi_signo));
    }
  }

  static void take(int sig) {
    if (sig == SIGUSR1) {
      RequestDrain();
      return;
    }
    StopSignals& s = State();
    bool armed;
    {
      common::MutexLock lock(s.mu);
      armed = s.armed;
      if (armed && s.received == 0) {
        s.received = sig;
        s.cv.NotifyAll();
      }
    }
    if (!armed) DieBy(sig);
  }

  const int sigFd_;
  const int quitFd_;
  std::thread thread_;
};

std::unique_ptr<StopSignalTaker> InstallStopSignals() {
  const sigset_t set = StopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  const int quitFd = ::eventfd(0, EFD_CLOEXEC);
  if (sigFd < 0 || quitFd < 0) {
    // Without them the signals keep their default actions: a stop ends the
    // process at once rather than never.
    if (sigFd >= 0) ::close(sigFd);
    if (quitFd >= 0) ::close(quitFd);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return std::make_unique<StopSignalTaker>();
  }
  return std::make_unique<signalTaker>(sigFd, quitFd);
}

void ArmStopSignals() {
  StopSignals& s = State();
  {
    common::MutexLock lock(s.mu);
    s.armed = true;
  }
  // Blocked in every thread, the signals only ever reach sigwait; the handler
  // never runs. It makes the disposition show as caught (SigCgt in
  // /proc/<pid>/status) from the moment a stop signal leads to the graceful
  // path, which is how supervisors and tests tell that the service is up.
  struct sigaction sa {};
  sa.sa_handler = NoteStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
  ::sigaction(SIGUSR1, &sa, nullptr);
}

int WaitForStopSignal() {
  StopSignals& s = State();
  common::MutexLock lock(s.mu);
  s.cv.Wait(s.mu, [&]() REQUIRES(s.mu) { return s.received != 0; });
  return s.received;
}

int WaitForStopSignalOr(const std::function<bool()>& done) {
  StopSignals& s = State();
  common::MutexLock lock(s.mu);
  s.cv.Wait(s.mu, [&]() REQUIRES(s.mu) { return s.received != 0 || done(); });
  return s.received;
}

void WakeStopSignalWaiters() {
  StopSignals& s = State();
  common::MutexLock lock(s.mu);
  s.cv.NotifyAll();
}

bool RequestDrain() {
  StopSignals& s = State();
  common::MutexLock lock(s.mu);
  if (s.drain) return false;
  s.drain = true;
  s.cv.NotifyAll();
  return true;
}

int WaitForStopOrDrain() {
  StopSignals& s = State();
  common::MutexLock lock(s.mu);
  s.cv.Wait(s.mu, [&]() REQUIRES(s.mu) { return s.received != 0 || s.drain; });
  return s.received;
}

}  // namespace app
