// Faults around the whole service: the stand-in platform, the container
// manager, the transcoder, the port range, the Consul stand-in, stop signals
// and the UDP log collector failing in turn. In each case the service stays up
// (or ends with its documented message), answers with the documented errors
// and leaves nothing of the affected output behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "fake_agent.h"
#include "reliability.h"

namespace {

using namespace std::chrono_literals;
using reliability::Receiver;
using reliability::WaitUntil;
using siptranslator::Siptranslator;
using testsupport::Service;

std::string Describe(const grpc::Status& st) {
  return std::to_string(static_cast<int>(st.error_code())) + " " + st.error_message();
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A fault-test service: room for `translators` translators in a reserved
// port block, the stand-in transcoder by default, info logs.
struct Fixture {
  explicit Fixture(int translators = 1, std::map<std::string, std::string> extra = {},
                   reliability::StubSettings stub = {}, bool start_platform = true)
      : ports(std::max(translators, 1) * 4) {
    auto o = ports.Env(translators);
    stub.dir = dir.Path();
    o.merge(reliability::StubEnv(stub));
    o["LOG_LEVEL"] = "0";
    for (auto& [k, v] : extra) o[k] = v;
    svc = std::make_unique<Service>(Service::Options{.overrides = o, .start_platform = start_platform});
    http_port = std::stoi(svc->env["HTTP_PORT"]);
  }

  // Nothing of any output is left: no process below the service, the gauge
  // at 0 for every event, and the whole port range usable again.
  void ExpectCleanedUp(int translators = 1) {
    EXPECT_TRUE(WaitUntil([&] { return svc->Descendants().empty(); }, 60s)) << "processes left below the service";
    EXPECT_TRUE(WaitUntil([&] { return reliability::GaugeAllZero(http_port); }, 30s)) << "gauge not back to 0";
    std::string problem;
    int fitted = -1;
    EXPECT_TRUE(WaitUntil(
        [&] {
          problem.clear();
          fitted = reliability::FillAndEmpty(*svc, "probe-" + std::to_string(probes++) + "-", &problem);
          return fitted == translators;
        },
        60s, 500ms))
        << "room for " << fitted << " translators; " << problem;
    EXPECT_EQ(svc->child->Wait(1ms), std::nullopt) << "the service ended";
  }

  std::string Stdout() const { return svc->child->Stdout(); }
  std::string Stderr() const { return svc->child->Stderr(); }
  bool ErrHas(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return svc->child->WaitForOutput(text, timeout, /*err=*/true);
  }

  reliability::PortBlock ports;
  reliability::TempDir dir;
  std::unique_ptr<Service> svc;
  int http_port = 0;
  int probes = 0;
};

// An executable shell script in `dir`.
std::string Script(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string LocalCtr() { return testsupport::BuildDir() + "/tools/containerd-local/siptranslator-localctr"; }

// Pings an output every 200 ms until destroyed.
class Pinger {
 public:
  Pinger(Service& svc, std::string id) : thread_([this, &svc, id] {
    while (!stop_.load()) {
      siptranslator::SetOutputLiveRequest req;
      req.set_outputid(id);
      req.set_eventid("ev-" + id);
      svc.Call(&Siptranslator::Stub::SetOutputLive, req);
      std::this_thread::sleep_for(200ms);
    }
  }) {}
  ~Pinger() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

grpc::Status KeyFrame(Service& svc, const std::string& id) {
  siptranslator::RequestKeyFrameRequest req;
  req.set_outputid(id);
  return svc.Call(&Siptranslator::Stub::RequestKeyFrame, req);
}

// ---------------------------------------------------------------------------
// The stand-in platform.

TEST(PlatformFaults, DownAtStartThenUp) {
  Fixture f(1, {}, {}, /*start_platform=*/false);
  Receiver rx;
  auto st = f.svc->Add("o1", rx.Addr());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(StartsWith(st.error_message(), "capi err: rpc error: code = Unavailable desc = ")) << Describe(st);
  EXPECT_TRUE(f.svc->Descendants().empty());

  f.svc->StartPlatform();
  // The client reconnects with its own back-off.
  EXPECT_TRUE(WaitUntil(
      [&] {
        st = f.svc->Add("o1", rx.Addr());
        return st.ok();
      },
      120s, 500ms))
      << Describe(st);
  EXPECT_TRUE(rx.WaitForStream(5, 60s));
  EXPECT_OK(f.svc->Remove("o1"));
  f.ExpectCleanedUp();
}

TEST(PlatformFaults, DownMidRun) {
  // The kept output's pings must not miss the budget on a slow (sanitizer)
  // build, where every call is several times slower.
  const std::string max_ping = reliability::kSanitized ? "10" : "3";
  // Likewise the platform calls: a call to the stopped platform must fail as
  // Unavailable, not run out of time first.
  const std::string call_timeout = reliability::kSanitized ? "10" : "2";
  Fixture f(3, {{"SIP_TRANSLATOR_MAX_PING_TIME_SEC", max_ping}, {"GRPC_DEFAULT_TIMEOUT_SEC", call_timeout}});
  Receiver rx1, rx2;
  auto p1 = std::make_unique<Pinger>(*f.svc, "o1");
  auto kept = std::make_unique<Pinger>(*f.svc, "o2");
  ASSERT_OK(f.svc->Add("o1", rx1.Addr()));
  ASSERT_OK(f.svc->Add("o2", rx2.Addr()));
  {
    ASSERT_TRUE(rx1.WaitForStream(5, 60s));
    ASSERT_TRUE(rx2.WaitForStream(5, 60s));
    f.svc->StopPlatform();

    // New outputs are refused; nothing is taken for them.
    auto st = f.svc->Add("o3", "127.0.0.1:9");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(StartsWith(st.error_message(), "capi err: rpc error: code = Unavailable desc = ")) << Describe(st);
    p1.reset();
  }
  // o1 is no longer pinged: it expires, its notification fails, and it is
  // torn down all the same.
  EXPECT_TRUE(f.svc->LogHas("Remove siptranslator by ping!", 60s));
  EXPECT_TRUE(WaitUntil([&] { return KeyFrame(*f.svc, "o1").error_code() == grpc::StatusCode::NOT_FOUND; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return reliability::StubPids(*f.svc).size() == 1; }, 60s));
  auto gauge = reliability::TranslatorGauge(f.http_port);
  ASSERT_TRUE(gauge);
  EXPECT_EQ((*gauge)["ev-o1"], 0);
  EXPECT_EQ((*gauge)["ev-o2"], 1);

  // o2 relays on, and the platform coming back serves new outputs again.
  const uint64_t before = rx2.Datagrams();
  EXPECT_TRUE(WaitUntil([&] { return rx2.Datagrams() > before + 20; }, 30s));
  f.svc->StartPlatform();
  grpc::Status st;
  EXPECT_TRUE(WaitUntil(
      [&] {
        st = f.svc->Add("o3", "127.0.0.1:9");
        return st.ok();
      },
      120s, 500ms))
      << Describe(st);
  kept.reset();
  EXPECT_OK(f.svc->Remove("o2"));
  EXPECT_OK(f.svc->Remove("o3"));
  f.ExpectCleanedUp(3);
}

// Slow answers (past GRPC_DEFAULT_TIMEOUT_SEC) and errors of each platform
// call: AddOutput answers with the call's error and takes nothing.
TEST(PlatformFaults, SlowOrFailingAnswersToAddOutput) {
  Fixture f(1, {{"GRPC_DEFAULT_TIMEOUT_SEC", "1"}});
  struct Case {
    std::string_view method;
    platform::Reply reply;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {platform::kGetTechUser, {grpc::StatusCode::OK, "", 3s}, "capi err: rpc error: code = DeadlineExceeded desc = "},
      {platform::kGetTechUser, {grpc::StatusCode::PERMISSION_DENIED, "no recorder", 0ms},
       "capi err: rpc error: code = PermissionDenied desc = no recorder"},
      {platform::kGetEventByID, {grpc::StatusCode::OK, "", 3s}, "rpc error: code = DeadlineExceeded desc = "},
      {platform::kGetEventByID, {grpc::StatusCode::NOT_FOUND, "no such event", 0ms},
       "rpc error: code = NotFound desc = no such event"},
      {platform::kGetEventByID, {grpc::StatusCode::INTERNAL, "boom", 0ms}, "rpc error: code = Internal desc = boom"},
  };
  Receiver rx;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " -> " + c.expected_prefix);
    f.svc->platform->SetReply(c.method, c.reply);
    auto st = f.svc->Add("o1", rx.Addr());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(StartsWith(st.error_message(), c.expected_prefix)) << Describe(st);
    EXPECT_TRUE(f.svc->Descendants().empty());
    f.svc->platform->SetReply(c.method, {});
    // The single translator's ports are still free.
    st = f.svc->Add("o1", rx.Addr());
    EXPECT_TRUE(st.ok()) << Describe(st);
    EXPECT_OK(f.svc->Remove("o1"));
    EXPECT_TRUE(WaitUntil([&] { return f.svc->Descendants().empty(); }, 60s));
    EXPECT_TRUE(WaitUntil([&] { return f.svc->Add("o1", rx.Addr()).ok(); }, 30s, 200ms));
    EXPECT_OK(f.svc->Remove("o1"));
    EXPECT_TRUE(WaitUntil([&] { return f.svc->Descendants().empty(); }, 60s));
  }
  EXPECT_TRUE(f.svc->platform->Calls(platform::kRemoveOutputSipTranslator).empty());
  f.ExpectCleanedUp();
}

// The media controller answering slowly or with an error when an expired
// output is reported: the teardown completes all the same.
TEST(PlatformFaults, SlowOrFailingNotificationOfAnExpiredOutput) {
  Fixture f(1, {{"GRPC_DEFAULT_TIMEOUT_SEC", "1"}, {"SIP_TRANSLATOR_MAX_PING_TIME_SEC", "2"}});
  const std::vector<platform::Reply> replies = {{grpc::StatusCode::OK, "", 5s},
                                                {grpc::StatusCode::UNAVAILABLE, "controller down", 0ms}};
  Receiver rx;
  size_t n = 0;
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.message.empty() ? "slow" : reply.message);
    f.svc->platform->SetReply(platform::kRemoveOutputSipTranslator, reply);
    const std::string id = "o" + std::to_string(++n);
    grpc::Status st;
    ASSERT_TRUE(WaitUntil([&] { return (st = f.svc->Add(id, rx.Addr())).ok(); }, 30s, 200ms)) << Describe(st);
    ASSERT_TRUE(f.svc->platform->WaitForCalls(platform::kRemoveOutputSipTranslator, n, 60s));
    EXPECT_EQ(f.svc->platform->Calls(platform::kRemoveOutputSipTranslator).back().output_id, id);
    EXPECT_TRUE(WaitUntil([&] { return f.svc->Descendants().empty(); }, 60s));
    EXPECT_TRUE(WaitUntil([&] { return KeyFrame(*f.svc, id).error_code() == grpc::StatusCode::NOT_FOUND; }, 30s));
  }
  f.svc->platform->SetReply(platform::kRemoveOutputSipTranslator, {});
  f.ExpectCleanedUp();
}

