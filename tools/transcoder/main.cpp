// siptranslator-transcoder: the reference transcoder container program.
//
// Reads the container settings from its environment (GRPC_PORT,
// TRANSCODER_ARGS, BASE_URL, SLUG, the two FRONT_* tokens, ...), shows the
// conference page (BASE_URL followed by SLUG) in Chromium on a private virtual
// display, runs TRANSCODER_ARGS with GStreamer and serves transcoder.Transcoder
// on GRPC_PORT. Further settings:
//   TRANSCODER_SOURCE        browser (default) | testpicture (a moving test
//                            picture drawn on the display) | videotestsrc (no
//                            display: the capture element is replaced by a
//                            test source)
//   TRANSCODER_DISPLAY_SIZE  WxH of the virtual display (default: the
//                            capture size of TRANSCODER_ARGS, else 1280x720)
//   CHROMIUM_PATH            the browser program (default: chromium in PATH)
//   LOCALCTR_PUBLISH_ADDR    address to serve on (default 0.0.0.0)
//   BROWSER_CHECK_INTERVAL_MS   how often the page must run a script (250)
//   BROWSER_HANG_TIMEOUT_MS     how long it may take to (1000)
//   BROWSER_MAX_RESTARTS        browser restarts allowed within the window (5)
//   BROWSER_RESTART_WINDOW_SEC  that window (300)
//   PAGE_LOAD_RETRIES           further attempts at a page that did not load (3)
//   PAGE_LOAD_BACKOFF_MS        wait before the first, doubled before each next (1000)
//   TRANSCODER_TRACE_STAGES  1: print every 5 s how far behind its capture
//                            time a frame leaves each element
//   TRANSCODER_RATE_GUARD    0: no frame is dropped before the encoder when
//                            it sends more than its bitrate (default 1)
// Without Chromium it falls back to the test picture, without Xvfb to the
// test source. It ends on Shutdown, SIGTERM/SIGINT, a pipeline failure, or
// when no Ping came for MAX_PING_TIME seconds (0: never).
//
// A browser that exits, crashes or stops answering is restarted on the same
// display while the pipeline goes on ("browser restarted: <reason>"); a page
// whose renderer crashed is first opened again in the same browser. One that
// fails more often than BROWSER_MAX_RESTARTS within the window ends the
// program.
//
// Console: "Error writing trailer" when the stream ended (end of stream),
// "Input/output error" when the stream cannot be sent to its destination (the
// element named "udpsink" failed), "Page load failed" when the page did not
// load after its retries. After any of them it waits for Shutdown.
// Secrets are never printed and never put on a command line.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gst/gst.h>

#include "common/error.h"
#include "common/sync.h"
#include "browser_keeper.h"
#include "display.h"
#include "media.h"
#include "subprocess.h"
#include "transcoder/container_handler.h"

