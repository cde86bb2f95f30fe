/*
 * Serves diagnostic pages about the running process over HTTP: command line, memory and thread
 * figures, allocator state and a CPU profile. StartPprof binds the listener and runs its loop in a
 * thread; each request reaches Route, which picks a page by exact path. The text pages are built
 * afresh from /proc and glibc on every request, so they share no state. The CPU profiler is
 * process-wide, so Profile holds g_profile_mu from before the start until its temporary folder is
 * gone.
 */
#include "app/pprof.h"

#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/stdlog.h"
#include "common/json.h"
#include "http/event_server.h"
#include "logger/logger.h"
#include "netaddr/listen_addr.h"

namespace app {
namespace {

// Streams to the end instead of asking for a size first, because files under /proc report a size
// of zero. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The kernel ends each argument with a NUL byte; turning those into newlines gives one argument
// per line.
std::string Cmdline() {
  std::string raw = ReadFile("/proc/self/cmdline");
  std::string out;
  for (char c : raw) out += c == '\0' ? '\n' : c;
  return out;
}

// Skips the "." and ".." entries; a folder that cannot be opened counts as 0. For /proc/self/fd
// the count includes the descriptor that opendir itself holds.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

std::string StatusField(const std::string& status, const std::string& key) {
  auto pos = status.find(key + ":");
  if (pos == std::string::npos) return "";
  auto end = status.find('\n', pos);
  // For "VmRSS:\t  5120 kB" at pos 0, end is 16, so 10 characters are taken after the colon and
  // trimming leaves "5120 kB". The unit stays, which is why Vars quotes these values as strings.
  std::string v = status.substr(pos + key.size() + 1, end - pos - key.size() - 1);
  auto first = v.find_first_not_of(" \t");
  return first == std::string::npos ? "" : v.substr(first);
}

std::string Vars() {
  std::string status = ReadFile("/proc/self/status");
  std::string cmd = "[";
  std::string raw = ReadFile("/proc/self/cmdline");
  size_t start = 0;
  bool first = true;
  // Cuts one argument at each NUL: "a\0b\0" gives ["a","b"]. Each piece is JSON-quoted here, so
  // cmd goes into the format below as it is.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\0') continue;
    if (!first) cmd += ",";
    cmd += common::JsonQuoted(std::string_view(raw).substr(start, i - start));
    first = false;
    start = i + 1;
  }
  cmd += "]";
  struct mallinfo2 mi = ::mallinfo2();
  return fmt::format(
      "{{\"cmdline\":{},\"memstats\":{{\"VmRSS\":{},\"VmSize\":{},\"VmHWM\":{},\"HeapAllocated\":{},"
      "\"HeapFree\":{},\"MmapBytes\":{}}},\"threads\":{},\"open_fds\":{}}}\n",
      cmd, common::JsonQuoted(StatusField(status, "VmRSS")), common::JsonQuoted(StatusField(status, "VmSize")),
      common::JsonQuoted(StatusField(status, "VmHWM")), mi.uordblks, mi.fordblks, mi.hblkhd, CountEntries("/proc/self/task"),
      CountEntries("/proc/self/fd"));
}

constexpr const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br><br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
    "<a href=\"profile?seconds=30\">profile</a>: CPU profile (gperftools format, read it with google-pprof); "
    "?seconds=N sets the duration<br>\n"
    "<a href=\"heap\">heap</a>: allocator statistics (glibc malloc_info XML)<br>\n"
    "<a href=\"/debug/vars\">/debug/vars</a>: command line, memory, threads and open files as JSON<br>\n"
    "</body></html>\n";

std::mutex g_profile_mu;  // one CPU profile at a time

// A folder of one profile's own, removed with its file when it goes. The
// profiler writes by name, as root in a temp folder anyone may write to: a
// fresh folder (mode 0700, a name nobody can guess) and a file created
// there exclusively leave no name for a planted link to take.
class ProfileDir {
 public:
  static std::optional<ProfileDir> Make() {
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::nullopt;
    std::string dir = (tmp / "siptranslator-cpu-XXXXXX").string();
    // mkdtemp replaces the six X characters inside dir itself, so the string holds the real name
    // only after this call.
    if (::mkdtemp(dir.data()) == nullptr) return std::nullopt;
    // Takes ownership before the file is created, so that a failed open below still removes the
    // folder.
    ProfileDir made(dir);
    const int fd = ::open(made.File().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return made;
  }
  // Leaves the source with an empty dir_, which its destructor takes as nothing to remove. A plain
  // string move does not promise an empty source, and the folder could then be deleted while the
  // new owner uses it.
  ProfileDir(ProfileDir&& o) noexcept : dir_(std::exchange(o.dir_, std::string())) {}
  ProfileDir& operator=(ProfileDir&&) = delete;
  ~ProfileDir() {
    if (dir_.empty()) return;
    ::unlink(File().c_str());
    ::rmdir(dir_.c_str());
  }

  std::string File() const { return dir_ + "/cpu.prof"; }

  // The profile as written; nothing when it cannot be read.
  std::optional<std::string> Read() const {
    const int fd = ::open(File().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[65536];
    ssize_t n = 0;
    // A read interrupted by a signal is retried; the loop ends with n at 0 for end of file, or
    // below 0 for a real error.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (n < 0) return std::nullopt;
    return data;
  }

 private:
  explicit ProfileDir(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

void Text(http::Response& res, int status, std::string body) {
  res.status = status;
  res.SetContent(std::move(body), "text/plain; charset=utf-8");
}

// Samples the CPU for the requested time, or until the client goes away: an
// abandoned profile must not keep later ones refused.
void Profile(const http::Request& req, http::Response& res, const http::Cancellation& cancel) {
  long seconds = 30;
  if (req.HasParam("seconds")) {
    try {
      seconds = std::stol(req.Param("seconds"));
    } catch (...) {
      // Text without a number, or one too large for long, joins the range check below: "abc"
      // becomes -1 and gets a 400, as does 3601, while 3600 passes.
      seconds = -1;
    }
  }
  if (seconds <= 0 || seconds > 3600) return Text(res, 400, "invalid seconds\n");
  // Tried, not waited for, so a second request is refused at once. Declared before dir, the lock
  // is released only after the folder has been removed.
  std::unique_lock lock(g_profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) return Text(res, 409, "a CPU profile is already being taken\n");
  auto dir = ProfileDir::Make();
  if (!dir) return Text(res, 500, "cannot make a folder for the CPU profile\n");
  if (ProfilerStart(dir->File().c_str()) == 0) return Text(res, 500, "cannot start the CPU profiler\n");
  bool abandoned = cancel.WaitFor(std::chrono::seconds(seconds));
  // Must come before the read, since stopping is what flushes the remaining samples to the file;
  // an abandoned profile needs it too, or the profiler would keep running.
  ProfilerStop();
  if (abandoned) return;  // nobody takes the answer
  std::optional<std::string> data = dir->Read();
  if (!data) return Text(res, 500, "cannot read the CPU profile\n");
  res.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  res.SetContent(std::move(*data), "application/octet-stream");
}

void Heap(http::Response& res) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  if (f == nullptr) {
    res.status = 500;
    return;
  }
  ::malloc_info(0, f);
  // buf and len are final only once the stream is closed; the buffer then belongs to the caller,
  // hence the free below.
  std::fclose(f);
  res.SetContent(std::string(buf, len), "text/xml; charset=utf-8");
  std::free(buf);
}

void Route(const http::Request& req, http::Response& res, const http::Cancellation& cancel) {
  // As before: only GET (and HEAD, answered without its body) is routed.
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 404;
    return;
  }
  const std::string& p = req.path;
  if (p == "/debug/pprof/") return res.SetContent(kIndex, "text/html; charset=utf-8");
  if (p == "/debug/pprof/cmdline") return res.SetContent(Cmdline(), "text/plain; charset=utf-8");
  if (p == "/debug/pprof/profile") return Profile(req, res, cancel);
  if (p == "/debug/pprof/heap") return Heap(res);
  if (p == "/debug/vars") return res.SetContent(Vars(), "application/json; charset=utf-8");
  // Other names below the prefix get 501 with an explanation, for example /debug/pprof/goroutine;
  // paths outside it get a plain 404.
  if (p.starts_with("/debug/pprof/") && p.size() > std::string_view("/debug/pprof/").size()) {
    return Text(res, 501, fmt::format("{}: not available in this service\n", p));
  }
  res.status = 404;
}

// The listener with its loop thread; stopped and joined when destroyed.
struct pprofListener final : Pprof {
  std::unique_ptr<http::EventServer> server;
  std::thread loop;
  ~pprofListener() override {
    // Stop comes first so that Serve can return and the join can finish. The thread uses a raw
    // pointer to the server, so it must have ended before the server is destroyed.
    if (server) server->Stop();
    if (loop.joinable()) loop.join();
  }
};

}  // namespace

// The result is never null: after a failure it holds no running thread, and destroying it skips
// the join.
std::unique_ptr<Pprof> StartPprof(int64_t port, const std::string& listenAddr) {
  auto listener = std::make_unique<pprofListener>();
  // Without an address of its own: every IPv4 address, as it always was.
  auto host = netaddr::ParseListenHost("PPROF_LISTEN_ADDR", listenAddr);
  if (!host) {
    StdWarn("error start pprof");
    StdWarn(host.error().Message());
    return listener;
  }
  http::EventServer::Options opts;
  opts.runs_long = [](const http::Request& req) { return req.path == "/debug/pprof/profile"; };
  listener->server = std::make_unique<http::EventServer>(Route, std::move(opts));
  int err = 0;
  const std::string bind = host->empty() ? "0.0.0.0" : *host;
  // The range is checked on the 64-bit value before the cast to int, which could otherwise turn
  // 4294973356 into 6060.
  if (port < 0 || port > 65535 || listener->server->Listen(bind, static_cast<int>(port), err) < 0) {
    StdWarn("error start pprof");
    return listener;
  }
  listener->loop = std::thread([srv = listener->server.get()] {
    if (!srv->Serve()) StdWarn("error start pprof");
  });
  return listener;
}

}  // namespace app
