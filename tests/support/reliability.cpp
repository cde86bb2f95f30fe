#include "reliability.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include <httplib.h>

namespace reliability {

using namespace std::chrono_literals;

std::string StubPath() { return testsupport::BuildDir() + "/tools/stub-transcoder/stub-transcoder"; }

std::map<std::string, std::string> StubEnv(const StubSettings& s) {
  std::string flags = "-e,STUB_MODE=" + s.mode + ",-e,STUB_SHUTDOWN=" + s.shutdown + ",-e,STUB_PPS=" +
                      std::to_string(s.pps);
  if (!s.dir.empty()) flags += ",-e,STUB_DIR=" + s.dir;
  return {{"TRANSCODER_CONTAINER_NAME", StubPath()}, {"CONTAINER_EXTRA_FLAGS", flags}};
}

std::optional<StubReport> ReadReport(const std::string& dir, uint64_t stream_id) {
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(stream_id));
  std::ifstream in(dir + "/" + name + ".report");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  StubReport r;
  long long pid = 0;
  if (std::sscanf(line.c_str(), "sent=%lu keyframes=%lu bitrate=%ld pid=%lld", &r.sent, &r.keyframes, &r.bitrate,
                  &pid) != 4) {
    return std::nullopt;
  }
  r.pid = static_cast<pid_t>(pid);
  return r;
}

void StopSending(const std::string& dir) { std::ofstream(dir + "/stop") << "stop\n"; }

// The socket gives up waiting every 100 ms so that the thread sees stop_ in time.
uint64_t Receiver::KernelDrops() const {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(socket_.Fd(), SOL_SOCKET, SO_MEMINFO, info, &len) != 0) return 0;
  return info[SK_MEMINFO_DROPS];
}

Receiver::Receiver(bool any_address, bool keep_bytes)
    : socket_(std::chrono::milliseconds(100), any_address), port_(socket_.Port()), keep_bytes_(keep_bytes) {
  thread_ = std::thread([this] { run(); });
}

Receiver::~Receiver() {
  stop_.store(true);
  thread_.join();
}

void Receiver::run() {
  while (!stop_.load()) {
    const auto got = socket_.Recv();
    if (!got) continue;
    const char* buf = reinterpret_cast<const char*>(got->data());
    const size_t n = got->size();
    datagrams_.fetch_add(1);
    // The stand-in's packets: 12-byte header, stream ID, count, 100 bytes.
    if (n != 124 || (static_cast<uint8_t>(buf[0]) >> 6) != 2) {
      foreign_.fetch_add(1);
      continue;
    }
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = (id << 8) | static_cast<uint8_t>(buf[12 + i]);
    uint32_t count = 0;
    for (int i = 0; i < 4; ++i) count = (count << 8) | static_cast<uint8_t>(buf[20 + i]);
    std::string bytes(buf, n);
    std::lock_guard lock(mu_);
    Stream& s = streams_[id];
    ++s.datagrams;
    if (!s.counts.insert(count).second) {
      ++s.duplicates;
      if (keep_bytes_ && s.first[count] != bytes) ++s.mismatched;
    } else if (keep_bytes_) {
      s.first[count] = std::move(bytes);
    }
  }
}

std::vector<uint64_t> Receiver::StreamIDs() const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [id, s] : streams_) out.push_back(id);
  return out;
}

