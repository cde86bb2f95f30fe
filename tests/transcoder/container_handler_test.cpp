// TransHandler against a scripted container manager (a real child process)
// and a real transcoder control server in this process.

#include "transcoder/container_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "common/sync.h"
#include "process/process.h"
#include "process/supervisor.h"
#include "timer/clock.h"
#include "transcoder_fakes.h"

namespace {

using namespace std::chrono_literals;
using transcodertest::FakeTranscoder;
using transcodertest::StopAndWait;
using transcodertest::FileExists;
using transcodertest::ReadFile;
using transcodertest::SplitNul;
using transcodertest::WaitUntil;

constexpr char kAccess[] = "access-SECRET-1f3a";
constexpr char kRefresh[] = "refresh-SECRET-9b2c";

class TransHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = transcodertest::NewLogCapture();
    manager_ = dir_.File("manager");
    ASSERT_EQ(symlink(transcodertest::FakeManagerPath().c_str(), manager_.c_str()), 0);
  }

  void TearDown() override {
    for (const auto& line : logs_->RawLines()) {
      EXPECT_EQ(line.find(kAccess), std::string::npos) << line;
      EXPECT_EQ(line.find(kRefresh), std::string::npos) << line;
    }
    // Whatever a test left running ends here, and no handler task is left.
    for (auto& h : handlers_) EXPECT_TRUE(StopAndWait(h));
    for (auto& h : handlers_) {
      EXPECT_TRUE(WaitUntil([&] { return h.use_count() == 1; })) << "handler tasks still running";
    }
    for (int n = 1; FileExists(RunFile(n, "pid")); ++n) {
      const pid_t pid = std::stoi(ReadFile(RunFile(n, "pid")));
      EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; })) << "manager process " << pid << " left";
    }
    // Joined here: whatever share of a handler its loop still drops, it drops
    // before the supervisor can go with the last one.
    supervisor_->Stop();
  }

  transcoder::Config BaseConfig(int64_t port = 0) {
    transcoder::Config c;
    c.GRPCPort = port != 0 ? port : transcodertest::FreeTcpPort();
    c.MaxPingTime = 30;
    c.TranscoderType = "sip";
    c.TranscoderArgs = "ximagesrc ! queue ! udpsink name=udpsink host=10.0.0.5 port=40002";
    c.BaseURL = "https://front.example/event/";
    c.Slug = "team-meeting";
    c.FrontAccessToken = kAccess;
    c.FrontRefreshToken = kRefresh;
    c.CookieName = "vc-refresh-token";
    c.CookieDomain = "front.example";
    c.IgnoreScreensharing = true;
    c.HideSessionID = "hidden-1";
    c.SessionID = "session-7";
    c.LogLevel = 0;
    c.ContainerManager = manager_;
    return c;
  }

  std::shared_ptr<transcoder::TransHandler> Make(transcoder::Config c, const std::string& extra = "",
                                                   int64_t count = 1, std::chrono::nanoseconds window = 60s) {
    auto h = transcoder::NewTransHandler(std::move(c), "registry.example/transcoder:1.2", extra,
                                           logs_->Logger().Named("managerProc"), count, window,
                                           {.supervisor = supervisor_, .calls = calls_});
    EXPECT_TRUE(h.has_value());
    handlers_.push_back(*h);
    return *h;
  }

  void Script(const std::string& modes, int killExit = 0) { Script(modes, std::to_string(killExit)); }
  // `killExits`: one line per kill, an exit status or "hang".
  void Script(const std::string& modes, const std::string& killExits) {
    transcodertest::WriteFile(dir_.File("mode"), modes);
    transcodertest::WriteFile(dir_.File("kill-exit"), killExits);
  }
  std::string RunFile(int n, const std::string& ext) const {
    return dir_.File("run-" + std::to_string(n) + "." + ext);
  }
  std::vector<std::string> RunArgv(int n) const { return SplitNul(ReadFile(RunFile(n, "argv"))); }
  int Runs() const {
    int n = 0;
    while (FileExists(RunFile(n + 1, "argv"))) ++n;
    return n;
  }
  int Kills() const {
    int n = 0;
    while (FileExists(dir_.File("kill-" + std::to_string(n + 1) + ".argv"))) ++n;
    return n;
  }
  // Waits until the n-th run has written its records.
  bool Started(int n) const {
    return WaitUntil([&] { return FileExists(RunFile(n, "pid")) && !ReadFile(RunFile(n, "pid")).empty(); });
  }

  std::shared_ptr<transcoder::TransHandler> MakeWith(transcoder::Config c, transcoder::Runtime runtime) {
    auto h = transcoder::NewTransHandler(std::move(c), "registry.example/transcoder:1.2", "",
                                           logs_->Logger().Named("managerProc"), 1, 60s, std::move(runtime));
    EXPECT_TRUE(h.has_value());
    handlers_.push_back(*h);
    return *h;
  }

  transcodertest::TempDir dir_;
  std::string manager_;
  // On the steady clock: a stop's graces and limits pass by themselves.
  std::shared_ptr<process::Supervisor> supervisor_ = process::Supervisor::New().value();
  std::shared_ptr<transcodertest::LogCapture> logs_;
  std::shared_ptr<common::CompletionLoop> calls_ = common::CompletionLoop::Start().value();
  std::vector<std::shared_ptr<transcoder::TransHandler>> handlers_;
};

