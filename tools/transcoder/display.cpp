#include "display.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace reftranscoder {
namespace {

constexpr auto kDisplayStartTimeout = std::chrono::seconds(15);
constexpr int64_t kMinimumPixelClockHz = 12'000'000;
constexpr const char* kXorgPath = "/usr/lib/xorg/Xorg";
constexpr auto kDevToolsTimeout = std::chrono::seconds(30);
constexpr auto kExitAfterPipeClosed = std::chrono::seconds(1);
// How long capture waits for the page's first paint; a page that paints
// nothing contentful (or a slow login) must not hold the output back forever.
constexpr auto kPaintTimeout = std::chrono::seconds(Browser::kPaintTimeoutSec);

std::string Env(const char* name, const char* fallback = "") {
  const char* v = getenv(name);
  return v != nullptr ? v : fallback;
}

void Put16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

common::Result<void> WriteFile(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return common::Failf("create {}: {}", path, std::strerror(errno));
  const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  if (!ok) return common::Failf("write {}", path);
  return {};
}

// An X authority file with one MIT-MAGIC-COOKIE-1 entry valid for any
// display of this host (family "wild", empty display number).
common::Result<void> WriteAuthFile(const std::string& path) {
  unsigned char cookie[16];
  if (getrandom(cookie, sizeof cookie, 0) != sizeof cookie) return common::Fail("getrandom failed");
  const std::string name = "MIT-MAGIC-COOKIE-1";
  std::string data;
  Put16(data, 0xffff);  // FamilyWild
  Put16(data, 0);       // address
  Put16(data, 0);       // display number
  Put16(data, name.size());
  data += name;
  Put16(data, sizeof cookie);
  data.append(reinterpret_cast<const char*>(cookie), sizeof cookie);
  return WriteFile(path, data);
}

// The text value of "key":"..." in a JSON message, unescaped only as far as
// identifiers need.
std::optional<std::string> JsonField(const std::string& msg, std::string_view key) {
  const std::string needle = fmt::format("\"{}\":\"", key);
  const size_t pos = msg.find(needle);
  if (pos == std::string::npos) return std::nullopt;
  const size_t start = pos + needle.size();
  const size_t end = msg.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return msg.substr(start, end - start);
}

// The number after "key": in a JSON message.
std::optional<int64_t> JsonNumber(const std::string& msg, std::string_view key) {
  const std::string needle = fmt::format("\"{}\":", key);
  const size_t pos = msg.find(needle);
  if (pos == std::string::npos) return std::nullopt;
  const char* start = msg.c_str() + pos + needle.size();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(start, &end, 10);
  if (end == start || errno != 0) return std::nullopt;
  return v;
}

}  // namespace

// A wait for an answer given up because an event came that may make it moot.
const common::Error kErrInterrupted{"interrupted by an event"};

// The browser's DevTools endpoint over a pair of pipes: NUL-terminated JSON
// messages, answers matched by id.
class DevToolsPipe {
 public:
  // Does not own the fds.
  DevToolsPipe(int to, int from, int cancel) : to_(to), from_(from), cancel_(cancel) {}

  // Sends a command and waits for its answer; an event containing one of
  // `interruptOn` ends the wait early (kErrInterrupted) and is kept.
  common::Result<std::string> Call(std::string_view method, const std::string& params,
                                   const std::string& session = "",
                                   std::chrono::steady_clock::time_point deadline = {},
                                   std::initializer_list<std::string_view> interruptOn = {}) {
    const int id = ++last_id_;
    std::string msg = fmt::format("{{\"id\":{},\"method\":{}", id, common::JsonQuoted(method));
    if (!session.empty()) msg += fmt::format(",\"sessionId\":{}", common::JsonQuoted(session));
    msg += fmt::format(",\"params\":{}}}", params.empty() ? "{}" : params);
    msg.push_back('\0');
    for (size_t off = 0; off < msg.size();) {
      const ssize_t n = write(to_, msg.data() + off, msg.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return common::Failf("devtools {}: write failed", method);
      off += static_cast<size_t>(n);
    }
    const std::string prefix = fmt::format("{{\"id\":{},", id);
    if (deadline == std::chrono::steady_clock::time_point{}) {
      deadline = std::chrono::steady_clock::now() + kDevToolsTimeout;
    }
    while (true) {
      auto reply = Next(deadline);
      if (!reply) {
        if (reply.error().Is(kErrCancelled)) return std::unexpected(reply.error());
        return common::Failf("devtools {}: {}", method, reply.error());
      }
      if (reply->rfind(prefix, 0) != 0) {
        const bool interrupting = std::any_of(interruptOn.begin(), interruptOn.end(), [&](std::string_view part) {
          return reply->find(part) != std::string::npos;
        });
        keep(std::move(*reply));
        if (interrupting) return common::Fail(kErrInterrupted);
        continue;
      }
      if (reply->find("\"error\":") != std::string::npos && reply->find("\"result\":") == std::string::npos) {
        return common::Failf("devtools {} failed", method);
      }
      return *reply;
    }
  }

  // Waits for an event whose message contains every one of `parts`.
  common::Result<std::string> WaitEvent(std::initializer_list<std::string_view> parts,
                                        std::chrono::steady_clock::time_point deadline) {
    auto matches = [&](const std::string& msg) {
      for (auto part : parts) {
        if (msg.find(part) == std::string::npos) return false;
      }
      return true;
    };
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (matches(*it)) {
        std::string msg = std::move(*it);
        events_.erase(it);
        return msg;
      }
    }
    while (true) {
      auto msg = Next(deadline);
      if (!msg) return msg;
      if (matches(*msg)) return msg;
      keep(std::move(*msg));
    }
  }

