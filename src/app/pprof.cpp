#include "app/pprof.h"

#include <dirent.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "app/stdlog.h"
#include "logger/logger.h"

namespace app {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Cmdline() {
  std::string raw = ReadFile("/proc/self/cmdline");
  std::string out;
  for (char c : raw) out += c == '\0' ? '\n' : c;
  return out;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  logger::AppendJsonEscaped(out, s);
  return out + "\"";
}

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
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\0') continue;
    if (!first) cmd += ",";
    cmd += JsonString(std::string_view(raw).substr(start, i - start));
    first = false;
    start = i + 1;
  }
  cmd += "]";
  struct mallinfo2 mi = ::mallinfo2();
  return fmt::format(
      "{{\"cmdline\":{},\"memstats\":{{\"VmRSS\":{},\"VmSize\":{},\"VmHWM\":{},\"HeapAllocated\":{},"
      "\"HeapFree\":{},\"MmapBytes\":{}}},\"threads\":{},\"open_fds\":{}}}\n",
      cmd, JsonString(StatusField(status, "VmRSS")), JsonString(StatusField(status, "VmSize")),
      JsonString(StatusField(status, "VmHWM")), mi.uordblks, mi.fordblks, mi.hblkhd, CountEntries("/proc/self/task"),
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

void Serve(httplib::Server& srv) {
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Cmdline(), "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    long seconds = 30;
    if (req.has_param("seconds")) {
      try {
        seconds = std::stol(req.get_param_value("seconds"));
      } catch (...) {
        seconds = -1;
      }
    }
    if (seconds <= 0 || seconds > 3600) {
      res.status = 400;
      res.set_content("invalid seconds\n", "text/plain; charset=utf-8");
      return;
    }
    std::unique_lock lock(g_profile_mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      res.status = 409;
      res.set_content("a CPU profile is already being taken\n", "text/plain; charset=utf-8");
      return;
    }
    auto path = std::filesystem::temp_directory_path() / fmt::format("siptranslator-cpu-{}.prof", ::getpid());
    if (ProfilerStart(path.c_str()) == 0) {
      res.status = 500;
      res.set_content("cannot start the CPU profiler\n", "text/plain; charset=utf-8");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProfilerStop();
    std::string data = ReadFile(path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(data, "application/octet-stream");
  });
  srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = ::open_memstream(&buf, &len);
    if (f == nullptr) {
      res.status = 500;
      return;
    }
    ::malloc_info(0, f);
    std::fclose(f);
    res.set_content(std::string(buf, len), "text/xml; charset=utf-8");
    std::free(buf);
  });
  srv.Get("/debug/vars", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Vars(), "application/json; charset=utf-8");
  });
  srv.Get(R"(/debug/pprof/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 501;
    res.set_content(fmt::format("{}: not available in this service\n", req.path), "text/plain; charset=utf-8");
  });
}

}  // namespace

void StartPprof(int64_t port) {
  // The listener lives for the whole process; it is never stopped.
  std::thread([port] {
    httplib::Server srv;
    Serve(srv);
    if (port < 0 || port > 65535 || !srv.bind_to_port("0.0.0.0", static_cast<int>(port)) ||
        !srv.listen_after_bind()) {
      StdLog("error start pprof");
    }
  }).detach();
}

}  // namespace app