struct ArgvCase {
  std::string name;
  std::string extraFlags;
  std::string cookieName;
  std::optional<std::string> hostDir, recordSubdir;
  std::vector<std::string> extraArgs;   // expected after "run"
  std::vector<std::string> tailBeforeImage;  // expected after the fourteen pairs
};

void PrintTo(const ArgvCase& c, std::ostream* os) { *os << c.name; }

class TransHandlerArgvTest : public TransHandlerTest, public ::testing::WithParamInterface<ArgvCase> {};

TEST_P(TransHandlerArgvTest, RunsTheManagerWithExactArgumentsAndEnvironment) {
  const ArgvCase& tc = GetParam();
  Script("sleep");
  auto cfg = BaseConfig();
  cfg.CookieName = tc.cookieName;
  const int64_t port = cfg.GRPCPort;
  auto h = Make(cfg, tc.extraFlags);
  ASSERT_TRUE(h->Run(tc.hostDir, tc.recordSubdir).has_value());
  ASSERT_TRUE(Started(1));

  const std::string name = h->ContainerName();
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(name[14], '4') << "version-4 UUID: " << name;
  std::vector<std::string> want{"run"};
  want.insert(want.end(), tc.extraArgs.begin(), tc.extraArgs.end());
  const std::string p = std::to_string(port);
  want.insert(want.end(), {"-i", "--rm", "--name", name, "-p", p + ":" + p,
                           "-e", "GRPC_PORT=" + p,
                           "-e", "MAX_PING_TIME=30",
                           "-e", "TRANSCODER_TYPE=sip",
                           "-e", "TRANSCODER_ARGS=" + cfg.TranscoderArgs,
                           "-e", "BASE_URL=https://front.example/event/",
                           "-e", "SLUG=team-meeting",
                           "-e", "FRONT_ACCESS_TOKEN",
                           "-e", "FRONT_REFRESH_TOKEN",
                           "-e", "COOKIE_DOMAIN=front.example",
                           "-e", "IGNORE_SCREENSHARING=true",
                           "-e", "HIDE_SESSION_ID=hidden-1",
                           "-e", "SESSION_ID=session-7",
                           "-e", "LOG_LEVEL=0",
                           "-e", "CONTAINER_MANAGER=" + manager_});
  want.insert(want.end(), tc.tailBeforeImage.begin(), tc.tailBeforeImage.end());
  want.push_back("registry.example/transcoder:1.2");
  EXPECT_EQ(RunArgv(1), want);

  // Our environment, with the token variables holding the tokens.
  std::vector<std::string> env;
  for (const auto& e : process::CurrentEnvironment()) {
    if (e.rfind("FRONT_ACCESS_TOKEN=", 0) != 0 && e.rfind("FRONT_REFRESH_TOKEN=", 0) != 0) env.push_back(e);
  }
  env.push_back(std::string("FRONT_ACCESS_TOKEN=") + kAccess);
  env.push_back(std::string("FRONT_REFRESH_TOKEN=") + kRefresh);
  EXPECT_EQ(SplitNul(ReadFile(RunFile(1, "env"))), env);

  for (const auto& arg : RunArgv(1)) {
    EXPECT_EQ(arg.find(kAccess), std::string::npos);
    EXPECT_EQ(arg.find(kRefresh), std::string::npos);
  }
  const pid_t pid = std::stoi(ReadFile(RunFile(1, "pid")));
  const std::string cmdline = transcodertest::ProcFile(pid, "cmdline");
  EXPECT_EQ(cmdline.find(kAccess), std::string::npos);
  EXPECT_EQ(cmdline.find(kRefresh), std::string::npos);

  EXPECT_TRUE(logs_->Contains("start process with args " + cfg.TranscoderArgs + ", port=" + p +
                              ", BaseURL=https://front.example/event/, slug=team-meeting, containerName=" + name))
      << logs_->Dump();
  EXPECT_TRUE(logs_->Contains("max ping time: 30 seconds"));
  EXPECT_TRUE(logs_->Contains("proc started successful, currentRetry=0"));
  if (tc.hostDir && tc.recordSubdir) {
    EXPECT_TRUE(logs_->Contains("mounted volume " + tc.tailBeforeImage.back()));
  } else {
    EXPECT_FALSE(logs_->Contains("mounted volume"));
  }

  EXPECT_TRUE(StopAndWait(h));
  EXPECT_EQ(SplitNul(ReadFile(dir_.File("kill-1.argv"))), (std::vector<std::string>{"kill", name}));
  EXPECT_TRUE(logs_->Contains(manager_ + " kill " + name));
  EXPECT_TRUE(logs_->Contains("container killed"));
  EXPECT_FALSE(h->ErrorOnStop().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransHandlerArgvTest,
    ::testing::Values(
        ArgvCase{"ExtraFlagsAndCookie", "--network=host,--shm-size=2g", "vc-refresh-token", std::nullopt,
                 std::nullopt, {"--network=host", "--shm-size=2g"}, {"-e", "COOKIE_NAME=vc-refresh-token"}},
        ArgvCase{"EmptyPiecesKeptNoCookie", " a,,b ", "", std::nullopt, std::nullopt, {" a", "", "b "}, {}},
        ArgvCase{"Volume", "", "c", "/srv/records", "ev1/out", {},
                 {"-e", "COOKIE_NAME=c", "-v", "/srv/records:/app/records/ev1/out"}},
        ArgvCase{"VolumeNeedsBoth", "", "c", "/srv/records", std::nullopt, {}, {"-e", "COOKIE_NAME=c"}}),
    [](const auto& info) { return info.param.name; });

struct EndCase {
  std::string name;
  std::string modes;
  int64_t maxRestarts;
  std::chrono::nanoseconds window;
  int wantRuns;
  std::vector<std::string> wantLogs;
  std::optional<std::string> wantStopErr;
  const common::Error* wantStopIs = nullptr;  // the shared error the reason is, where callers tell it apart
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TransHandlerEndTest : public TransHandlerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TransHandlerEndTest, RestartsOnlyEarlyAndOnce) {
  const EndCase& tc = GetParam();
  Script(tc.modes);
  auto h = Make(BaseConfig(), "", tc.maxRestarts, tc.window);
  // The owner hears of each restart before the new process runs, and once
  // of the end.
  struct Restarts final : transcoder::ContainerHandler::Listener {
    std::function<int()> runs;
    std::atomic<int> count{0};
    std::atomic<int> runsBefore{0};
    std::atomic<int> ended{0};
    void OnContainerEnded() override { ++ended; }
    void OnContainerRestarted() override {
      runsBefore = runs();
      ++count;
    }
  };
  auto restarts = std::make_shared<Restarts>();
  restarts->runs = [this] { return Runs(); };
  h->SetListener(restarts);
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(h->Done().WaitFor(30s)) << logs_->Dump();
  EXPECT_TRUE(WaitUntil([&] { return restarts->ended.load() == 1; }));
  EXPECT_EQ(Runs(), tc.wantRuns);
  EXPECT_EQ(restarts->count.load(), tc.wantRuns - 1);
  if (tc.wantRuns > 1) {
    EXPECT_EQ(restarts->runsBefore.load(), tc.wantRuns - 1);
  }
  for (int n = 2; n <= Runs(); ++n) EXPECT_EQ(RunArgv(n), RunArgv(1)) << "a restart runs the same command";
  for (const auto& l : tc.wantLogs) EXPECT_TRUE(logs_->WaitFor(l)) << l << "\n" << logs_->Dump();
  // Deadlines print as date, time with fractional seconds, zone offset and zone name.
  const std::regex deadline(R"(deadline=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} [A-Za-z0-9+-]+($|,))");
  for (const auto& m : logs_->Messages()) {
    if (m.find("deadline=") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(m, deadline)) << m;
    }
  }
  const auto err = h->ErrorOnStop();
  EXPECT_EQ(err.has_value(), tc.wantStopErr.has_value());
  if (err && tc.wantStopErr) {
    EXPECT_EQ(err->Message(), *tc.wantStopErr);
  }
  if (tc.wantStopIs != nullptr) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(*tc.wantStopIs)) << "the owner tells the reason apart by identity";
  }
  EXPECT_TRUE(WaitUntil([&] { return Kills() == 1; })) << "Stop ran the kill command once";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransHandlerEndTest,
    ::testing::Values(
        EndCase{"EarlyExitRestartsOnceThenStops", "exit:3\nexit:4", 1, 60s, 2,
                {"process was down!!! try to restart process after down, downErr=exit status 3, currentRetry=1, "
                 "deadline=",
                 "proc started successful, currentRetry=1",
                 "process was down!!! err=exit status 4, currentRetry=1, deadline=", ", will Stop()"},
                "exit status 4"},
        EndCase{"ExitAfterWindowStops", "exit:3", 1, 0s, 1,
                {"process was down!!! err=exit status 3, currentRetry=0, deadline="}, "exit status 3"},
        EndCase{"CleanExitStopsWithoutReason", "exit:0", 0, 60s, 1,
                {"process was down!!! err=<nil>, currentRetry=0"}, std::nullopt},
        EndCase{"KilledBySignal", "signal:9", 0, 60s, 1, {"process was down!!! err=signal: killed"},
                "signal: killed"},
        EndCase{"TrailerOnStdout", "trailer", 1, 60s, 1,
                {"Error writing trailer of rtp://x: Broken pipe", "writer exited, isErrPipe=false, err=<nil>"},
                "translation ended"},
        EndCase{"IOErrorOnStderr", "ioerror", 1, 60s, 1,
                {"from ", "rtmp://x/live: Input/output error", "writer exited, isErrPipe=true, err=<nil>"},
                "wrong translation serverURL or streamKey"},
        EndCase{"PageLoadFailedOnStdout", "pageload", 1, 60s, 1,
                {"Page load failed: HTTP 404 for http://front/slug", "writer exited, isErrPipe=false, err=<nil>"},
                "conference page load failed", &transcoder::kErrPageLoadFailed}),
    [](const auto& info) { return info.param.name; });