// ---------------------------------------------------------------------------
// The container manager and the transcoder.

TEST(ContainerFaults, ManagerMissing) {
  reliability::TempDir scratch;
  const std::string missing = scratch.Path() + "/no-such-manager";
  Fixture f(1, {{"CONTAINER_MANAGER", missing}});
  Receiver rx;
  auto st = f.svc->Add("o1", rx.Addr());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find(missing), std::string::npos) << Describe(st);
  EXPECT_TRUE(f.svc->LogHas("Error start process: "));
  EXPECT_TRUE(f.svc->LogHas("currentRetry=0"));
  EXPECT_TRUE(f.svc->LogHas("can'h kill container, mb already die, err="));
  // The failed start is undone: the same error again, never "no free udp port".
  EXPECT_TRUE(WaitUntil(
      [&] {
        st = f.svc->Add("o1", rx.Addr());
        return st.error_message().find(missing) != std::string::npos;
      },
      30s, 200ms))
      << Describe(st);
  EXPECT_TRUE(f.svc->platform->Calls(platform::kRemoveOutputSipTranslator).empty());
  EXPECT_TRUE(WaitUntil([&] { return reliability::GaugeAllZero(f.http_port); }, 30s));
  EXPECT_EQ(f.svc->child->Wait(1ms), std::nullopt);
}