namespace reftranscoder {
namespace {

constexpr auto kFatalLineWait = std::chrono::seconds(10);
constexpr int kMinBrowserWidth = 640;
constexpr int kMaxRefreshHz = 60;

void Say(const std::string& line) {
  std::printf("transcoder: %s\n", line.c_str());
  std::fflush(stdout);
}

void Complain(const std::string& line) {
  std::fprintf(stderr, "transcoder: %s\n", line.c_str());
  std::fflush(stderr);
}

struct Settings {
  int64_t grpcPort = 0;
  int64_t maxPingTime = 30;
  std::string transcoderType;
  std::string transcoderArgs;
  std::string baseURL;
  std::string slug;
  std::string accessToken;
  std::string refreshToken;
  std::string cookieName;
  std::string cookieDomain;
  int64_t logLevel = 0;
  std::string source = "browser";
  int width = 1280;
  int height = 720;
  int framerate = 0;  // of the capture caps; 0 when they name none
  std::string chromium = "chromium";
  std::string listenAddr = "0.0.0.0";
  KeeperSettings keeper;
  bool traceStages = false;
  bool rateGuard = true;
};

std::optional<int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

struct CaptureFormat {
  int width = 0;
  int height = 0;
  int framerate = 0;  // frames per second, rounded down; 0 when not named
};

// The size and frame rate of the first raw-video caps in a pipeline text.
std::optional<CaptureFormat> CaptureFormatOf(const std::string& text) {
  const size_t caps = text.find("video/x-raw,");
  if (caps == std::string::npos) return std::nullopt;
  const std::string rest = text.substr(caps, text.find(" ! ", caps) - caps);
  auto field = [&rest](const std::string& name) -> std::optional<int64_t> {
    const size_t at = rest.find("," + name + "=");
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + name.size() + 2;
    return ParseInt(rest.substr(start, rest.find_first_not_of("0123456789", start) - start));
  };
  auto w = field("width");
  auto h = field("height");
  if (!w || !h || *w < 16 || *h < 16 || *w > 8192 || *h > 8192) return std::nullopt;
  CaptureFormat f{static_cast<int>(*w), static_cast<int>(*h), 0};
  if (auto fps = field("framerate"); fps && *fps > 0 && *fps <= 1000) f.framerate = static_cast<int>(*fps);
  return f;
}

common::Result<Settings> ReadSettings() {
  std::map<std::string, std::string> values;
  std::string missing;
  for (const auto& var : transcoder::kConfigVars) {
    const std::string name(var.name);
    const char* v = getenv(name.c_str());
    if (v != nullptr && *v != '\0') {
      values[name] = v;
    } else if (var.required) {
      missing += (missing.empty() ? "" : ", ") + name;
    } else {
      values[name] = std::string(var.fallback);
    }
  }
  if (!missing.empty()) return common::Failf("required variables not set: {}", missing);

  Settings s;
  auto port = ParseInt(values["GRPC_PORT"]);
  if (!port || *port <= 0 || *port > 65535) return common::Fail("GRPC_PORT is not a port number");
  s.grpcPort = *port;
  auto ping = ParseInt(values["MAX_PING_TIME"].empty() ? "0" : values["MAX_PING_TIME"]);
  if (!ping) return common::Fail("MAX_PING_TIME is not a number");
  s.maxPingTime = *ping;
  auto level = ParseInt(values["LOG_LEVEL"].empty() ? "0" : values["LOG_LEVEL"]);
  if (!level) return common::Fail("LOG_LEVEL is not a number");
  s.logLevel = *level;
  s.transcoderType = values["TRANSCODER_TYPE"];
  if (s.transcoderType != "sip") return common::Failf("TRANSCODER_TYPE {} is not supported", s.transcoderType);
  s.transcoderArgs = values["TRANSCODER_ARGS"];
  s.baseURL = values["BASE_URL"];
  s.slug = values["SLUG"];
  s.accessToken = values["FRONT_ACCESS_TOKEN"];
  s.refreshToken = values["FRONT_REFRESH_TOKEN"];
  s.cookieName = values["COOKIE_NAME"];
  s.cookieDomain = values["COOKIE_DOMAIN"];

  if (const char* v = getenv("TRANSCODER_SOURCE"); v != nullptr && *v != '\0') s.source = v;
  if (s.source != "browser" && s.source != "testpicture" && s.source != "videotestsrc") {
    return common::Failf("TRANSCODER_SOURCE {} is not one of browser, testpicture, videotestsrc", s.source);
  }
  // A display of the output's size: the browser rasters and the capture
  // copies no pixel that scaling would throw away. Chromium will not make a
  // window narrower than about 500 pixels (a 352-pixel display shows a
  // cropped page), so small outputs get a display of twice, four times ...
  // their size.
  if (auto format = CaptureFormatOf(s.transcoderArgs)) {
    s.width = format->width;
    s.height = format->height;
    s.framerate = format->framerate;
    while (s.width < kMinBrowserWidth) {
      s.width *= 2;
      s.height *= 2;
    }
  }
  if (const char* v = getenv("TRANSCODER_DISPLAY_SIZE"); v != nullptr && *v != '\0') {
    std::string size = v;
    const size_t x = size.find('x');
    auto w = ParseInt(size.substr(0, x));
    auto h = x == std::string::npos ? std::nullopt : ParseInt(size.substr(x + 1));
    if (!w || !h || *w < 16 || *h < 16 || *w > 8192 || *h > 8192) {
      return common::Fail("TRANSCODER_DISPLAY_SIZE is not WxH");
    }
    s.width = static_cast<int>(*w);
    s.height = static_cast<int>(*h);
  }
  if (const char* v = getenv("CHROMIUM_PATH"); v != nullptr && *v != '\0') s.chromium = v;
  if (const char* v = getenv("LOCALCTR_PUBLISH_ADDR"); v != nullptr && *v != '\0') s.listenAddr = v;
  // Each a number from `least` up; unset keeps the default.
  auto number = [](const char* name, int64_t least, int64_t& out) -> common::Result<void> {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') return {};
    auto n = ParseInt(v);
    if (!n || *n < least || *n > 86'400'000) return common::Failf("{} is not a number from {}", name, least);
    out = *n;
    return {};
  };
  int64_t interval = s.keeper.checkInterval.count(), hang = s.keeper.hangTimeout.count();
  int64_t restarts = s.keeper.maxRestarts, window = s.keeper.restartWindow.count();
  int64_t retries = s.keeper.pageLoadRetries, backoff = s.keeper.pageLoadBackoff.count();
  for (auto r : {number("BROWSER_CHECK_INTERVAL_MS", 10, interval), number("BROWSER_HANG_TIMEOUT_MS", 10, hang),
                 number("BROWSER_MAX_RESTARTS", 0, restarts), number("BROWSER_RESTART_WINDOW_SEC", 1, window),
                 number("PAGE_LOAD_RETRIES", 0, retries), number("PAGE_LOAD_BACKOFF_MS", 0, backoff)}) {
    if (!r) return std::unexpected(r.error());
  }
  s.keeper.checkInterval = std::chrono::milliseconds(interval);
  s.keeper.hangTimeout = std::chrono::milliseconds(hang);
  s.keeper.maxRestarts = static_cast<int>(restarts);
  s.keeper.restartWindow = std::chrono::seconds(window);
  s.keeper.pageLoadRetries = static_cast<int>(retries);
  s.keeper.pageLoadBackoff = std::chrono::milliseconds(backoff);
  if (const char* v = getenv("TRANSCODER_TRACE_STAGES"); v != nullptr) s.traceStages = std::string(v) == "1";
  if (const char* v = getenv("TRANSCODER_RATE_GUARD"); v != nullptr) s.rateGuard = std::string(v) != "0";
  return s;
}

// The pipeline text with its capture element replaced by a test source.
std::string WithTestSource(const std::string& text) {
  const size_t bang = text.find(" ! ");
  if (text.rfind("ximagesrc", 0) != 0 || bang == std::string::npos) return text;
  return "videotestsrc is-live=true pattern=ball" + text.substr(bang);
}

// How the program ends: the first request wins.
class Ending {
 public:
  void Request(int code, const std::string& why) {
    {
      std::lock_guard lock(mu_);
      if (signal_.Raised()) return;
      code_ = code;
      why_ = why;
    }
    signal_.Raise();
  }
  const common::StopSignal& Signal() const { return signal_; }
  int Code() const {
    std::lock_guard lock(mu_);
    return code_;
  }
  std::string Why() const {
    std::lock_guard lock(mu_);
    return why_;
  }