std::optional<Receiver::Stream> Receiver::Get(uint64_t stream_id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> Receiver::WaitForStream(size_t n, std::chrono::milliseconds timeout) const {
  std::optional<uint64_t> found;
  WaitUntil(
      [&] {
        std::lock_guard lock(mu_);
        for (const auto& [id, s] : streams_) {
          if (s.counts.size() >= n) {
            found = id;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool Receiver::WaitComplete(uint64_t stream_id, uint64_t sent, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        std::lock_guard lock(mu_);
        auto it = streams_.find(stream_id);
        if (it == streams_.end()) return sent == 0;
        const auto& c = it->second.counts;
        return c.size() == sent && (sent == 0 || (*c.begin() == 0 && *c.rbegin() == sent - 1));
      },
      timeout);
}

Snapshot Take(pid_t pid) { return {CountFds(pid), CountThreads(pid)}; }

namespace {

// The service's /metrics text, or nothing when it does not answer 200.
std::optional<std::string> MetricsText(int http_port) {
  httplib::Client cli("127.0.0.1", http_port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  auto res = cli.Get("/metrics");
  if (!res || res->status != 200) return std::nullopt;
  return std::move(res->body);
}

}  // namespace

std::optional<std::map<std::string, double>> TranslatorGauge(int http_port) {
  const auto text = MetricsText(http_port);
  if (!text) return std::nullopt;
  std::map<std::string, double> out;
  std::istringstream in(*text);
  std::string line;
  const std::string prefix = "sip_translators_count{";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t open = line.find("event_id=\"");
    const size_t close = line.find("\"}", open);
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string event = line.substr(open + 10, close - open - 10);
    out[event] = std::stod(line.substr(close + 2));
  }
  return out;
}

bool RelaySeriesOf(int http_port, const std::string& output_prefix) {
  const auto text = MetricsText(http_port);
  if (!text) return true;  // unknown: keep waiting
  return text->find("output_id=\"" + output_prefix) != std::string::npos;
}

std::string RelayLinesOf(int http_port, const std::string& output_id) {
  const auto text = MetricsText(http_port);
  if (!text) return "(no /metrics)";
  std::istringstream in(*text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("siptranslator_relay_") && line.find("output_id=\"" + output_id + "\"") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

std::optional<double> RelayValue(int http_port, const std::string& family, const std::string& output_id) {
  const auto text = MetricsText(http_port);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(family + "{") || line.find("output_id=\"" + output_id + "\"") == std::string::npos) {
      continue;
    }
    const size_t close = line.rfind("} ");
    if (close == std::string::npos) continue;
    return std::stod(line.substr(close + 2));
  }
  return std::nullopt;
}

bool GaugeAllZero(int http_port) {
  auto g = TranslatorGauge(http_port);
  if (!g) return false;
  for (const auto& [event, v] : *g) {
    if (v != 0) return false;
  }
  return true;
}

std::vector<pid_t> StubPids(const testsupport::Service& svc) {
  std::vector<pid_t> out;
  const std::string stub = StubPath();
  for (pid_t p : svc.Descendants()) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
    std::string argv0;
    std::getline(in, argv0, '\0');
    if (argv0 == stub) out.push_back(p);
  }
  return out;
}

int FillAndEmpty(testsupport::Service& svc, const std::string& prefix, std::string* problem) {
  std::mutex mu;
  std::vector<std::string> added;  // guarded by mu
  // Pinged throughout, so that none expires while the range fills up.
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    while (!stop.load()) {
      std::vector<std::string> ids;
      {
        std::lock_guard lock(mu);
        ids = added;
      }
      for (const auto& id : ids) {
        siptranslator::SetOutputLiveRequest req;
        req.set_outputid(id);
        req.set_eventid("ev-" + id);
        svc.Call(&siptranslator::Siptranslator::Stub::SetOutputLive, req);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  int fitted = -1;
  for (int i = 0; i < 250; ++i) {
    const std::string id = prefix + std::to_string(i);
    // Distinct address texts; nobody listens there.
    const std::string addr = "127.0." + std::to_string(200 + i / 250) + "." + std::to_string(1 + i % 250) + ":9";
    auto st = svc.Add(id, addr);
    if (st.ok()) {
      std::lock_guard lock(mu);
      added.push_back(id);
      continue;
    }
    if (st.error_code() == grpc::StatusCode::INTERNAL &&
        st.error_message().find("no free udp port in range") != std::string::npos) {
      fitted = i;
    } else if (problem != nullptr) {
      *problem = std::to_string(static_cast<int>(st.error_code())) + " " + st.error_message();
    }
    break;
  }
  stop.store(true);
  pinger.join();
  for (const auto& id : added) {
    auto st = svc.Remove(id);
    if (!st.ok() && problem != nullptr) *problem = "remove " + id + ": " + st.error_message();
  }
  if (!WaitUntil([&] { return svc.Descendants().empty(); }, 60s) && problem != nullptr) {
    *problem = "containers left after removal";
  }
  // A removed output's teardown (transcoder shutdown grace, kill command,
  // relay sockets) goes on after the call returns; its relay series vanish
  // last, once its ports are back. Waiting for that keeps one probe from
  // finding the previous probe's ports still taken.
  const int http_port = std::stoi(svc.env.at("HTTP_PORT"));
  if (!WaitUntil([&] { return !RelaySeriesOf(http_port, prefix); }, 60s) && problem != nullptr) {
    *problem = "relays left after removal";
  }
  return fitted;
}

}  // namespace reliability
