// The life of outputs around the whole service: a stop signal refuses new
// outputs and ends every container before the process exits; a mass removal
// costs no threads; a service out of tasks or descriptors answers with an
// error of its own and keeps nothing of the refused output; an output added
// again under its ID while its predecessor is torn down publishes its series.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fake_platform.h"
#include "reliability.h"
#include "sanitized.h"
#include "service.h"

namespace {

using namespace std::chrono_literals;
using reliability::Receiver;
using reliability::WaitUntil;
using testsupport::Service;

std::string Describe(const grpc::Status& st) {
  return std::to_string(static_cast<int>(st.error_code())) + " " + st.error_message();
}

// gRPC's own pools grow with the load, not with the outputs: its executor up
// to twice the cores, its callback threads half the cores (2 to 16), a few
// more. A thread per output or per removal would be far beyond this.
int ThreadSlack() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return 6 + 2 * cores + std::clamp(cores / 2, 2, 16);
}

// Threads of `pid` by name ("grpcpp_sync_ser x9, relay-0 x1, ..."), for a
// failure message that tells which pool grew.
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) out += fmt::format("{}{} x{}", out.empty() ? "" : ", ", name, n);
  return out;
}

// A reserved block of `size` ports. A large one may have to wait until
// tests running beside this one release theirs.
std::unique_ptr<reliability::PortBlock> ReservePorts(int size) {
  const auto giveUp = std::chrono::steady_clock::now() + 180s;
  for (;;) {
    try {
      return std::make_unique<reliability::PortBlock>(size);
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() > giveUp) throw;
      std::this_thread::sleep_for(500ms);
    }
  }
}

// A service with room for `translators` outputs in a reserved port block.
struct Fixture {
  explicit Fixture(int translators, std::map<std::string, std::string> extra = {})
      : ports(ReservePorts(translators * 4)) {
    auto o = ports->Env(translators);
    o["LOG_LEVEL"] = "0";
    for (auto& [k, v] : extra) o[k] = v;
    svc = std::make_unique<Service>(Service::Options{.overrides = o});
    http_port = std::stoi(svc->env["HTTP_PORT"]);
  }

  std::unique_ptr<reliability::PortBlock> ports;
  std::unique_ptr<Service> svc;
  int http_port = 0;
};

std::map<std::string, std::string> StubSettings(const std::string& dir) {
  return reliability::StubEnv({.dir = dir});
}

// A container manager of one process per container and nothing else: "run"
// sleeps until it is killed, "kill" succeeds. Nothing answers the control
// port, so a stop goes straight from the refused Shutdown call to the kill.
std::map<std::string, std::string> SleeperSettings(const std::string& dir) {
  const std::string path = dir + "/sleeper-manager";
  std::ofstream(path) << "#!/bin/sh\ncase \"$1\" in run) exec sleep 100000 ;; *) exit 0 ;; esac\n";
  ::chmod(path.c_str(), 0755);
  return {{"CONTAINER_MANAGER", path},
          {"PING_TIME_SEC", "100000"},
          {"SIP_TRANSLATOR_MAX_PING_TIME_SEC", "100000"}};
}

class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, AddOutputsAfterTheSignalAreRefusedAndEveryContainerEndsBeforeTheExit) {
  reliability::TempDir dir;
  Fixture g(40, StubSettings(dir.Path()));
  // The notices of the stopped outputs take a while: the shutdown lasts long
  // enough for many AddOutputs to meet it.
  g.svc->platform->SetReply(platform::kRemoveOutputSipTranslator, {grpc::StatusCode::OK, "", 1500ms});
  Receiver rx1, rx2;
  ASSERT_OK(g.svc->Add("o1", rx1.Addr()));
  ASSERT_OK(g.svc->Add("o2", rx2.Addr()));
  ASSERT_TRUE(rx1.WaitForStream(5, 60s));
  ASSERT_TRUE(rx2.WaitForStream(5, 60s));

