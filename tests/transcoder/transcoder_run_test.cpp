// The whole transcoder path for real: TransHandler starts the local container
// manager, which runs the reference transcoder (virtual display, GStreamer,
// control server); RTP arrives at a socket of this test.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "transcoder_fakes.h"
#include "udp.h"
#include "transcoder/pipelines.h"
#include "transcoder/container_handler.h"

namespace {

using namespace std::chrono_literals;
using transcodertest::WaitUntil;
using transcodertest::StopAndWait;

// Receives the transcoder's RTP and follows its H.264 key frames.
class RtpReceiver {
 public:
  // The socket gives up waiting every 100 ms so that the thread sees stop_ in time.
  RtpReceiver() : socket_(std::chrono::milliseconds(100)) { thread_ = std::thread([this] { Loop(); }); }
  ~RtpReceiver() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return socket_.Port(); }

  std::atomic<int> packets{0}, idrs{0}, framesSinceIdr{0}, badHeaders{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int> payloadType{-1};
  std::atomic<int64_t> ssrc{-1};

 private:
  void Loop() {
    while (!stop_) {
      const auto got = socket_.Recv();
      if (!got || got->size() < 12) continue;
      const uint8_t* buf = got->data();
      const size_t n = got->size();
      ++packets;
      bytes += static_cast<int64_t>(n);
      if ((buf[0] >> 6) != 2) ++badHeaders;
      payloadType = buf[1] & 0x7f;
      ssrc = (int64_t{buf[8]} << 24) | (int64_t{buf[9]} << 16) | (int64_t{buf[10]} << 8) | buf[11];
      size_t off = 12 + 4 * size_t(buf[0] & 0x0f);
      if ((buf[0] & 0x10) != 0 && off + 4 <= size_t(n)) off += 4 + 4 * ((size_t(buf[off + 2]) << 8) | buf[off + 3]);
      if (off >= size_t(n)) continue;
      const int type = buf[off] & 0x1f;
      bool idr = type == 5;
      if (type == 28 && off + 1 < size_t(n)) idr = (buf[off + 1] & 0x80) != 0 && (buf[off + 1] & 0x1f) == 5;
      if (type == 24) {
        for (size_t p = off + 1; p + 2 < size_t(n);) {
          const size_t len = (size_t(buf[p]) << 8) | buf[p + 1];
          if (p + 2 < size_t(n) && (buf[p + 2] & 0x1f) == 5) idr = true;
          p += 2 + len;
        }
      }
      if (idr) {
        ++idrs;
        framesSinceIdr = 0;
      } else if ((buf[1] & 0x80) != 0) {
        ++framesSinceIdr;
      }
    }
  }

  testsupport::UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Unique(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(rd()) + std::to_string(rd());
}

using transcodertest::MakeQuality;

class TranscoderRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = transcodertest::NewLogCapture();
    access_ = Unique("access-");
    refresh_ = Unique("refresh-");
  }

  void TearDown() override {
    for (auto& h : handlers_) EXPECT_TRUE(StopAndWait(h));
    for (auto& h : handlers_) {
      EXPECT_TRUE(WaitUntil([&] { return h.use_count() == 1; })) << "handler tasks still running";
    }
    EXPECT_TRUE(WaitUntil([] { return transcodertest::Descendants(getpid()).empty(); }))
        << "processes left behind";
    // Joined here: whatever share of a handler its loop still drops, it drops
    // before the supervisor can go with the last one.
    supervisor_->Stop();
    for (const auto& line : logs_->RawLines()) {
      EXPECT_EQ(line.find(access_), std::string::npos) << line;
      EXPECT_EQ(line.find(refresh_), std::string::npos) << line;
    }
    // In sanitizer builds the tools report their findings on their console.
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      EXPECT_FALSE(logs_->Contains(report)) << logs_->Dump();
    }
  }

  transcoder::Config Cfg(const std::string& pipeline) {
    transcoder::Config c;
    c.GRPCPort = transcodertest::FreeTcpPort();
    c.MaxPingTime = 30;
    c.TranscoderType = "sip";
    c.TranscoderArgs = pipeline;
    c.BaseURL = "http://127.0.0.1:9/event/";
    c.Slug = Unique("slug-");
    c.FrontAccessToken = access_;
    c.FrontRefreshToken = refresh_;
    c.CookieName = "vc-refresh-token";
    c.CookieDomain = "127.0.0.1";
    c.ContainerManager = transcodertest::LocalCtrPath();
    return c;
  }

  std::shared_ptr<transcoder::TransHandler> Make(transcoder::Config c, const std::string& image,
                                                   const std::string& extra, int64_t count = 1,
                                                   std::chrono::nanoseconds window = 1s) {
    auto h = transcoder::NewTransHandler(std::move(c), image, extra, logs_->Logger().Named("localctrProc"), count,
                                           window, {.supervisor = supervisor_, .calls = calls_});
    EXPECT_TRUE(h.has_value());
    handlers_.push_back(*h);
    return *h;
  }

  // Every process of the container, once the transcoder is up.
  std::map<pid_t, unsigned long long> ContainerProcesses() {
    return transcodertest::Descendants(getpid());
  }

  void ExpectNoSecretsOnCommandLines(const std::map<pid_t, unsigned long long>& procs) {
    for (const auto& [pid, start] : procs) {
      const std::string cmdline = transcodertest::ProcFile(pid, "cmdline");
      EXPECT_EQ(cmdline.find(access_), std::string::npos) << cmdline;
      EXPECT_EQ(cmdline.find(refresh_), std::string::npos) << cmdline;
    }
  }

  std::shared_ptr<transcodertest::LogCapture> logs_;
  std::string access_, refresh_;
  std::shared_ptr<process::Supervisor> supervisor_ = process::Supervisor::New().value();
  std::shared_ptr<common::CompletionLoop> calls_ = common::CompletionLoop::Start().value();
  std::vector<std::shared_ptr<transcoder::TransHandler>> handlers_;
};

