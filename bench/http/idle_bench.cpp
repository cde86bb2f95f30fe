// /ping latency with idle and slow connections held open beside it.
//
// Serves the HTTP endpoints in this process (or measures a server already
// running, with --port), opens --idle connections that send nothing and
// --slow ones that send half a request header, then times --pings health
// checks, each on a fresh connection as the discovery check makes them.
// Prints one line per idle count and writes them as CSV to --out.
//
//   http_idle_bench [--idle=0,100,1000] [--slow=0] [--pings=200] [--port=N] [--out=FILE]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "http/server.h"
#include "logger/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
// Used both as the in-process server's ServiceNodeID and as the service_node_id in each timed
// request, so the two agree. With --port the running server has its own configuration, but the
// query still carries this value.
constexpr char kNodeID[] = "0b5b0f3e-2b7c-4f43-9d1b-6c2f0e9a7d11";

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One health check on a fresh connection; milliseconds, or -1 when it got no
// answer within 30 s.
double Ping(int port) {
  // The clock starts before the connect, so every sample includes the TCP handshake as well as the
  // reply.
  const auto start = Clock::now();
  int fd = Connect(port);
  if (fd < 0) return -1;
  // The limit applies to each recv call, not to the exchange as a whole.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req =
      fmt::format("GET /ping?service_node_id={} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n", kNodeID);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[1024];
  // Reads until the blank line that ends the headers; a body is not waited for. The search covers
  // all bytes so far, so a terminator split between two reads is still found.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Any status code counts as an answer; a timeout or close before the status line gives -1.
  if (!got.starts_with("HTTP/1.1 ")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::vector<int> ParseList(std::string_view s) {
  std::vector<int> out;
  std::stringstream ss{std::string(s)};
  for (std::string item; std::getline(ss, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> idle_counts = {0, 100, 1000};
  int slow = 0;
  int pings = 200;
  int port = 0;
  std::string out_path;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::string_view {
      return a.starts_with(name) ? a.substr(name.size()) : std::string_view();
    };
    // A flag with an empty value, such as "--idle=", matches no branch and ends as an unknown
    // flag.
    if (auto v = value("--idle="); !v.empty()) idle_counts = ParseList(v);
    else if (auto v2 = value("--slow="); !v2.empty()) slow = std::stoi(std::string(v2));
    else if (auto v3 = value("--pings="); !v3.empty()) pings = std::stoi(std::string(v3));
    else if (auto v4 = value("--port="); !v4.empty()) port = std::stoi(std::string(v4));
    else if (auto v5 = value("--out="); !v5.empty()) out_path = std::string(v5);
    else {
      fmt::print(stderr, "unknown flag {}\n", a);
      return 2;
    }
  }
  // Each held connection costs a descriptor here and, when the server runs in this process,
  // another on its side, so the soft limit is raised to the hard one.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  std::shared_ptr<http::Server> server;
  std::thread serving;
  if (port == 0) {
    config::Config cfg;
    cfg.ServiceNodeID = kNodeID;
    cfg.ServiceVersion = "v1.0.0";
    auto srv = http::NewServer(cfg, logger::Logger(), std::make_shared<metrics::ServiceMetrics>(),
                               [] { return metrics::CapacityFigures{}; });
    if (!srv) {
      fmt::print(stderr, "{}\n", srv.error().Message());
      return 1;
    }
    server = *srv;
    serving = std::thread([server] { (void)server->Start(); });
    while (server->Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    port = server->Port();
  }

  std::string csv = "idle,slow,pings,answered,p50_ms,p99_ms,max_ms\n";
  for (int idle : idle_counts) {
    std::vector<int> held;
    // Indexes below idle stay silent and the rest send a partial header: idle=100 with slow=5
    // makes 100 to 104 the slow ones.
    for (int i = 0; i < idle + slow; ++i) {
      int fd = Connect(port);
      if (fd < 0) break;
      // 28 is the literal's length without its terminating NUL. No blank line follows, so the
      // request stays incomplete.
      if (i >= idle) ::send(fd, "GET /ping HTTP/1.1\r\nHost: sl", 28, MSG_NOSIGNAL);
      held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server take them all in
    // Holds answered pings only; failures lower the answered count but do not enter the
    // percentiles.
    std::vector<double> ms;
    int answered = 0;
    for (int i = 0; i < pings; ++i) {
      double t = Ping(port);
      if (t >= 0) {
        ++answered;
        ms.push_back(t);
      }
    }
    for (int fd : held) ::close(fd);
    std::string line = fmt::format("{},{},{},{},{:.3f},{:.3f},{:.3f}\n", idle, slow, pings, answered,
                                   Percentile(ms, 0.5), Percentile(ms, 0.99),
                                   ms.empty() ? -1.0 : *std::max_element(ms.begin(), ms.end()));
    fmt::print("idle={} slow={} held={} answered={}/{} p50={:.3f} ms p99={:.3f} ms\n", idle, slow, held.size(),
               answered, pings, Percentile(ms, 0.5), Percentile(ms, 0.99));
    std::fflush(stdout);
    csv += line;
  }
  if (!out_path.empty()) std::ofstream(out_path) << csv;
  if (server) {
    // Stop comes before join because the thread is running Start, and a std::thread still joinable
    // at destruction would terminate the process.
    server->Stop();
    serving.join();
  }
  return 0;
}