 private:
  mutable std::mutex mu_;
  int code_ = 0;
  std::string why_;
  common::StopSignal signal_;
};

grpc::Status ToStatus(const common::Result<void>& r) {
  if (r) return grpc::Status::OK;
  if (r.error().Is(kErrBadValue)) return {grpc::StatusCode::INVALID_ARGUMENT, r.error().Message()};
  return {grpc::StatusCode::FAILED_PRECONDITION, r.error().Message()};
}

class ControlService final : public transcoder::Transcoder::Service {
 public:
  ControlService(Ending& ending) : ending_(ending) { Touch(); }

  void SetMedia(MediaPipeline* media) {
    std::lock_guard lock(mu_);
    media_ = media;
  }
  const common::StopSignal& ShutdownRequested() const { return shutdown_; }
  std::chrono::steady_clock::time_point LastPing() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_ping_.load()));
  }

  // transcoder.Transcoder
  grpc::Status RequestKeyFrame(grpc::ServerContext*, const google::protobuf::Empty*,
                               google::protobuf::Empty*) override {
    std::lock_guard lock(mu_);
    if (media_ == nullptr) return {grpc::StatusCode::UNAVAILABLE, "no media pipeline"};
    return ToStatus(media_->ForceKeyFrame());
  }
  grpc::Status SetVideoOutputParams(grpc::ServerContext*, const transcoder::SetVideoOutputParamsRequest* req,
                                    transcoder::SetVideoOutputParamsResponse*) override {
    std::lock_guard lock(mu_);
    if (media_ == nullptr) return {grpc::StatusCode::UNAVAILABLE, "no media pipeline"};
    return ToStatus(media_->SetOutput(req->width(), req->hight(), req->framerate(), req->bitrate()));
  }
  grpc::Status SetBitrate(grpc::ServerContext*, const transcoder::SetBitrateRequest* req,
                          google::protobuf::Empty*) override {
    std::lock_guard lock(mu_);
    if (media_ == nullptr) return {grpc::StatusCode::UNAVAILABLE, "no media pipeline"};
    return ToStatus(media_->SetBitrate(req->bitrate()));
  }
  grpc::Status Ping(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override {
    Touch();
    std::lock_guard lock(mu_);
    if (media_ == nullptr || !media_->Playing()) return {grpc::StatusCode::UNAVAILABLE, "pipeline not playing"};
    return grpc::Status::OK;
  }
  grpc::Status Shutdown(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override {
    shutdown_.Raise();
    ending_.Request(0, "shutdown requested");
    return grpc::Status::OK;
  }

 private:
  void Touch() { last_ping_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

  Ending& ending_;
  common::StopSignal shutdown_;
  std::mutex mu_;
  MediaPipeline* media_ = nullptr;  // guarded by mu_
  std::atomic<std::chrono::steady_clock::rep> last_ping_{0};
};

// Before the control service is up nobody can ask for Shutdown: after a
// fatal console line the handler's kill (SIGTERM) is waited for, for a while.
void AwaitShutdownSignal(const sigset_t& stopSignals) {
  const auto until = std::chrono::steady_clock::now() + kFatalLineWait;
  const timespec tick{0, 200'000'000};
  while (std::chrono::steady_clock::now() < until) {
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) return;
  }
}

// Ends every other process of our process group (what the browser left).
void EndProcessGroup() {
  const pid_t self = getpid();
  if (getpgrp() != self) return;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = readdir(proc)) {
    auto pid = ParseInt(e->d_name);
    if (!pid || *pid == self) continue;
    if (getpgid(static_cast<pid_t>(*pid)) == self) kill(static_cast<pid_t>(*pid), SIGKILL);
  }
  closedir(proc);
}