// The container ends at once, every time: one restart, then the output stops
// and the media controller is told.
TEST(ContainerFaults, ManagerFailingOrTranscoderCrashLooping) {
  reliability::TempDir scratch;
  const std::string failing = Script(scratch.Path(), "failing-manager", "echo \"cannot run $1\" >&2\nexit 1\n");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    reliability::StubSettings stub;
    std::string down;
  };
  const std::vector<Case> cases = {
      {"failing manager", {{"CONTAINER_MANAGER", failing}}, {}, "exit status 1"},
      {"crash-looping transcoder", {}, {.mode = "crash"}, "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1, c.env, c.stub);
    Receiver rx;
    for (int round = 1; round <= 2; ++round) {  // the second round shows the ports came back
      const std::string id = "o" + std::to_string(round);
      grpc::Status st;
      ASSERT_TRUE(WaitUntil([&] { return (st = f.svc->Add(id, rx.Addr())).ok(); }, 30s, 200ms)) << Describe(st);
      ASSERT_TRUE(f.svc->platform->WaitForCalls(platform::kRemoveOutputSipTranslator, round, 60s));
      EXPECT_EQ(f.svc->platform->Calls(platform::kRemoveOutputSipTranslator).back().output_id, id);
      EXPECT_TRUE(WaitUntil([&] { return KeyFrame(*f.svc, id).error_code() == grpc::StatusCode::NOT_FOUND; }, 30s));
    }
    // One restart when the first end came within the one-second restart
    // window after the start (a loaded machine may take longer to get there).
    EXPECT_TRUE(f.svc->LogHas("process was down!!! err=" + c.down + ", currentRetry="));
    const std::string out = f.Stdout();
    if (out.find("try to restart process after down") != std::string::npos) {
      EXPECT_NE(out.find("process was down!!! try to restart process after down, downErr=" + c.down +
                         ", currentRetry=1"),
                std::string::npos);
      EXPECT_NE(out.find("process was down!!! err=" + c.down + ", currentRetry=1"), std::string::npos);
    }
    EXPECT_TRUE(f.svc->LogHas("Chrome transcoder end! will stop siptranslator!"));
    EXPECT_EQ(f.svc->platform->Calls(platform::kRemoveOutputSipTranslator).size(), 2u);
    f.ExpectCleanedUp();
  }
}