  // Reads what has arrived without waiting; fails once the browser closed
  // its end.
  common::Result<void> ReadPending() {
    while (true) {
      pollfd p{from_, POLLIN, 0};
      const int ready = poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      auto got = readSome();
      if (!got) return got;
    }
    for (size_t nul; (nul = buf_.find('\0')) != std::string::npos;) {
      std::string msg = buf_.substr(0, nul);
      buf_.erase(0, nul + 1);
      keep(std::move(msg));
    }
    return {};
  }

  // The events kept so far, oldest first; the caller takes them.
  std::deque<std::string> TakeEvents() { return std::exchange(events_, {}); }

 private:
  // Events are kept for WaitEvent and for the browser's watch: one may
  // arrive before the answer to the command that caused it. Answers to
  // commands given up on are dropped.
  void keep(std::string msg) {
    if (msg.find("\"method\":") != std::string::npos && events_.size() < kKeptEvents) {
      events_.push_back(std::move(msg));
    }
  }

  common::Result<void> readSome() {
    char chunk[65536];
    while (true) {
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return common::Fail("browser closed the pipe");
      buf_.append(chunk, static_cast<size_t>(n));
      return {};
    }
  }

  common::Result<std::string> Next(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      if (const size_t nul = buf_.find('\0'); nul != std::string::npos) {
        std::string msg = buf_.substr(0, nul);
        buf_.erase(0, nul + 1);
        return msg;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return common::Fail("timed out");
      pollfd p[2] = {{from_, POLLIN, 0}, {cancel_, POLLIN, 0}};
      if (poll(p, cancel_ >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0) continue;
      if (cancel_ >= 0 && (p[1].revents & POLLIN) != 0) return common::Fail(kErrCancelled);
      if (p[0].revents == 0) continue;
      if (auto got = readSome(); !got) return std::unexpected(got.error());
    }
  }

  static constexpr size_t kKeptEvents = 256;

  int to_, from_, cancel_;
  int last_id_ = 0;
  std::string buf_;
  std::deque<std::string> events_;
};

common::Result<std::unique_ptr<TempDir>> TempDir::Create() {
  std::string base = Env("TMPDIR", "/tmp");
  std::string templ = base + "/siptranslator-transcoder.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return common::Failf("mkdtemp in {}: {}", base, std::strerror(errno));
  return std::unique_ptr<TempDir>(new TempDir(templ));
}

TempDir::~TempDir() {
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return remove(p) == 0 ? 0 : 0; }, 16,
      FTW_DEPTH | FTW_PHYS);
}