// The loop the Shutdown call completes on and the supervisor are passed in;
// without either nothing is made.
TEST_F(TransHandlerTest, ACallLoopIsRequired) {
  const struct {
    transcoder::Runtime runtime;
    const char* want;
  } cases[] = {
      {{.supervisor = supervisor_}, "nil completion loop"},
      {{.calls = calls_}, "nil process supervisor"},
  };
  for (const auto& c : cases) {
    auto h = transcoder::NewTransHandler(BaseConfig(), "registry.example/transcoder:1.2", "",
                                         logs_->Logger().Named("managerProc"), 1, 60s, c.runtime);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), c.want);
  }
}

TEST_F(TransHandlerTest, RestartedContainerKeepsRunning) {
  Script("exit:3\nsleep");
  auto h = Make(BaseConfig(), "", 1, 60s);
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(Started(2));
  EXPECT_TRUE(logs_->WaitFor("proc started successful, currentRetry=1"));
  EXPECT_FALSE(h->Done().Raised());
  EXPECT_TRUE(StopAndWait(h));
  EXPECT_FALSE(h->ErrorOnStop().has_value());
  EXPECT_EQ(Runs(), 2);
}

TEST_F(TransHandlerTest, FullReadIsDroppedUnsearched) {
  Script("bigchunk");
  auto h = Make(BaseConfig());
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(logs_->WaitFor("after the big chunk")) << logs_->Dump();
  EXPECT_FALSE(h->Done().Raised());
  for (const auto& m : logs_->Messages()) {
    EXPECT_LT(m.size(), 100000u);
    EXPECT_EQ(m.find("Error writing trailer"), std::string::npos);
  }
  EXPECT_TRUE(StopAndWait(h));
  EXPECT_FALSE(h->ErrorOnStop().has_value());
}