  std::set<pid_t> seen = g.svc->Descendants();
  g.svc->child->Signal(GetParam());
  int refusedByUs = 0, accepted = 0;
  std::vector<std::string> unexpected;
  for (int i = 0; i < 200 && !g.svc->child->Wait(1ms).has_value(); ++i) {
    Receiver rx;
    const grpc::Status st = g.svc->Add("late" + std::to_string(i), rx.Addr());
    for (pid_t p : g.svc->Descendants()) seen.insert(p);
    if (st.ok()) {
      // Possible only before the service took the signal; its container must
      // end with the others.
      ++accepted;
    } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      if (st.error_message() == "the service is shutting down: no new outputs") ++refusedByUs;
    } else {
      unexpected.push_back(Describe(st));
    }
  }
  EXPECT_EQ(g.svc->child->Wait(120s), 0);
  EXPECT_GT(refusedByUs, 0) << "no AddOutput met the shutdown";
  EXPECT_LE(accepted, 2) << "outputs accepted after the signal had been taken";
  EXPECT_TRUE(unexpected.empty()) << (unexpected.empty() ? "" : unexpected.front());
  EXPECT_TRUE(testsupport::AllGone(seen, 1s)) << "processes of the service outlived it";
  EXPECT_NE(g.svc->child->Stdout().find("KillAllContainers done"), std::string::npos);
  // Both outputs that ran were told to the media controller.
  EXPECT_GE(g.svc->platform->Calls(platform::kRemoveOutputSipTranslator).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(MassRemoval, RemovingAllOutputsAtOnceKeepsTheThreadCountFlat) {
  // Each output is one sleeping process here; a sanitizer build makes every
  // call dearer, so it runs fewer. (make bench measures 1000.)
  const int kOutputs = testsupport::kSanitized ? 200 : 500;
  reliability::TempDir dir;
  Fixture f(kOutputs, SleeperSettings(dir.Path()));
  const pid_t pid = f.svc->child->Pid();
  // The pools of the first calls and of a first removal are there before counting.
  ASSERT_OK(f.svc->Add("warm", "127.0.0.1:9"));
  ASSERT_OK(f.svc->Remove("warm"));
  ASSERT_TRUE(WaitUntil([&] { return f.svc->Descendants().empty(); }, 60s));
  const int before = testsupport::CountThreads(pid);

  constexpr int kCallers = 8;
  std::atomic<int> failed{0};
  std::mutex firstFailureMu;
  std::string firstFailure;  // the first refused call, to say why
  auto inParallel = [&](auto&& call) {
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int i = c; i < kOutputs; i += kCallers) {
          if (const grpc::Status st = call(i); !st.ok()) {
            ++failed;
            std::lock_guard lock(firstFailureMu);
            if (firstFailure.empty()) firstFailure = "output " + std::to_string(i) + ": " + Describe(st);
          }
        }
      });
    }
    for (auto& t : callers) t.join();
  };
  inParallel([&](int i) { return f.svc->Add("m" + std::to_string(i), "127.0.0.1:" + std::to_string(20000 + i)); });
  ASSERT_EQ(failed.load(), 0) << firstFailure;
  const int running = testsupport::CountThreads(pid);

  std::atomic<bool> done{false};
  int peak = running;
  std::string peakNames;
  std::thread sampler([&] {
    while (!done.load()) {
      if (const int n = testsupport::CountThreads(pid); n > peak) {
        peak = n;
        peakNames = ThreadNames(pid);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  inParallel([&](int i) { return f.svc->Remove("m" + std::to_string(i)); });
  const bool gone = WaitUntil([&] { return f.svc->Descendants().empty(); }, 240s);
  done.store(true);
  sampler.join();
  if (failed.load() != 0) {
    const std::string out = f.svc->child->Stdout();
    ADD_FAILURE() << failed.load() << " removals refused; " << firstFailure << "\nthe service's last words:\n"
                  << out.substr(out.size() - std::min<size_t>(out.size(), 3000));
  }
  ASSERT_TRUE(gone) << "containers left after the removals";
  EXPECT_LE(running, before + ThreadSlack()) << "threads grow with the outputs";
  EXPECT_LE(peak, before + ThreadSlack()) << "threads before " << before << ", with " << kOutputs << " outputs "
                                          << running << ", peak while removing " << peak << ": " << peakNames;
  // Every port came back.
  EXPECT_TRUE(WaitUntil([&] { return reliability::PortsInUse(f.http_port) == 0; }, 60s));
}

// Where the service runs out of tasks or descriptors, AddOutput answers an
// error of its own and keeps nothing of the refused output.
enum class Exhausted { kTasks, kDescriptors };

class ExhaustionTest : public ::testing::TestWithParam<Exhausted> {};

// A pids cgroup holding `pid`, with room for `more` further tasks; removed
// again (the process moved back) when destroyed. Empty when the machine has
// no writable pids controller.
class PidsCgroup {
 public:
  PidsCgroup(pid_t pid, int more) {
    namespace fs = std::filesystem;
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      if (!fs::exists(fs::path(root) / "cgroup.procs")) continue;
      if (std::string(root) == "/sys/fs/cgroup" && !fs::exists("/sys/fs/cgroup/cgroup.controllers")) continue;
      root_ = root;
      break;
    }
    if (root_.empty()) return;
    path_ = root_ + "/siptranslator-test-" + std::to_string(::getpid()) + "-" + std::to_string(pid);
    std::error_code ec;
    if (!std::filesystem::create_directory(path_, ec) || !Write("pids.max", "max") ||
        !Write("cgroup.procs", std::to_string(pid))) {
      Remove();
      return;
    }
    const int now = Read("pids.current");
    if (now <= 0 || !Write("pids.max", std::to_string(now + more))) {
      Remove();
      return;
    }
    pid_ = pid;
  }
  ~PidsCgroup() { Remove(); }
  bool Usable() const { return pid_ != 0; }
  void Lift() {
    if (pid_ != 0) Write("pids.max", "max");
  }

 private:
  bool Write(const std::string& file, const std::string& value) const {
    std::ofstream out(path_ + "/" + file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  int Read(const std::string& file) const {
    int v = -1;
    std::ifstream(path_ + "/" + file) >> v;
    return v;
  }
  void Remove() {
    if (path_.empty()) return;
    Write("pids.max", "max");
    // Every task goes back to the root group before the group can go.
    std::ifstream tasks(path_ + "/cgroup.procs");
    for (std::string p; tasks >> p;) std::ofstream(root_ + "/cgroup.procs") << p;
    for (int i = 0; i < 100 && ::rmdir(path_.c_str()) != 0; ++i) std::this_thread::sleep_for(20ms);
    path_.clear();
    pid_ = 0;
  }

  std::string root_, path_;
  pid_t pid_ = 0;
};

TEST_P(ExhaustionTest, AddOutputAnswersAnErrorOfItsOwnAndLeavesNothing) {
  reliability::TempDir dir;
  Fixture f(8, SleeperSettings(dir.Path()));
  const pid_t pid = f.svc->child->Pid();
  ASSERT_OK(f.svc->Add("first", "127.0.0.1:30001"));

  std::unique_ptr<PidsCgroup> cgroup;
  rlimit saved{};
  // A sanitizer's runtime needs tasks and descriptors of its own (a pipe to
  // probe memory, a task to stop the world, a symbolizer): under these
  // limits it fails on its own account.
  if (testsupport::kSanitized) GTEST_SKIP() << "a sanitizer runtime needs tasks and descriptors of its own";
  if (GetParam() == Exhausted::kTasks) {
    if (::geteuid() != 0) GTEST_SKIP() << "a pids cgroup needs root";
    cgroup = std::make_unique<PidsCgroup>(pid, 1);
    if (!cgroup->Usable()) GTEST_SKIP() << "no writable pids cgroup controller on this machine";
  } else {
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(testsupport::CountFds(pid) + 2);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
  }

  std::vector<std::string> unknown;
  int refused = 0;
  std::set<std::string> accepted;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "x" + std::to_string(i);
    const grpc::Status st = f.svc->Add(id, "127.0.0.1:" + std::to_string(30100 + i), siptranslator::H264);
    if (st.ok()) {
      accepted.insert(id);
    } else if (st.error_code() == grpc::StatusCode::UNKNOWN) {
      unknown.push_back(Describe(st));
    } else {
      ++refused;
      if (st.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED && st.error_code() != grpc::StatusCode::INTERNAL &&
          st.error_code() != grpc::StatusCode::UNAVAILABLE && st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
        unknown.push_back(Describe(st));
      }
    }
  }
  if (cgroup) cgroup->Lift();
  if (GetParam() == Exhausted::kDescriptors) {
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  }
  cgroup.reset();

  EXPECT_TRUE(unknown.empty()) << (unknown.empty() ? "" : unknown.front());
  EXPECT_GT(refused, 0) << "the limit refused nothing";
  // What was refused left nothing: removing the outputs that did start
  // empties the service, and every port is usable again.
  for (const auto& id : accepted) EXPECT_OK(f.svc->Remove(id));
  EXPECT_OK(f.svc->Remove("first"));
  EXPECT_TRUE(WaitUntil([&] { return f.svc->Descendants().empty(); }, 60s)) << "processes left";
  EXPECT_TRUE(WaitUntil([&] { return reliability::GaugeAllZero(f.http_port); }, 30s)) << "outputs left registered";
  EXPECT_TRUE(WaitUntil([&] { return reliability::PortsInUse(f.http_port) == 0; }, 60s)) << "ports left taken";
  std::string problem;
  EXPECT_EQ(reliability::FillAndEmpty(*f.svc, "probe-", &problem), 8) << problem;
  const std::string out = f.svc->child->Stdout() + f.svc->child->Stderr();
  EXPECT_EQ(f.svc->child->Wait(1ms), std::nullopt) << "the service ended: " << out.substr(out.size() - std::min<size_t>(out.size(), 3000));
}

INSTANTIATE_TEST_SUITE_P(Limits, ExhaustionTest, ::testing::Values(Exhausted::kTasks, Exhausted::kDescriptors),
                         [](const auto& info) { return info.param == Exhausted::kTasks ? "Tasks" : "Descriptors"; });

// The datagram count of one output on /metrics; -1 when it has no series.
double RelayedDatagrams(int http_port, const std::string& output_id) {
  std::istringstream lines(reliability::RelayLinesOf(http_port, output_id));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("siptranslator_relay_datagrams_total{")) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return -1;
}

TEST(ReAddedOutput, PublishesItsOwnRelaySeriesWhileItsPredecessorIsTornDown) {
  reliability::TempDir dir;
  Fixture f(2, StubSettings(dir.Path()));
  Receiver rx1, rx2;
  ASSERT_OK(f.svc->Add("o1", rx1.Addr()));
  ASSERT_TRUE(rx1.WaitForStream(5, 60s));
  // The stand-in transcoder agrees to shut down, so the teardown waits for
  // its end: the new output is added while the old one is still going.
  ASSERT_OK(f.svc->Remove("o1"));
  ASSERT_OK(f.svc->Add("o1", rx2.Addr()));
  ASSERT_TRUE(rx2.WaitForStream(5, 60s));
  EXPECT_TRUE(WaitUntil([&] { return RelayedDatagrams(f.http_port, "o1") > 0; }, 30s))
      << reliability::RelayLinesOf(f.http_port, "o1");
  EXPECT_OK(f.svc->Remove("o1"));
}

// A service manager's notification socket: what the service tells it.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Bound() const { return bound_; }
  // The next notice, or "" after a minute without one.
  std::string Next() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(DrainUnderAServiceManager, KeepsTheStopTimeoutAheadWhileOutputsRemain) {
  reliability::TempDir dir;
  NotifySocket manager(dir.Path() + "/notify");
  ASSERT_TRUE(manager.Bound());
  auto settings = SleeperSettings(dir.Path());
  settings["NOTIFY_SOCKET"] = dir.Path() + "/notify";
  Fixture f(2, settings);
  EXPECT_NE(manager.Next().find("READY=1"), std::string::npos);
  ASSERT_OK(f.svc->Add("o1", "127.0.0.1:30001"));

  // A drain without a time limit, started outside the service manager.
  f.svc->child->Signal(SIGUSR1);
  std::vector<std::string> notices;
  int extensions = 0;
  while (extensions < 2) {
    const std::string n = manager.Next();
    ASSERT_FALSE(n.empty()) << "no renewal while the output runs";
    notices.push_back(n);
    if (n.find("EXTEND_TIMEOUT_USEC=60000000") != std::string::npos) ++extensions;
  }
  EXPECT_NE(notices.front().find("STOPPING=1"), std::string::npos) << notices.front();
  EXPECT_EQ(f.svc->child->Wait(1ms), std::nullopt) << "the drain ended with an output running";

  // The last output goes: the drain ends and the stop goes on to its end.
  ASSERT_OK(f.svc->Remove("o1"));
  EXPECT_EQ(f.svc->child->Wait(120s), 0);
}

}  // namespace