namespace {

// The display server of a refresh rate: Xorg with the dummy video driver and
// one mode of the display's size at that rate. Chromium paints at the rate the
// display reports (XRandR), so a rate near the output's frame rate spares the
// browser the frames the capture would drop; Xvfb reports none and the
// browser paints at 60 Hz.
std::string DummyXorgConfig(int width, int height, int refreshHz, const std::string& mode) {
  // The dummy driver refuses pixel clocks below about 11 MHz: a low rate gets
  // long blanking instead. Its clock is kept in kHz, so the rate is exact to
  // a few parts in 10^5.
  const int64_t vtotal = height + 8;
  const int64_t minimumHtotal = (kMinimumPixelClockHz + vtotal * refreshHz - 1) / (vtotal * refreshHz);
  const int64_t htotal = (std::max<int64_t>(width + 32, minimumHtotal) + 7) / 8 * 8;
  const double clockMhz = static_cast<double>(htotal * vtotal * refreshHz) / 1e6;
  return fmt::format(
      "Section \"ServerFlags\"\n"
      "  Option \"AutoAddDevices\" \"false\"\n"
      "  Option \"AutoEnableDevices\" \"false\"\n"
      "  Option \"DontVTSwitch\" \"true\"\n"
      "EndSection\n"
      "Section \"Monitor\"\n"
      "  Identifier \"monitor\"\n"
      "  HorizSync 1.0-1000.0\n"
      "  VertRefresh 1.0-240.0\n"
      "  Modeline \"{}\" {:.6f} {} {} {} {} {} {} {} {}\n"
      "EndSection\n"
      "Section \"Device\"\n"
      "  Identifier \"device\"\n"
      "  Driver \"dummy\"\n"
      "  VideoRam {}\n"
      "EndSection\n"
      "Section \"Screen\"\n"
      "  Identifier \"screen\"\n"
      "  Device \"device\"\n"
      "  Monitor \"monitor\"\n"
      "  DefaultDepth 24\n"
      "  SubSection \"Display\"\n"
      "    Depth 24\n"
      "    Modes \"{}\"\n"
      "    Virtual {} {}\n"
      "  EndSubSection\n"
      "EndSection\n",
      mode, clockMhz, width, width + 8, width + 16, htotal, height, height + 1, height + 4, vtotal,
      // kB of frame buffer: 4 bytes a pixel and room for the driver's rounding.
      std::max<int64_t>(16384, int64_t{width} * height * 4 / 1024 + 4096), mode, width, height);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the display number an X server writes to `fd` once it accepts clients.
std::optional<std::string> ReadDisplayNumber(int fd) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kDisplayStartTimeout;
  while (number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) return std::nullopt;
    char c[16];
    const ssize_t n = read(fd, c, sizeof c);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    number.append(c, static_cast<size_t>(n));
  }
  number.resize(number.find('\n'));
  return number;
}

}  // namespace

common::Result<void> VirtualDisplay::StartServer(std::vector<std::string> argv, bool verbose) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return common::Failf("pipe: {}", std::strerror(errno));
  auto proc = StartHelper(std::move(argv), {"PATH=" + Env("PATH", "/usr/bin:/bin")}, {{3, ready[1]}}, verbose);
  close(ready[1]);
  if (!proc) {
    close(ready[0]);
    return std::unexpected(proc.error());
  }
  auto number = ReadDisplayNumber(ready[0]);
  close(ready[0]);
  if (!number) {
    EndHelper(**proc, std::chrono::seconds(1));
    return common::Fail("it did not start");
  }
  server_ = std::move(*proc);
  // Appended rather than prepended: g++ 12 at -O3 warns (-Wrestrict) on a
  // string literal put in front of a temporary string.
  name_ = ":";
  name_ += *number;
  return {};
}