int Main() {
  // A group of our own, so that every helper can be found and ended.
  if (getpgrp() != getpid()) setpgid(0, 0);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, s);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto settings = ReadSettings();
  if (!settings) {
    Complain(settings.error().Message());
    return 1;
  }
  Settings& s = *settings;
  const bool verbose = s.logLevel < 0;

  auto tmp = TempDir::Create();
  if (!tmp) {
    Complain(tmp.error().Message());
    return 1;
  }
  gst_init(nullptr, nullptr);

  Ending ending;
  std::unique_ptr<VirtualDisplay> display;
  std::unique_ptr<BrowserKeeper> browser;
  std::unique_ptr<TestPicture> picture;
  std::string source = s.source;
  std::optional<std::string> chromium;
  if (source == "browser") {
    chromium = FindInPath(s.chromium);
    if (!chromium) {
      Complain(fmt::format("{} not found, showing a test picture instead", s.chromium));
      source = "testpicture";
    }
  }
  if (source != "videotestsrc") {
    // The browser paints at the display's rate: twice the output's frame
    // rate where the capture caps name it, at most 60 Hz (what the browser
    // does anyway). At the output's own rate a painted frame reached the
    // capture up to two output frames late, and by how much varied from run
    // to run with the phase between display and capture.
    const int refresh = source == "browser" ? std::min(2 * s.framerate, kMaxRefreshHz) : 0;
    auto d = VirtualDisplay::Start((*tmp)->Path(), s.width, s.height, refresh, verbose);
    if (!d) {
      Complain(fmt::format("{}; capturing a test source instead", d.error().Message()));
      source = "videotestsrc";
    } else {
      display = std::move(*d);
      if (!display->Note().empty()) {
        Complain(display->Note());
      }
      // Set before any thread of ours reads the environment.
      setenv("DISPLAY", display->Name().c_str(), 1);
      setenv("XAUTHORITY", display->AuthFile().c_str(), 1);
    }
  }

  int code = 0;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<ControlService> service;
  std::unique_ptr<MediaPipeline> media;
  std::thread signals, watchdog;
  do {
    if (source == "browser") {
      PageSettings page{s.baseURL + s.slug, s.cookieName, s.cookieDomain, s.refreshToken};
      BrowserKeeper::Hooks hooks{
          Say, Complain, [&ending](bool pageLoad, const std::string& why) {
            // A page that does not load is told on the console; the handler
            // answers with Shutdown as for the stream's end.
            ending.Request(pageLoad ? -1 : 1, why);
          }};
      auto b = BrowserKeeper::Start(*chromium, *display, (*tmp)->Path(), s.width, s.height, page, verbose, s.keeper,
                                    std::move(hooks));
      if (!b && b.error().Is(kErrPageLoad)) {
        Say(fmt::format("Page load failed: {} (attempts: {})", b.error().Message(), s.keeper.pageLoadRetries + 1));
        ending.Request(1, "page load failed");
        AwaitShutdownSignal(stopSignals);
        code = 1;
        break;
      }
      if (!b) {
        Complain(fmt::format("browser: {}", b.error().Message()));
        code = 1;
        break;
      }
      browser = std::move(*b);
      if (auto after = browser->PaintedAfter()) {
        Say(fmt::format("page painted {} ms after navigation; capture starts", after->count()));
      } else {
        Say(fmt::format("page did not paint within {} s; capture starts anyway", Browser::kPaintTimeoutSec));
      }
    } else if (source == "testpicture") {
      auto t = TestPicture::Start(s.width, s.height);
      if (!t) {
        Complain(t.error().Message());
        code = 1;
        break;
      }
      picture = std::move(*t);
    }

    service = std::make_unique<ControlService>(ending);
    grpc::ServerBuilder builder;
    const std::string listen = fmt::format("{}:{}", s.listenAddr, s.grpcPort);
    int bound = 0;
    builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &bound);
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    if (server == nullptr || bound == 0) {
      Complain(fmt::format("can't serve on {}", listen));
      code = 1;
      break;
    }

    const std::string text = source == "videotestsrc" ? WithTestSource(s.transcoderArgs) : s.transcoderArgs;
    Say(fmt::format("pipeline: {}", text));
    auto m = MediaPipeline::Start(text, [&ending](const MediaEnd& end) {
      if (end.eos) {
        Say("Error writing trailer: the stream ended");
        ending.Request(-1, "end of stream");
      } else if (end.element == "udpsink") {
        Say(fmt::format("udpsink: Input/output error: {}", end.message));
        ending.Request(-1, "can't send the stream");
      } else {
        Complain(fmt::format("ERROR from element {}: {}", end.element, end.message));
        ending.Request(1, "pipeline failed");
      }
    }, MediaOptions{.traceStages = s.traceStages, .rateGuard = s.rateGuard});
    if (!m) {
      ending.Request(1, "pipeline failed");
    } else {
      media = std::move(*m);
      service->SetMedia(media.get());
    }

    signals = std::thread([&ending, stopSignals] {
      const timespec tick{0, 200'000'000};
      while (!ending.Signal().Raised()) {
        const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig > 0) ending.Request(0, fmt::format("signal {}", strsignal(sig)));
      }
    });
    if (s.maxPingTime > 0) {
      watchdog = std::thread([&ending, &service, limit = std::chrono::seconds(s.maxPingTime)] {
        while (!ending.Signal().WaitFor(std::chrono::milliseconds(500))) {
          if (std::chrono::steady_clock::now() - service->LastPing() > limit) {
            ending.Request(1, fmt::format("no ping for {} seconds", limit.count()));
          }
        }
      });
    }
    std::string shown;
    if (display) {
      shown = ", display " + display->Name();
      if (display->RefreshHz() > 0) shown += fmt::format(" at {} Hz", display->RefreshHz());
    }
    Say(fmt::format("ready: control on {}, source {}{}", listen, source, shown));
    if (browser) browser->Watch();

    ending.Signal().Wait();
    code = ending.Code();
    if (code < 0) {
      // The console told the handler why the stream ended; it answers with
      // Shutdown (or a kill). Keep serving until then, for a while.
      service->SetMedia(nullptr);
      media.reset();
      if (signals.joinable()) signals.join();
      const auto until = std::chrono::steady_clock::now() + kFatalLineWait;
      while (std::chrono::steady_clock::now() < until && !service->ShutdownRequested().Raised()) {
        const timespec tick{0, 200'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
      }
      code = 1;
    }
  } while (false);

  Say(fmt::format("ending: {}", ending.Signal().Raised() ? ending.Why() : "start failed"));
  ending.Request(code, "ending");
  if (signals.joinable()) signals.join();
  if (watchdog.joinable()) watchdog.join();
  if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  if (service) service->SetMedia(nullptr);
  media.reset();
  server.reset();
  service.reset();
  browser.reset();
  picture.reset();
  display.reset();
  EndProcessGroup();
  tmp->reset();
  gst_deinit();
  return code;
}

}  // namespace
}  // namespace reftranscoder

// Encoder libraries, GLib and the X libraries keep allocations for the life of
// the process; leak checking (sanitizer builds) looks at our code only.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\nleak:libx264.so\nleak:libvpx.so\nleak:libavcodec.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\nleak:libX11.so\nleak:libgstximagesrc.so\n";
}

int main() { return reftranscoder::Main(); }