// "kill" never returns: the teardown gives up on it after a bound and kills
// the manager and its kill command. The run client having detached from its
// container (as a docker client may), the container still runs and holds the
// console pipes: the service lets go of the pipes, keeps the ports out of the
// allocator until a kill retried in the background ends, and its shutdown
// still ends.
TEST(ContainerFaults, ManagerHangingOnKill) {
  reliability::TempDir scratch;
  const std::string hang = scratch.Path() + "/hang";
  const std::string detach = scratch.Path() + "/detach";
  std::ofstream(hang).put('\n');
  std::ofstream(detach).put('\n');
  const std::string hanging = Script(
      scratch.Path(), "hanging-manager",
      "if [ \"$1\" = kill ] && [ -e '" + hang + "' ]; then exec sleep 600; fi\n"
      "if [ \"$1\" = run ] && [ -e '" + detach + "' ]; then '" + LocalCtr() + "' \"$@\" & wait; exit $?; fi\n"
      "exec '" + LocalCtr() + "' \"$@\"\n");
  // The transcoder refuses Shutdown, so only a kill ends it.
  Fixture f(1, {{"CONTAINER_MANAGER", hanging}}, reliability::StubSettings{.shutdown = "refuse"});
  Receiver rx;
  auto pipes = [&] {
    const auto targets = reliability::FdTargets(f.svc->child->Pid());
    return std::count_if(targets.begin(), targets.end(), [](const std::string& t) { return t.starts_with("pipe:"); });
  };
  const auto pipesBefore = pipes();
  ASSERT_OK(f.svc->Add("o1", rx.Addr()));
  ASSERT_TRUE(rx.WaitForStream(5, 60s));
  ASSERT_OK(f.svc->Remove("o1"));
  EXPECT_TRUE(f.svc->LogHas("can'h kill container, mb already die, err=kill command did not end within 10s", 120s));
  EXPECT_TRUE(f.svc->LogHas("may still run: its ports stay reserved until a kill succeeds", 30s));
  EXPECT_TRUE(f.svc->LogHas("writer exited, isErrPipe=false, err=manager process ended", 30s))
      << "the container's console pipes are still held";
  EXPECT_TRUE(f.svc->LogHas("writer exited, isErrPipe=true, err=manager process ended", 30s));
  EXPECT_TRUE(WaitUntil([&] { return f.svc->Descendants().empty(); }, 60s)) << "kill command or manager left";
  // The grandchild still holds the console's write ends; the service's read
  // ends are closed all the same.
  EXPECT_TRUE(WaitUntil([&] { return pipes() == pipesBefore; }, 30s)) << pipes() << " pipes, " << pipesBefore
                                                                        << " before the output";
  // The container may still run: its ports are not handed out.
  const grpc::Status refused = f.svc->Add("o2", rx.Addr());
  EXPECT_FALSE(refused.ok()) << "the ports of a container that may still run were handed out again";
  std::remove(detach.c_str());
  std::remove(hang.c_str());
  grpc::Status st;
  EXPECT_TRUE(WaitUntil([&] { return (st = f.svc->Add("o2", rx.Addr())).ok(); }, 90s, 500ms)) << Describe(st);
  EXPECT_TRUE(f.svc->LogHas("container killed", 1s)) << "a retried kill ended before the ports came back";

  // Shutdown with a kill that hangs again ends, with status 0.
  std::ofstream(hang).put('\n');
  f.svc->child->Signal(SIGTERM);
  EXPECT_EQ(f.svc->child->Wait(120s), 0);
  EXPECT_NE(f.Stdout().find("KillAllContainers done"), std::string::npos);
  EXPECT_EQ(f.svc->platform->Calls(platform::kRemoveOutputSipTranslator).size(), 1u);
}