common::Result<std::unique_ptr<VirtualDisplay>> VirtualDisplay::Start(const std::string& dir, int width, int height,
                                                                      int refreshHz, bool verbose) {
  std::unique_ptr<VirtualDisplay> d(new VirtualDisplay());
  d->auth_file_ = dir + "/Xauthority";
  if (auto r = WriteAuthFile(d->auth_file_); !r) return std::unexpected(r.error());

  if (refreshHz > 0) {
    // The server itself, not the wrapper that would hand a non-root user to
    // a set-uid helper allowed for console users only.
    auto xorg = access(kXorgPath, X_OK) == 0 ? std::optional<std::string>(kXorgPath) : FindInPath("Xorg");
    if (!xorg) {
      d->note_ = "Xorg not found";
    } else {
      const std::string mode = fmt::format("{}x{}_{}", width, height, refreshHz);
      const std::string config = dir + "/xorg.conf";
      const std::string configDir = dir + "/xorg.conf.d";
      if (auto r = WriteFile(config, DummyXorgConfig(width, height, refreshHz, mode)); !r) {
        return std::unexpected(r.error());
      }
      if (mkdir(configDir.c_str(), 0700) != 0) return common::Failf("mkdir {}: {}", configDir, std::strerror(errno));
      // A seat of its own: the server opens no virtual terminal and takes no
      // input device of the host.
      auto started = d->StartServer({*xorg, "-displayfd", "3", "-config", config, "-configdir", configDir, "-seat",
                                     "seat-transcoder", "-nolisten", "tcp", "-auth", d->auth_file_, "-noreset",
                                     "-logfile", dir + "/xorg.log"},
                                    verbose);
      if (started) {
        // A mode the driver refused leaves the screen at one of its own 60 Hz
        // modes of the same size.
        if (ReadFile(dir + "/xorg.log").find(fmt::format("Not using mode \"{}\"", mode)) == std::string::npos) {
          d->refresh_hz_ = refreshHz;
        } else {
          d->note_ = fmt::format("the dummy video driver refused the mode {}: the browser paints at 60 Hz", mode);
        }
        return d;
      }
      d->note_ = fmt::format("Xorg with the dummy video driver: {} (its log: {}/xorg.log)", started.error().Message(),
                             dir);
    }
  }
  auto xvfb = FindInPath("Xvfb");
  if (!xvfb) return common::Fail(d->note_.empty() ? "Xvfb not found" : d->note_ + "; Xvfb not found");
  if (!d->note_.empty()) d->note_ += "; Xvfb instead: the browser paints at 60 Hz";
  if (auto r = d->StartServer({*xvfb, "-displayfd", "3", "-screen", "0", fmt::format("{}x{}x24", width, height),
                               "-nolisten", "tcp", "-auth", d->auth_file_, "-noreset"},
                              verbose);
      !r) {
    return common::Fail("Xvfb did not start");
  }
  return d;
}

VirtualDisplay::~VirtualDisplay() {
  if (server_) EndHelper(*server_, std::chrono::seconds(1));
}

namespace {

// Every live process below `root`, children before their own children.
std::vector<pid_t> DescendantsOf(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, ppid)
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
      const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 4 >= stat.size()) continue;
      const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
      parents.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
    }
    closedir(proc);
  }
  std::vector<pid_t> found = {root};
  for (size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, ppid] : parents) {
      if (ppid == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

// Removes a directory with everything in it.
void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p) == 0 ? 0 : 0; }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace

common::Result<std::unique_ptr<Browser>> Browser::Start(const std::string& program, const VirtualDisplay& display,
                                                        const std::string& profileDir, int width, int height,
                                                        bool verbose, int cancelFd) {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0) return common::Failf("pipe: {}", std::strerror(errno));
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(to[0]);
    close(to[1]);
    return common::Failf("pipe: {}", std::strerror(errno));
  }
  std::vector<std::string> argv = {program,
               "--no-sandbox",
               // Software rendering only: the display compositor runs in the
               // browser process instead of a GPU process that would copy
               // every frame across processes.
               "--disable-gpu",
               "--in-process-gpu",
               "--num-raster-threads=1",
               "--force-device-scale-factor=1",
               // A capture-only kiosk: nothing runs that the picture does not
               // need (updates, translation, media routing, crash upload, audio).
               "--disable-quic",
               "--no-first-run",
               "--no-default-browser-check",
               "--disable-background-networking",
               "--disable-component-update",
               "--disable-sync",
               "--disable-extensions",
               "--disable-default-apps",
               "--disable-breakpad",
               "--disable-client-side-phishing-detection",
               "--disable-hang-monitor",
               "--disable-smooth-scrolling",
               "--hide-scrollbars",
               "--mute-audio",
               "--password-store=basic",
               "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication,"
               "CertificateTransparencyComponentUpdater,DialMediaRouteProvider,PaintHolding",
               "--kiosk",
               "--window-position=0,0",
               fmt::format("--window-size={},{}", width, height),
               "--user-data-dir=" + profileDir,
               "--remote-debugging-pipe",
               "about:blank"};
  // No secret in the browser's environment either.
  std::vector<std::string> env = {"PATH=" + Env("PATH", "/usr/bin:/bin"), "HOME=" + profileDir,
                                  "DISPLAY=" + display.Name(), "XAUTHORITY=" + display.AuthFile()};
  auto proc = StartHelper(std::move(argv), std::move(env), {{3, to[0]}, {4, from[1]}}, verbose);
  close(to[0]);
  close(from[1]);
  std::unique_ptr<Browser> b(new Browser());
  b->profile_dir_ = profileDir;
  b->to_ = process::UniqueFd(to[1]);
  b->from_ = process::UniqueFd(from[0]);
  if (!proc) return std::unexpected(proc.error());
  b->proc_ = std::move(*proc);
  b->devtools_ = std::make_unique<DevToolsPipe>(b->to_.Get(), b->from_.Get(), cancelFd);
  DevToolsPipe& dt = *b->devtools_;
  // Crashes of any target are reported at the browser level.
  if (auto r = dt.Call("Target.setDiscoverTargets", "{\"discover\":true}"); !r) return std::unexpected(r.error());
  auto targets = dt.Call("Target.getTargets", "");
  if (!targets) return std::unexpected(targets.error());
  // The first page target is the kiosk window's tab.
  const size_t page_pos = targets->find("\"type\":\"page\"");
  if (page_pos == std::string::npos) return common::Fail("the browser has no page");
  const size_t obj = targets->rfind('{', page_pos);
  auto targetId = JsonField(targets->substr(obj), "targetId");
  if (!targetId) return common::Fail("the browser's page has no id");
  b->target_id_ = *targetId;
  auto attached = dt.Call("Target.attachToTarget",
                          fmt::format("{{\"targetId\":{},\"flatten\":true}}", common::JsonQuoted(*targetId)));
  if (!attached) return std::unexpected(attached.error());
  auto session = JsonField(*attached, "sessionId");
  if (!session) return common::Fail("no devtools session");
  b->session_ = *session;
  for (const char* method : {"Inspector.enable", "Page.enable"}) {
    if (auto r = dt.Call(method, "", b->session_); !r) return std::unexpected(r.error());
  }
  if (auto r = dt.Call("Page.setLifecycleEventsEnabled", "{\"enabled\":true}", b->session_); !r) {
    return std::unexpected(r.error());
  }
  (void)dt.TakeEvents();
  return b;
}