TEST_F(TransHandlerTest, MissingManagerFailsRunAndStillRunsKill) {
  for (const std::string& manager : {dir_.File("no-such-manager"), std::string("siptranslator-no-such-manager")}) {
    SCOPED_TRACE(manager);
    auto cfg = BaseConfig();
    cfg.ContainerManager = manager;
    auto h = Make(cfg);
    auto r = h->Run();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("no-such-manager"), std::string::npos) << r.error().Message();
    EXPECT_TRUE(h->Done().Raised());
    ASSERT_TRUE(h->ErrorOnStop().has_value());
    EXPECT_EQ(h->ErrorOnStop()->Message(), r.error().Message());
    EXPECT_TRUE(logs_->Contains("Error start process: " + r.error().Message() + ", currentRetry=0"));
    // The stop that the failure started runs its kill on the supervisor.
    EXPECT_TRUE(h->Stopped().WaitFor(60s));
    EXPECT_TRUE(logs_->Contains(manager + " kill " + h->ContainerName()));
    EXPECT_TRUE(logs_->Contains("can'h kill container, mb already die, err=exit status 127")) << logs_->Dump();
    EXPECT_FALSE(logs_->Contains("proc started successful"));
  }
}

TEST_F(TransHandlerTest, ConcurrentStopsShutDownAndKillOnce) {
  FakeTranscoder server;
  Script("sleep");
  auto h = Make(BaseConfig(server.Port()));
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(Started(1));
  const pid_t pid = std::stoi(ReadFile(RunFile(1, "pid")));
  std::thread a([&] { EXPECT_TRUE(StopAndWait(h)); });
  std::thread b([&] { EXPECT_TRUE(StopAndWait(h, transcoder::kErrTranslationEnded)); });
  a.join();
  b.join();
  EXPECT_TRUE(h->Done().Raised());
  EXPECT_EQ(server.shutdowns.load(), 1);
  EXPECT_EQ(Kills(), 1);
  EXPECT_EQ(logs_->Count("container killed"), 1u);
  EXPECT_FALSE(logs_->Contains("errShutDown"));
  EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; })) << "the manager process was killed";
  // A third call returns at once and changes nothing.
  EXPECT_TRUE(StopAndWait(h, common::Error("late")));
  EXPECT_EQ(server.shutdowns.load(), 1);
  EXPECT_NE(h->ErrorOnStop().value_or(common::Error("")).Message(), "late");
}