TEST_F(TranscoderRunTest, H264FromTheDisplayWithKeyFramesAndBitrate) {
  RtpReceiver rtp;
  const auto cfg = Cfg(transcoder::TranscoderSipGstreamerPipeline("127.0.0.1", rtp.Port(), 96, 424242,
                                                                 siptranslator::H264, MakeQuality(320, 240, 300, 15)));
  auto h = Make(cfg, "siptranslator/transcoder:local",
                "-e,TRANSCODER_SOURCE=testpicture,-e,TRANSCODER_DISPLAY_SIZE=320x240");
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(WaitUntil([&] { return h->Ping().has_value(); }, 60s)) << logs_->Dump();
  ASSERT_TRUE(logs_->WaitFor("source testpicture, display :")) << logs_->Dump();

  // Manager, transcoder and display server; the tokens are in the
  // transcoder's environment only.
  const auto procs = ContainerProcesses();
  ExpectNoSecretsOnCommandLines(procs);
  std::set<std::string> programs;
  for (const auto& [pid, start] : procs) {
    const std::string cmdline = transcodertest::ProcFile(pid, "cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    programs.insert(program.substr(program.rfind('/') + 1));
    const std::string environ = transcodertest::ProcFile(pid, "environ");
    if (program == transcodertest::TranscoderToolPath()) {
      EXPECT_NE(environ.find("FRONT_ACCESS_TOKEN=" + access_), std::string::npos);
      EXPECT_NE(environ.find("FRONT_REFRESH_TOKEN=" + refresh_), std::string::npos);
    } else if (program == "/usr/bin/Xvfb") {
      EXPECT_EQ(environ.find(access_), std::string::npos);
    }
  }
  EXPECT_EQ(programs, (std::set<std::string>{"siptranslator-localctr", "siptranslator-transcoder", "Xvfb"}));

  // RTP as the pipeline text says, starting with a key frame.
  ASSERT_TRUE(WaitUntil([&] { return rtp.idrs > 0 && rtp.framesSinceIdr >= 10; }, 60s));
  EXPECT_EQ(rtp.payloadType.load(), 96);
  EXPECT_EQ(rtp.ssrc.load(), 424242);
  EXPECT_EQ(rtp.badHeaders.load(), 0);

  const int before = rtp.idrs;
  ASSERT_TRUE(h->InsertKeyFrame().has_value());
  EXPECT_TRUE(WaitUntil([&] { return rtp.idrs > before; }, 30s)) << "no IDR after the key frame request";

  ASSERT_TRUE(h->ChangeBitrate(200).has_value());
  EXPECT_TRUE(logs_->WaitFor("x264enc bitrate set to 200 kbit/s")) << logs_->Dump();
  ASSERT_TRUE(h->ChangeVideoParams(320, 240, 10, 250).has_value());
  EXPECT_TRUE(logs_->WaitFor("capture set to 320x240 at 10 fps"));
  auto bad = h->ChangeBitrate(0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("code = InvalidArgument"), std::string::npos) << bad.error().Message();

  const int packets = rtp.packets;
  EXPECT_TRUE(WaitUntil([&] { return rtp.packets > packets + 5; })) << "RTP goes on after the changes";

  EXPECT_TRUE(StopAndWait(h));
  EXPECT_TRUE(h->Done().Raised());
  EXPECT_FALSE(h->ErrorOnStop().has_value());
  EXPECT_FALSE(logs_->Contains("errShutDown")) << logs_->Dump();
  EXPECT_TRUE(logs_->Contains("transcoder: ending: shutdown requested"));
  EXPECT_TRUE(WaitUntil([&] {
    return std::none_of(procs.begin(), procs.end(),
                        [](const auto& p) { return transcodertest::Alive(p.first, p.second); });
  }));
  EXPECT_TRUE(transcodertest::TcpPortFree(static_cast<int>(cfg.GRPCPort)));
}

struct FatalCase {
  std::string name;
  std::string pipeline;  // {port} is the receiver's port
  std::string wantStop;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class TranscoderFatalTest : public TranscoderRunTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(TranscoderFatalTest, ConsoleLineEndsTheTranslation) {
  RtpReceiver rtp;
  std::string text = GetParam().pipeline;
  const size_t at = text.find("{port}");
  if (at != std::string::npos) text.replace(at, 6, std::to_string(rtp.Port()));
  auto h = Make(Cfg(text), "siptranslator/transcoder:local", "-e,TRANSCODER_SOURCE=videotestsrc");
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(h->Done().WaitFor(60s)) << logs_->Dump();
  ASSERT_TRUE(h->ErrorOnStop().has_value());
  EXPECT_EQ(h->ErrorOnStop()->Message(), GetParam().wantStop);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranscoderFatalTest,
    ::testing::Values(
        FatalCase{"UnresolvableDestination",
                  transcoder::TranscoderSipGstreamerPipeline("no-such-host.invalid", 5004, 96, 1, siptranslator::H264,
                                                            MakeQuality(320, 240, 300, 15)),
                  "wrong translation serverURL or streamKey"},
        FatalCase{"EndOfStream",
                  "videotestsrc num-buffers=15 ! video/x-raw,width=320,height=240,framerate=15/1 ! "
                  "x264enc name=encoder speed-preset=ultrafast tune=zerolatency ! rtph264pay pt=96 ! "
                  "udpsink name=udpsink host=127.0.0.1 port={port}",
                  "translation ended"}),
    [](const auto& info) { return info.param.name; });

// The pipeline text is kept; encoder properties it leaves at their start
// values get the live-capture settings, and what the text sets wins.
struct TuningCase {
  std::string name;
  std::optional<siptranslator::VideoCodec> codec;  // the service's text for this codec, or:
  std::string pipeline;                            // this text ({port} is the receiver's port)
  std::string wantLine;                            // the console line naming what it set
};

void PrintTo(const TuningCase& c, std::ostream* os) { *os << c.name; }

class TranscoderTuningTest : public TranscoderRunTest, public ::testing::WithParamInterface<TuningCase> {};

TEST_P(TranscoderTuningTest, SetsWhatTheTextLeavesAtItsDefault) {
  RtpReceiver rtp;
  std::string text = GetParam().pipeline;
  if (GetParam().codec) {
    text = transcoder::TranscoderSipGstreamerPipeline("127.0.0.1", rtp.Port(), 96, 1, *GetParam().codec,
                                                     MakeQuality(320, 240, 300, 15));
  }
  const size_t at = text.find("{port}");
  if (at != std::string::npos) text.replace(at, 6, std::to_string(rtp.Port()));
  auto h = Make(Cfg(text), "siptranslator/transcoder:local", "-e,TRANSCODER_SOURCE=videotestsrc");
  ASSERT_TRUE(h->Run().has_value());
  EXPECT_TRUE(logs_->WaitFor(GetParam().wantLine)) << logs_->Dump();
  // The text reached GStreamer unchanged.
  EXPECT_TRUE(logs_->Contains("transcoder: pipeline: videotestsrc")) << logs_->Dump();
  EXPECT_TRUE(WaitUntil([&] { return rtp.packets > 5; }, 60s)) << "no RTP" << logs_->Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranscoderTuningTest,
    ::testing::Values(
        TuningCase{"Vp9FromTheServiceTemplate", siptranslator::VP9, "",
                   "vp9enc tuned for live capture: cpu-used=8 lag-in-frames=0 threads=2 row-mt=true "
                   "error-resilient=default end-usage=cbr dropframe-threshold=30"},
        TuningCase{"Vp8TextSettingsWin", std::nullopt,
                   "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! "
                   "vp8enc name=encoder deadline=1 cpu-used=4 lag-in-frames=3 ! rtpvp8pay pt=96 ! "
                   "udpsink name=udpsink host=127.0.0.1 port={port}",
                   "vp8enc tuned for live capture: error-resilient=default end-usage=cbr dropframe-threshold=30"},
        TuningCase{"X264FromTheServiceTemplate", siptranslator::H264, "",
                   "x264enc tuned for live capture: threads=1 sync-lookahead=0 rc-lookahead=0"},
        TuningCase{"VideorateOfTheServiceTemplateOnlyDrops", siptranslator::H264, "",
                   "videorate tuned for live capture: drop-only=true"},
        TuningCase{"UdpsinkOfTheServiceTemplateDoesNotSync", siptranslator::VP8, "",
                   "udpsink tuned for live capture: sync=false"},
        TuningCase{"H263RateBufferFollowsTheBitrateTextWins", std::nullopt,
                   "videotestsrc is-live=true ! video/x-raw,width=352,height=288,framerate=15/1 ! "
                   "avenc_h263 name=encoder bitrate=300000 bufsize=100000 ! rtph263pay pt=34 ! "
                   "udpsink name=udpsink host=127.0.0.1 port={port}",
                   "avenc_h263 tuned for live capture: maxrate=300000 bitrate-tolerance=75000"}),
    [](const auto& info) { return info.param.name; });

// A picture of noise is more than H.263 can say at its largest quantizer
// within 1 Mbit/s: the rate guard drops frames before the encoder instead,
// and without it the encoder sends many times its bitrate.
struct GuardCase {
  std::string name;
  std::string extra;  // the container's extra flags
  bool withinTwice;   // delivered at most twice the bitrate
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class TranscoderRateGuardTest : public TranscoderRunTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(TranscoderRateGuardTest, KeepsNoiseToTheBitrate) {
  constexpr int64_t kBitrate = 1'000'000;
  RtpReceiver rtp;
  const std::string text = fmt::format(
      "videotestsrc is-live=true pattern=snow ! video/x-raw,width=352,height=288,framerate=15/1 ! "
      "avenc_h263 name=encoder bitrate={} ! rtph263pay pt=34 ! udpsink name=udpsink host=127.0.0.1 port={}",
      kBitrate, rtp.Port());
  auto h = Make(Cfg(text), "siptranslator/transcoder:local", GetParam().extra);
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(WaitUntil([&] { return rtp.packets > 5; }, 60s)) << "no RTP" << logs_->Dump();
  // The first second fills the guard's bucket; the rate is taken after it.
  std::this_thread::sleep_for(1s);
  const int64_t bytes0 = rtp.bytes;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double bits = static_cast<double>(rtp.bytes - bytes0) * 8 / secs;
  RecordProperty("delivered_bit_per_s", static_cast<int>(bits));
  if (GetParam().withinTwice) {
    EXPECT_LE(bits, 2.0 * kBitrate) << logs_->Dump();
    EXPECT_GT(bits, 0.0);
  } else {
    EXPECT_GT(bits, 2.0 * kBitrate) << logs_->Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranscoderRateGuardTest,
    ::testing::Values(GuardCase{"GuardOn", "-e,TRANSCODER_SOURCE=videotestsrc", true},
                      GuardCase{"GuardOff", "-e,TRANSCODER_SOURCE=videotestsrc,-e,TRANSCODER_RATE_GUARD=0", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(TranscoderRunTest, TranscoderEndsWithoutPings) {
  RtpReceiver rtp;
  auto cfg = Cfg(transcoder::TranscoderSipGstreamerPipeline("127.0.0.1", rtp.Port(), 96, 1, siptranslator::VP8,
                                                           MakeQuality(320, 240, 300, 15)));
  cfg.MaxPingTime = 1;
  auto h = Make(cfg, "siptranslator/transcoder:local", "-e,TRANSCODER_SOURCE=videotestsrc", /*count=*/0);
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(h->Done().WaitFor(60s)) << logs_->Dump();
  EXPECT_EQ(h->ErrorOnStop().value_or(common::Error("")).Message(), "exit status 1") << logs_->Dump();
  EXPECT_TRUE(logs_->Contains("transcoder: ending: no ping for 1 seconds")) << logs_->Dump();
}

TEST_F(TranscoderRunTest, RealManagerRestartsAnEarlyExitOnceWithTheSameEnvironment) {
  transcodertest::TempDir dir;
  const std::string image = dir.File("image");
  transcodertest::WriteFile(image, "#!/bin/sh\n/usr/bin/env > \"$(mktemp " + dir.File("env.XXXXXX") + ")\"\nexit 3\n",
                            true);
  auto cfg = Cfg("videotestsrc ! fakesink");
  cfg.CookieName = "";
  auto h = Make(cfg, image, "-e,EXTRA=1", 1, 60s);
  ASSERT_TRUE(h->Run().has_value());
  ASSERT_TRUE(h->Done().WaitFor(30s)) << logs_->Dump();
  EXPECT_EQ(h->ErrorOnStop().value_or(common::Error("")).Message(), "exit status 3");
  EXPECT_TRUE(logs_->Contains("currentRetry=1"));

  std::vector<std::set<std::string>> envs;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    if (entry.path().filename().string().rfind("env.", 0) != 0) continue;
    std::set<std::string> env;
    std::istringstream lines(transcodertest::ReadFile(entry.path().string()));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("PWD=", 0) != 0) env.insert(line);  // the image's shell adds PWD
    }
    envs.push_back(env);
  }
  ASSERT_EQ(envs.size(), 2u) << "one run and one restart";
  EXPECT_EQ(envs[0], envs[1]);
  std::set<std::string> want{
      "EXTRA=1",
      "GRPC_PORT=" + std::to_string(cfg.GRPCPort),
      "MAX_PING_TIME=30",
      "TRANSCODER_TYPE=sip",
      "TRANSCODER_ARGS=videotestsrc ! fakesink",
      "BASE_URL=" + cfg.BaseURL,
      "SLUG=" + cfg.Slug,
      "FRONT_ACCESS_TOKEN=" + access_,
      "FRONT_REFRESH_TOKEN=" + refresh_,
      "COOKIE_DOMAIN=127.0.0.1",
      "IGNORE_SCREENSHARING=false",
      "HIDE_SESSION_ID=",
      "SESSION_ID=",
      "LOG_LEVEL=0",
      "CONTAINER_MANAGER=" + transcodertest::LocalCtrPath(),
      "LOCALCTR_PUBLISH_ADDR=127.0.0.1",
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
  };
  if (const char* home = getenv("HOME"); home != nullptr) want.insert(std::string("HOME=") + home);
  EXPECT_EQ(envs[0], want);
}

TEST_F(TranscoderRunTest, BrowserOpensThePageWithTheLoginCookie) {
  const char* path = getenv("PATH");
  bool haveChromium = false;
  for (std::string dir : {"/usr/bin", "/usr/local/bin"}) haveChromium |= access((dir + "/chromium").c_str(), X_OK) == 0;
  if (!haveChromium) GTEST_SKIP() << "chromium is not installed (PATH=" << (path ? path : "") << ")";

  httplib::Server page;
  std::mutex mu;
  std::vector<std::string> cookies;
  page.Get(R"(/event/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      cookies.push_back(req.matches[1].str() + "|" + req.get_header_value("Cookie"));
    }
    res.set_content("<html><body style='background:#0a0'><h1>conference</h1></body></html>", "text/html");
  });
  const int port = page.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { page.listen_after_bind(); });

  RtpReceiver rtp;
  auto cfg = Cfg(transcoder::TranscoderSipGstreamerPipeline("127.0.0.1", rtp.Port(), 96, 7, siptranslator::H264,
                                                           MakeQuality(320, 240, 300, 15)));
  cfg.BaseURL = "http://127.0.0.1:" + std::to_string(port) + "/event/";
  auto h = Make(cfg, "siptranslator/transcoder:local", "-e,TRANSCODER_DISPLAY_SIZE=640x360");
  ASSERT_TRUE(h->Run().has_value());
  const std::string want = cfg.Slug + "|vc-refresh-token=" + refresh_;
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return std::find(cookies.begin(), cookies.end(), want) != cookies.end();
      },
      120s))
      << logs_->Dump();
  EXPECT_TRUE(WaitUntil([&] { return rtp.packets > 10; }, 60s));
  // Where Xorg's dummy driver is installed the browser's display runs at
  // twice the output's frame rate.
  if (access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) == 0) {
    EXPECT_TRUE(logs_->WaitFor("display :")) << logs_->Dump();
    // The whole messages: the dump cuts each one short.
    EXPECT_TRUE(logs_->Contains(" at 30 Hz")) << logs_->Dump();
  }
  ExpectNoSecretsOnCommandLines(ContainerProcesses());
  for (const auto& [pid, start] : ContainerProcesses()) {
    const std::string cmdline = transcodertest::ProcFile(pid, "cmdline");
    if (cmdline.find("chromium") == std::string::npos) continue;
    EXPECT_EQ(transcodertest::ProcFile(pid, "environ").find(refresh_), std::string::npos);
  }
  EXPECT_TRUE(StopAndWait(h));
  page.stop();
  serving.join();
}

}  // namespace