common::Result<std::optional<std::chrono::milliseconds>> Browser::Open(const PageSettings& page) {
  DevToolsPipe& dt = *devtools_;
  // What was reported about the page shown so far no longer counts: only
  // what happens to the page opened now does.
  (void)dt.ReadPending();
  (void)dt.TakeEvents();
  crashed_ = false;
  if (!page.refreshToken.empty()) {
    std::string cookie = fmt::format("{{\"name\":{},\"value\":{},\"path\":\"/\",\"httpOnly\":true",
                                     common::JsonQuoted(page.cookieName), common::JsonQuoted(page.refreshToken));
    if (!page.cookieDomain.empty()) {
      cookie += fmt::format(",\"domain\":{}", common::JsonQuoted(page.cookieDomain));
    } else {
      cookie += fmt::format(",\"url\":{}", common::JsonQuoted(page.url));
    }
    if (page.url.rfind("https://", 0) == 0) cookie += ",\"secure\":true";
    cookie += "}";
    auto r = dt.Call("Storage.setCookies", fmt::format("{{\"cookies\":[{}]}}", cookie));
    if (!r) return std::unexpected(r.error());
  }
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + kPaintTimeout;
  auto nav = dt.Call("Page.navigate", fmt::format("{{\"url\":{}}}", common::JsonQuoted(page.url)), session_);
  if (!nav) return std::unexpected(nav.error());
  if (auto err = JsonField(*nav, "errorText")) {
    return std::unexpected(common::Error::Wrap(kErrPageLoad, fmt::format("{} for {}", *err, page.url)));
  }
  // Navigation answers once the new document is committed; an error status
  // (or a login wall answering 401/403) still commits the server's page.
  // A page busy loading on a loaded host may answer late: that is no failure
  // (the paint's deadline says what it is), so the question gets the whole
  // DevTools timeout.
  auto status = dt.Call("Runtime.evaluate",
                        "{\"expression\":\"(performance.getEntriesByType('navigation')[0] || {}).responseStatus || 0\","
                        "\"returnByValue\":true}",
                        session_);
  if (!status) return std::unexpected(status.error());
  if (const auto code = JsonNumber(*status, "value"); code && *code >= 400) {
    return std::unexpected(common::Error::Wrap(kErrPageLoad, fmt::format("HTTP {} for {}", *code, page.url)));
  }
  auto paint = dt.WaitEvent({"\"Page.lifecycleEvent\"", "\"name\":\"firstContentfulPaint\""}, deadline);
  if (!paint) {
    if (paint.error().Is(kErrCancelled)) return std::unexpected(paint.error());
    return std::optional<std::chrono::milliseconds>();
  }
  // The paint is reported when the frame is drawn; two more animation frames
  // make sure the window on the display shows it before capture starts.
  auto frames = dt.Call("Runtime.evaluate",
                        "{\"expression\":\"new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))\","
                        "\"awaitPromise\":true}",
                        session_, deadline);
  if (!frames) {
    if (frames.error().Is(kErrCancelled)) return std::unexpected(frames.error());
    return std::optional<std::chrono::milliseconds>();
  }
  return std::optional(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
}

std::optional<std::string> Browser::Failure() {
  auto exited = [](int status) {
    auto err = process::ExitError(status);
    return fmt::format("the browser exited ({})", err ? err->Message() : "exit status 0");
  };
  crashed_ = false;
  if (auto status = proc_->TryReap()) return exited(*status);
  const auto read = devtools_->ReadPending();
  // The pipe closes as the browser ends; its exit says more.
  if (!read) {
    if (auto status = proc_->Wait(kExitAfterPipeClosed)) return exited(*status);
  }
  for (const std::string& msg : devtools_->TakeEvents()) {
    if (msg.find("\"method\":\"Inspector.targetCrashed\"") != std::string::npos) {
      crashed_ = true;
      return std::string("the page crashed (Inspector.targetCrashed)");
    }
    if (msg.find("\"method\":\"Target.targetCrashed\"") != std::string::npos &&
        JsonField(msg, "targetId") == target_id_) {
      crashed_ = true;
      return fmt::format("the page crashed (Target.targetCrashed, {})", JsonField(msg, "status").value_or("?"));
    }
    if (msg.find("\"method\":\"Target.detachedFromTarget\"") != std::string::npos &&
        JsonField(msg, "sessionId") == session_) {
      return std::string("the page was closed");
    }
  }
  if (!read) return fmt::format("the browser {}", read.error().Message() == "browser closed the pipe"
                                                      ? std::string("closed its DevTools pipe")
                                                      : read.error().Message());
  return std::nullopt;
}

common::Result<void> Browser::Answers(std::chrono::milliseconds timeout) {
  // A crash or a closed page is reported at once, not after the timeout:
  // the script's answer may never come then.
  auto r = devtools_->Call("Runtime.evaluate", "{\"expression\":\"1\",\"returnByValue\":true}", session_,
                           std::chrono::steady_clock::now() + timeout,
                           {"\"method\":\"Inspector.targetCrashed\"", "\"method\":\"Target.targetCrashed\"",
                            "\"method\":\"Target.detachedFromTarget\""});
  if (r || r.error().Is(kErrInterrupted)) return {};
  if (r.error().Is(kErrCancelled)) return std::unexpected(r.error());
  if (r.error().Message().ends_with("timed out")) {
    return common::Failf("the page did not answer within {} ms", timeout.count());
  }
  return std::unexpected(r.error());
}

std::vector<int> Browser::EventFds() const { return {from_.Get(), proc_->PidFd()}; }

Browser::~Browser() {
  if (proc_) {
    // Its renderers first, while they can still be found below it: a stopped
    // one would otherwise outlive it.
    const std::vector<pid_t> below = DescendantsOf(proc_->Pid());
    (void)proc_->Signal(SIGKILL);
    for (pid_t pid : below) kill(pid, SIGKILL);
    (void)process::WaitBounded(*proc_, std::chrono::seconds(2));
  }
  // Each start has a profile of its own: a new browser never finds the lock
  // or the state of one that was killed.
  if (!profile_dir_.empty()) RemoveTree(profile_dir_);
}

common::Result<std::unique_ptr<TestPicture>> TestPicture::Start(int width, int height) {
  std::unique_ptr<TestPicture> t(new TestPicture());
  GError* err = nullptr;
  const std::string text = fmt::format(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width={},height={},framerate=15/1 ! videoconvert ! "
      "ximagesink sync=false",
      width, height);
  t->pipeline_ = gst_parse_launch(text.c_str(), &err);
  if (err != nullptr) {
    std::string msg = err->message;
    g_error_free(err);
    if (t->pipeline_ != nullptr) gst_object_unref(t->pipeline_);
    t->pipeline_ = nullptr;
    return common::Failf("test picture: {}", msg);
  }
  if (gst_element_set_state(t->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return common::Fail("test picture: can't start");
  }
  return t;
}

TestPicture::~TestPicture() {
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
}

}  // namespace reftranscoder