// The container ends the translation by itself ("Error writing trailer"):
// the output stops itself, and its ports go to a new output only after that
// stop (shutdown call, grace, kill) has finished.
TEST(ContainerFaults, ContainerEndingByItselfKeepsItsPortsUntilStopped) {
  reliability::TempDir scratch;
  const std::string ending = Script(
      scratch.Path(), "ending-manager",
      "if [ \"$1\" = run ]; then (sleep 3; echo 'Error writing trailer of rtp://x') & fi\n"
      "exec '" + LocalCtr() + "' \"$@\"\n");
  Fixture f(1, {{"CONTAINER_MANAGER", ending}});
  Receiver rx;
  ASSERT_OK(f.svc->Add("o1", rx.Addr()));
  ASSERT_TRUE(f.svc->LogHas("Error writing trailer", 60s));
  grpc::Status st;
  ASSERT_TRUE(WaitUntil([&] { return (st = f.svc->Add("o2", rx.Addr())).ok(); }, 60s, 50ms)) << Describe(st);
  // The second container's start may reach the log just after AddOutput answers.
  const std::string start = "start process with args";
  std::string out;
  size_t secondStart = std::string::npos;
  ASSERT_TRUE(WaitUntil([&] {
    out = f.Stdout();
    secondStart = out.find(start, out.find(start) + 1);
    return secondStart != std::string::npos;
  }, 30s)) << "no second container start in the log";
  const size_t killed = std::min(out.find("container killed"), out.find("can'h kill container"));
  EXPECT_LT(killed, secondStart) << "the second output got the ports before the first container's kill";
  // The second output ends the same way; nothing is left.
  EXPECT_TRUE(WaitUntil([&] { return f.svc->Descendants().empty(); }, 60s)) << "processes left below the service";
}