TEST_F(TransHandlerTest, FailedShutdownAndKillStillKillTheProcess) {
  Script("sleep", /*killExit=*/1);
  auto h = Make(BaseConfig());  // nothing serves the control port
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(Started(1));
  const pid_t pid = std::stoi(ReadFile(RunFile(1, "pid")));
  EXPECT_TRUE(StopAndWait(h));
  EXPECT_TRUE(logs_->Contains("errShutDown,  err=rpc error: code = Unavailable")) << logs_->Dump();
  EXPECT_TRUE(logs_->Contains("can'h kill container, mb already die, err=exit status 1"));
  EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
  EXPECT_FALSE(h->ErrorOnStop().has_value());
  // The watcher saw a stopped handler: no restart.
  EXPECT_EQ(Runs(), 1);
}

TEST_F(TransHandlerTest, ControlCallsReachTheTranscoder) {
  FakeTranscoder server;
  Script("sleep");
  auto h = Make(BaseConfig(server.Port()));

  EXPECT_TRUE(h->Ping().has_value());
  EXPECT_TRUE(h->InsertKeyFrame().has_value());
  EXPECT_TRUE(h->ChangeBitrate(1500).has_value());
  EXPECT_TRUE(h->ChangeVideoParams(1280, 720, 25, 2000).has_value());
  EXPECT_EQ(server.pings.load(), 1);
  EXPECT_EQ(server.keyFrames.load(), 1);
  EXPECT_EQ(server.bitrates(), std::vector<int32_t>{1500});
  ASSERT_EQ(server.videoParams().size(), 1u);
  const auto vp = server.videoParams()[0];
  EXPECT_EQ(vp.width(), 1280);
  EXPECT_EQ(vp.hight(), 720);
  EXPECT_EQ(vp.framerate(), 25);
  EXPECT_EQ(vp.bitrate(), 2000);
  EXPECT_EQ(logs_->Count("key frame requested by handler!"), 1u);
  EXPECT_EQ(logs_->Count("change bitrate requested by handler!"), 1u);
  EXPECT_EQ(logs_->Count("change video quality requested by handler!"), 1u);

  EXPECT_TRUE(StopAndWait(h));
  EXPECT_EQ(server.shutdowns.load(), 1);
  const size_t before = logs_->Messages().size();
  auto r = h->ChangeBitrate(900);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == transcoder::kErrConnClosing);
  EXPECT_FALSE(h->Ping().has_value());
  EXPECT_EQ(logs_->Messages().size(), before) << "failed calls log nothing";
  EXPECT_EQ(server.bitrates().size(), 1u);
}