// Pings time out (logged) but stop nothing; the output relays on and is
// removed cleanly.
TEST(ContainerFaults, TranscoderNeverAnsweringPings) {
  Fixture f(1, {}, {.mode = "mute"});
  Receiver rx;
  ASSERT_OK(f.svc->Add("o1", rx.Addr()));
  Pinger pinger(*f.svc, "o1");
  EXPECT_TRUE(f.svc->LogHas("error ping chrome container! err=rpc error: code = DeadlineExceeded", 60s));
  const auto stream = rx.WaitForStream(1, 30s);
  ASSERT_TRUE(stream);
  const uint64_t before = rx.Datagrams();
  EXPECT_TRUE(WaitUntil([&] { return rx.Datagrams() > before + 50; }, 30s));
  EXPECT_OK(KeyFrame(*f.svc, "o1"));
  EXPECT_TRUE(f.svc->platform->Calls(platform::kRemoveOutputSipTranslator).empty());
  EXPECT_OK(f.svc->Remove("o1"));
  f.ExpectCleanedUp();
  EXPECT_TRUE(f.svc->platform->Calls(platform::kRemoveOutputSipTranslator).empty());
}

// The transcoder killed with SIGKILL after the restart window: no restart,
// the output stops and the media controller is told.
TEST(ContainerFaults, TranscoderKilledWithSigkill) {
  Fixture f(1);
  Receiver rx;
  ASSERT_OK(f.svc->Add("o1", rx.Addr()));
  ASSERT_TRUE(rx.WaitForStream(100, 60s));  // two seconds of video: past the one-second restart window
  auto stubs = reliability::StubPids(*f.svc);
  ASSERT_EQ(stubs.size(), 1u);
  ASSERT_EQ(::kill(stubs[0], SIGKILL), 0);
  ASSERT_TRUE(f.svc->platform->WaitForCalls(platform::kRemoveOutputSipTranslator, 1, 60s));
  EXPECT_EQ(f.svc->platform->Calls(platform::kRemoveOutputSipTranslator)[0].output_id, "o1");
  EXPECT_TRUE(f.svc->LogHas("process was down!!! err=exit status 137, currentRetry=0"));
  EXPECT_EQ(f.Stdout().find("try to restart"), std::string::npos);
  f.ExpectCleanedUp();
}

// ---------------------------------------------------------------------------
// The port range.

// A UDP socket bound to `port` on every address, as another program would; null when taken.
std::unique_ptr<testsupport::UdpSocket> Squat(int port) {
  return testsupport::UdpSocket::OnPort(static_cast<uint16_t>(port), true);
}

TEST(PortFaults, RangeExhausted) {
  Fixture f(2);  // four candidates: A, B, C, D
  const int min = f.ports.Min();
  const std::string exhausted =
      "no free udp port in range " + std::to_string(min) + " to " + std::to_string(min + 8);
  Receiver rx1, rx2;
  ASSERT_OK(f.svc->Add("o1", rx1.Addr()));  // A, B
  {
    // D is held by another program: o2 gets C, then fails, and gives C back.
    auto d = Squat(min + 6);
    ASSERT_NE(d, nullptr);
    auto st = f.svc->Add("o2", rx2.Addr());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), exhausted);
    EXPECT_EQ(KeyFrame(*f.svc, "o2").error_code(), grpc::StatusCode::NOT_FOUND);
  }
  auto st = f.svc->Add("o2", rx2.Addr());  // C again, and D
  EXPECT_TRUE(st.ok()) << Describe(st);
  EXPECT_TRUE(rx2.WaitForStream(5, 60s));
  st = f.svc->Add("o3", "127.0.0.1:9");
  EXPECT_EQ(st.error_message(), exhausted);
  EXPECT_OK(f.svc->Remove("o1"));
  EXPECT_OK(f.svc->Remove("o2"));
  EXPECT_TRUE(WaitUntil([&] { return f.svc->Descendants().empty(); }, 60s));

  // Every port of the range held by others: refused, and nothing changes.
  {
    std::vector<std::unique_ptr<testsupport::UdpSocket>> all;
    // The relay sockets close a moment after the containers are gone.
    ASSERT_TRUE(WaitUntil(
        [&] {
          all.clear();
          for (int p = min; p < min + 8; ++p) {
            all.push_back(Squat(p));
            if (all.back() == nullptr) return false;
          }
          return true;
        },
        30s));
    EXPECT_TRUE(WaitUntil([&] { return f.svc->Add("o4", "127.0.0.1:9").error_message() == exhausted; }, 30s, 200ms));
    EXPECT_TRUE(f.svc->Descendants().empty());
  }
  EXPECT_TRUE(WaitUntil([&] { return reliability::GaugeAllZero(f.http_port); }, 30s));
  f.ExpectCleanedUp(2);
}