TEST_F(TransHandlerTest, ControlCallErrorsAreTheStatus) {
  // A server that implements nothing answers Unimplemented.
  transcoder::Transcoder::Service bare;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&bare);
  auto server = builder.BuildAndStart();
  ASSERT_NE(port, 0);
  FakeTranscoder slow;
  slow.pingDelayMs = 10000;

  struct Case {
    int port;
    std::string wantPrefix;
  };
  for (const Case& c : {Case{port, "rpc error: code = Unimplemented desc = "},
                        Case{transcodertest::FreeTcpPort(), "rpc error: code = Unavailable desc = "},
                        Case{slow.Port(), "rpc error: code = DeadlineExceeded desc = "}}) {
    SCOPED_TRACE(c.wantPrefix);
    auto h = Make(BaseConfig(c.port));
    const size_t before = logs_->Messages().size();
    auto r = c.wantPrefix.find("Deadline") != std::string::npos ? h->Ping() : h->InsertKeyFrame();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().rfind(c.wantPrefix, 0), 0u) << r.error().Message();
    EXPECT_EQ(logs_->Messages().size(), before);
  }
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

TEST_F(TransHandlerTest, StopWithoutRunKillsByName) {
  Script("sleep");
  auto h = Make(BaseConfig());
  EXPECT_TRUE(StopAndWait(h));
  EXPECT_TRUE(h->Done().Raised());
  EXPECT_FALSE(h->ErrorOnStop().has_value());
  EXPECT_EQ(Kills(), 1);
  // Run after Stop starts nothing.
  EXPECT_FALSE(h->Run().has_value());
  EXPECT_EQ(Runs(), 0);
}

// A manager that leaves a grandchild holding its console: once the manager
// has been killed and reaped, the handler lets go of the pipes (and of itself)
// within a bound instead of waiting for the grandchild.
TEST_F(TransHandlerTest, ConsoleHeldByAGrandchildIsClosedAfterTheManagerEnds) {
  Script("grandchild");
  auto h = Make(BaseConfig());
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(Started(1));
  ASSERT_TRUE(logs_->WaitFor("grandchild started"));
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(RunFile(1, "grandchild")).empty(); }));
  const pid_t grandchild = std::stoi(ReadFile(RunFile(1, "grandchild")));
  EXPECT_TRUE(StopAndWait(h));
  EXPECT_TRUE(logs_->WaitFor("writer exited, isErrPipe=false, err=manager process ended")) << logs_->Dump();
  EXPECT_TRUE(logs_->WaitFor("writer exited, isErrPipe=true, err=manager process ended")) << logs_->Dump();
  // Held here and by the fixture only.
  EXPECT_TRUE(WaitUntil([&] { return h.use_count() == 2; })) << "the console watches still hold the handler";
  EXPECT_EQ(kill(grandchild, 0), 0) << "the grandchild still runs: it held the pipes all along";
  kill(grandchild, SIGKILL);
}

// The handler stopped itself (the console said "Error writing trailer") and
// is still shutting the container down: a Stop now waits for that stop, so
// that the caller releases the ports only after the kill.
TEST_F(TransHandlerTest, StopWaitsForTheStopInProgress) {
  FakeTranscoder server;  // Shutdown succeeds: the self-stop then waits 3 s
  Script("trailer");
  auto h = Make(BaseConfig(server.Port()));
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(WaitUntil([&] { return h->Done().Raised(); }));
  EXPECT_FALSE(h->ContainerGone());
  EXPECT_TRUE(StopAndWait(h));
  EXPECT_EQ(Kills(), 1) << "Stop returned before the kill of the stop in progress";
  EXPECT_TRUE(logs_->Contains("container killed"));
  EXPECT_TRUE(h->ContainerGone());
  EXPECT_EQ(server.shutdowns.load(), 1);
  EXPECT_EQ(h->ErrorOnStop().value_or(common::Error("")).Message(), "translation ended");
}