// ---------------------------------------------------------------------------
// The Consul stand-in.

std::map<std::string, std::string> ConsulEnv(const consulfake::FakeAgent& agent) {
  return {{"CONSUL_ENABLED", "true"},
          {"CONSUL_AGENT_HTTP_ADDR", agent.Address()},
          {"CONSUL_RE_REGISTER_TIME_SEC", "1s"},
          {"CONSUL_SERVICE_GROUP", "siptranslator"}};
}

TEST(ConsulFaults, DownDuringReRegistrationAndAtShutdown) {
  reliability::PortBlock spare(1);  // the agent comes back on the same port
  const int agent_port = spare.Min();
  auto agent = consulfake::FakeAgent::Start({}, "127.0.0.1", agent_port);
  ASSERT_TRUE(agent) << agent.error().Message();
  Fixture f(1, ConsulEnv(**agent));
  auto services = (*agent)->Services("siptranslator");
  ASSERT_EQ(services.size(), 1u);
  const std::string instance = services[0].ID;
  Receiver rx;
  ASSERT_OK(f.svc->Add("o1", rx.Addr()));
  ASSERT_TRUE(rx.WaitForStream(5, 60s));

  // Down: each re-registration fails with a line on standard error; the
  // service serves on.
  (*agent)->Stop();
  agent->reset();
  EXPECT_TRUE(f.ErrHas("error reregister service!! err="));
  EXPECT_OK(KeyFrame(*f.svc, "o1"));

  // Back (with an empty catalogue): the instance is registered again.
  std::unique_ptr<consulfake::FakeAgent> again;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto a = consulfake::FakeAgent::Start({}, "127.0.0.1", agent_port);
        if (a) again = std::move(*a);
        return again != nullptr;
      },
      30s, 200ms));
  EXPECT_TRUE(WaitUntil([&] { return again->Service(instance).has_value(); }, 30s));

  // Down at shutdown: the lookup fails with a warning, the outputs are still
  // stopped and reported, and the process ends with status 0.
  again->Stop();
  f.svc->child->Signal(SIGTERM);
  EXPECT_EQ(f.svc->child->Wait(120s), 0);
  EXPECT_NE(f.Stdout().find("error get service " + instance + " instances, err="), std::string::npos);
  EXPECT_NE(f.Stdout().find("KillAllContainers done"), std::string::npos);
  EXPECT_EQ(f.svc->platform->Calls(platform::kRemoveOutputSipTranslator).size(), 1u);
  EXPECT_TRUE(f.svc->Descendants().empty());
}