struct KillCase {
  std::string name;
  std::string killExits;  // one line per kill
  int killsUntilGone;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class TransHandlerKillTest : public TransHandlerTest, public ::testing::WithParamInterface<KillCase> {};

// A kill that has to be ended at its 10 s limit leaves the container possibly
// running: it counts as gone only once a kill retried in the background ends.
// The supervisor follows a manual clock, moved a second at a time while the
// test waits, so the limit and the retry's delay pass without sleeping.
TEST_P(TransHandlerKillTest, TimedOutKillIsRetriedUntilOneEnds) {
  const KillCase& c = GetParam();
  Script("sleep", c.killExits);
  auto clock = std::make_shared<timer::ManualClock>();
  auto supervisor = process::Supervisor::New(clock);
  ASSERT_TRUE(supervisor);
  auto h = MakeWith(BaseConfig(), {.supervisor = *supervisor, .calls = calls_});
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(Started(1));
  auto ticking = [&](const std::function<bool()>& done) {
    return WaitUntil([&] {
      clock->Advance(1s);
      return done();
    });
  };
  auto stopped = std::make_shared<common::StopSignal>();
  h->Stop(std::nullopt, [stopped] { stopped->Raise(); });
  ASSERT_TRUE(ticking([&] { return stopped->Raised(); })) << logs_->Dump();
  std::atomic<int> released{0};
  h->WhenContainerGone([&] { ++released; });
  EXPECT_TRUE(logs_->Contains("can'h kill container, mb already die, err=kill command did not end within 10s"));
  EXPECT_TRUE(logs_->Contains("may still run: its ports stay reserved until a kill succeeds")) << logs_->Dump();
  EXPECT_TRUE(ticking([&] { return released.load() == 1; })) << logs_->Dump();
  EXPECT_TRUE(h->ContainerGone());
  EXPECT_EQ(Kills(), c.killsUntilGone);
  // Registered later, it runs at once.
  h->WhenContainerGone([&] { ++released; });
  EXPECT_EQ(released.load(), 2);
  // The console's close grace after the manager's end runs on the clock too.
  EXPECT_TRUE(ticking([&] { return h.use_count() == 2; })) << "handler tasks still running";
}

INSTANTIATE_TEST_SUITE_P(Cases, TransHandlerKillTest,
                         ::testing::Values(KillCase{"RetrySucceeds", "hang\n0\n", 2},
                                           KillCase{"RetryEndsWithAnError", "hang\n1\n", 2}),
                         [](const auto& info) { return info.param.name; });

// The handler starts its processes only through its launcher.
class RecordingLauncher final : public transcoder::Launcher {
 public:
  // transcoder::Launcher
  common::Result<std::shared_ptr<process::Child>> Spawn(process::SpawnOptions options) override {
    std::lock_guard lock(mu);
    started.push_back(options);
    return process::Spawn(std::move(options));
  }
  std::mutex mu;
  std::vector<process::SpawnOptions> started;  // guarded by mu
};

TEST_F(TransHandlerTest, RunsThroughItsLauncherAndKillsInAGroupOfItsOwn) {
  Script("sleep");
  auto launcher = std::make_shared<RecordingLauncher>();
  auto h = MakeWith(BaseConfig(), {.launcher = launcher, .supervisor = supervisor_, .calls = calls_});
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(Started(1));
  EXPECT_TRUE(StopAndWait(h));
  std::lock_guard lock(launcher->mu);
  ASSERT_EQ(launcher->started.size(), 2u);
  const auto& run = launcher->started[0];
  EXPECT_EQ(run.program, manager_);
  EXPECT_EQ(run.argv.at(1), "run");
  EXPECT_TRUE(run.captureOutput);
  EXPECT_FALSE(run.ownProcessGroup);
  EXPECT_NE(std::find(run.env.begin(), run.env.end(), std::string("FRONT_ACCESS_TOKEN=") + kAccess), run.env.end());
  const auto& kill = launcher->started[1];
  EXPECT_EQ(kill.argv, (std::vector<std::string>{"/bin/sh", "-c",
                                                 process::ShellQuote(manager_) + " kill " + h->ContainerName()}));
  EXPECT_TRUE(kill.ownProcessGroup);
  EXPECT_FALSE(kill.captureOutput);
}

}  // namespace