TEST(ConsulFaults, AnsweringGarbage) {
  auto agent = consulfake::FakeAgent::Start({});
  ASSERT_TRUE(agent) << agent.error().Message();
  Fixture f(1, ConsulEnv(**agent));
  auto services = (*agent)->Services("siptranslator");
  ASSERT_EQ(services.size(), 1u);
  const std::string instance = services[0].ID;
  Receiver rx;
  ASSERT_OK(f.svc->Add("o1", rx.Addr()));

  (*agent)->SetFault("/v1/", consulfake::Fault::Garbage);
  EXPECT_TRUE(f.ErrHas("error reregister service!! err="));
  EXPECT_TRUE(rx.WaitForStream(5, 60s));
  EXPECT_OK(KeyFrame(*f.svc, "o1"));

  f.svc->child->Signal(SIGTERM);
  EXPECT_EQ(f.svc->child->Wait(120s), 0);
  EXPECT_NE(f.Stdout().find("error get service " + instance + " instances, err="), std::string::npos);
  EXPECT_NE(f.Stdout().find("KillAllContainers done"), std::string::npos);
  EXPECT_TRUE(f.svc->Descendants().empty());

  // Garbage at start ends the start with the documented message.
  auto env = testsupport::BaseServiceEnv();
  for (auto& [k, v] : ConsulEnv(**agent)) env[k] = v;
  testsupport::Child bad({testsupport::BuildDir() + "/siptranslator"}, env);
  EXPECT_EQ(bad.Wait(60s), 1);
  EXPECT_NE(bad.Stderr().find("app - Run - can't init consul: "), std::string::npos) << bad.Stderr();
}

// ---------------------------------------------------------------------------
// Stop signals and the log collector.

// Further SIGTERM/SIGINT while the outputs are being stopped (the media
// controller answering slowly) do not cut the shutdown short.
TEST(ProcessFaults, MoreStopSignalsDuringShutdown) {
  Fixture f(2, {{"GRPC_DEFAULT_TIMEOUT_SEC", "10"}});
  f.svc->platform->SetReply(platform::kRemoveOutputSipTranslator, {grpc::StatusCode::OK, "", 3s});
  Receiver rx1, rx2;
  ASSERT_OK(f.svc->Add("o1", rx1.Addr()));
  ASSERT_OK(f.svc->Add("o2", rx2.Addr()));
  ASSERT_TRUE(rx1.WaitForStream(5, 60s));
  ASSERT_TRUE(rx2.WaitForStream(5, 60s));
  auto processes = f.svc->Descendants();
  f.svc->child->Signal(SIGTERM);
  ASSERT_TRUE(f.svc->platform->WaitForCalls(platform::kRemoveOutputSipTranslator, 1, 60s));
  ASSERT_EQ(f.svc->child->Wait(1ms), std::nullopt) << "ended before the notifications were answered";
  f.svc->child->Signal(SIGTERM);
  f.svc->child->Signal(SIGINT);
  f.svc->child->Signal(SIGTERM);
  EXPECT_EQ(f.svc->child->Wait(120s), 0);
  EXPECT_EQ(f.svc->platform->Calls(platform::kRemoveOutputSipTranslator).size(), 2u);
  EXPECT_NE(f.Stdout().find("KillAllContainers done"), std::string::npos);
  EXPECT_TRUE(testsupport::AllGone(processes));
}

// LOG_UDP pointing at a closed port: standard output keeps every line,
// standard error gets write errors; once a collector listens it gets lines.
TEST(ProcessFaults, LogCollectorDown) {
  reliability::PortBlock spare(1);
  const int collector_port = spare.Min();
  Fixture f(1, {{"LOG_UDP", "127.0.0.1:" + std::to_string(collector_port)}});
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(f.svc->Remove("gone-" + std::to_string(i)).error_code(), grpc::StatusCode::NOT_FOUND);
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(f.svc->LogHas("OutputID: \\\"gone-" + std::to_string(i) + "\\\"")) << i;
  }
  EXPECT_TRUE(f.ErrHas(" write error: "));
  Receiver rx;
  ASSERT_OK(f.svc->Add("o1", rx.Addr()));
  EXPECT_TRUE(rx.WaitForStream(5, 60s));

  // The collector comes up: lines reach it again.
  auto collector = testsupport::UdpSocket::OnPort(static_cast<uint16_t>(collector_port), false, 200ms);
  ASSERT_NE(collector, nullptr);
  std::string got;
  EXPECT_TRUE(WaitUntil(
      [&] {
        f.svc->Remove("after");
        if (auto d = collector->Recv(); d && !d->empty()) got.assign(d->begin(), d->end());
        return got.find("\"level\":") != std::string::npos;
      },
      30s, 100ms));
  EXPECT_OK(f.svc->Remove("o1"));
  f.ExpectCleanedUp();
}

}  // namespace
