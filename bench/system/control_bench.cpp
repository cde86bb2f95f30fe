// control-bench: the control plane of the service, measured from outside
// through its gRPC API with the stand-in platform, the local container manager
// and stub-transcoder as the transcoder.
//
//  1. AddOutput -> first relayed datagram at the output's address (the
//     transcoder sends as soon as it runs), beside the same transcoder started
//     directly and through the container manager alone.
//  2. The duration of each control call on a live output.
//  3. RequestNack -> the re-sent datagram on the wire (kernel stamp of the
//     relay's send), for one packet and for a full 16-bit mask (17 packets).
//  4. The idle cost of live outputs (--idle-outputs, default 50): threads,
//     CPU, RSS and descriptors of the service from /proc, before, with the
//     outputs, and after removal, and the CPU of the service's threads by name.
//  5. Threads at 1000 outputs and while all of them are removed at once from
//     several callers, with a container manager whose containers are single
//     sleeping processes (the service's own cost, no transcoder's).
//  6. RemoveOutput's answer -> its two ports back in the allocator
//     (siptranslator_ports_in_use), one removal at a time.
//  7. SIGTERM with 200 outputs running -> the process's exit.
//
// Writes control.csv, nack_blocks.csv, idle.csv, idle_threads.csv,
// idle_fds.csv, idle_thread_cpu.csv, removal_threads.csv,
// removal_thread_names.csv, remove_ports.csv and sigterm.csv into --out.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bench_util.h"
#include "service_harness.h"

namespace {

using bench::MonotonicNs;
using bench::RealtimeNs;

struct Row {
  std::string metric;
  bench::Histogram h;
  int64_t failures = 0;
};

class Report {
 public:
  explicit Report(const std::string& path) : out_(path) {
    out_ << "metric,n,p50_us,p90_us,p99_us,max_us,mean_us,failures\n";
  }
  void Write(const Row& r) {
    const std::string line = fmt::format("{},{},{:.1f},{:.1f},{:.1f},{:.1f},{:.1f},{}", r.metric, r.h.Count(),
                                         r.h.PercentileUs(50), r.h.PercentileUs(90), r.h.PercentileUs(99),
                                         r.h.MaxUs(), r.h.MeanUs(), r.failures);
    out_ << line << "\n";
    out_.flush();
    fmt::print("control {}\n", line);
    std::fflush(stdout);
  }

 private:
  std::ofstream out_;
};

// Waits for the first datagram on `sink`; its kernel stamp (CLOCK_REALTIME), or 0.
int64_t FirstArrival(bench::UdpSocket& sink, int64_t timeoutMs) {
  const int64_t deadline = MonotonicNs() + timeoutMs * 1'000'000;
  int64_t first = 0;
  while (first == 0 && MonotonicNs() < deadline) {
    sink.Receive(20, [&](std::span<const uint8_t>, int64_t rx) {
      if (first == 0) first = rx;
    });
  }
  return first;
}

// Adds `stamp - start`, or counts a failure when nothing came (stamp 0).
void Record(Row& row, int64_t start, int64_t stamp) {
  if (stamp == 0) {
    ++row.failures;
  } else {
    row.h.Add(stamp - start);
  }
}

// Adds the call's duration when it ended with `expected`, else counts a failure.
void Count(Row& row, const grpc::Status& status, int64_t ns,
           grpc::StatusCode expected = grpc::StatusCode::OK) {
  if (status.error_code() == expected) {
    row.h.Add(ns);
  } else {
    ++row.failures;
  }
}

std::string Pipeline(uint16_t port) {
  return fmt::format(
      "videotestsrc ! x264enc name=encoder ! rtph264pay pt=96 ! "
      "application/x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)4242,encoding-name=(string)H264 ! "
      "udpsink name=udpsink host=127.0.0.1 port={}",
      port);
}

void FirstDatagram(const bench::Programs& programs, Report& report, int64_t n) {
  Row direct{"first_datagram_direct_spawn"}, manager{"first_datagram_container_manager"},
      service{"first_datagram_add_output"}, addRpc{"add_output_rpc"}, removeRpc{"remove_output_rpc"};
  bench::ServiceOptions opts;
  opts.programs = programs;
  bench::Service svc(opts);
  auto env = [&](uint16_t grpcPort, uint16_t sinkPort) {
    return std::map<std::string, std::string>{{"GRPC_PORT", std::to_string(grpcPort)},
                                              {"TRANSCODER_ARGS", Pipeline(sinkPort)},
                                              {"BENCH_RATE_PPS", "300"},
                                              {"PATH", "/usr/bin:/bin"}};
  };
  for (int64_t i = 0; i < n; ++i) {
    {
      bench::UdpSocket sink;
      const int64_t t0 = RealtimeNs();
      bench::Process p({programs.transcoder}, env(bench::FreeTcpPort(), sink.Port()));
      Record(direct, t0, FirstArrival(sink, 10'000));
      p.Signal(SIGTERM);
      p.Wait(std::chrono::seconds(5));
    }
    {
      bench::UdpSocket sink;
      const uint16_t port = bench::FreeTcpPort();
      std::vector<std::string> argv{programs.containerManager, "run", "-i", "--rm", "--name",
                                    fmt::format("bench-first-{}-{}", ::getpid(), i), "-p",
                                    fmt::format("{}:{}", port, port)};
      for (const auto& [k, v] : env(port, sink.Port())) {
        argv.push_back("-e");
        argv.push_back(k + "=" + v);
      }
      argv.push_back(programs.transcoder);
      const int64_t t0 = RealtimeNs();
      bench::Process p(argv, bench::CurrentEnvironment());
      Record(manager, t0, FirstArrival(sink, 10'000));
      p.Signal(SIGTERM);
      p.Wait(std::chrono::seconds(10));
    }
    {
      bench::UdpSocket sink;
      const std::string id = fmt::format("first-{}", i);
      int64_t rpc = 0;
      const int64_t t0 = RealtimeNs();
      const grpc::Status s = svc.AddOutput("bench-event", id, sink.LocalAddress(), &rpc);
      if (!s.ok()) {
        ++service.failures;
        fmt::print(stderr, "AddOutput: {}\n", s.error_message());
        continue;
      }
      addRpc.h.Add(rpc);
      Record(service, t0, FirstArrival(sink, 10'000));
      if (svc.RemoveOutput("bench-event", id, &rpc).ok()) {
        removeRpc.h.Add(rpc);
      } else {
        ++removeRpc.failures;
      }
    }
    bench::SleepMs(100);
  }
  for (const Row* r : {&direct, &manager, &service, &addRpc, &removeRpc}) report.Write(*r);
}

// A live output whose datagrams a thread receives; it records when a packet
// arrives again (a re-send) for the sequence numbers being waited for.
class LiveOutput {
 public:
  LiveOutput(bench::Service& svc, std::string id) : svc_(svc), id_(std::move(id)) {
    const grpc::Status s = svc_.AddOutput("bench-event", id_, sink_.LocalAddress());
    if (!s.ok()) bench::Die("AddOutput: " + s.error_message());
    thread_ = std::thread([this] { run(); });
    const int64_t deadline = MonotonicNs() + 20'000'000'000;
    while (received_.load() < 100) {
      if (MonotonicNs() > deadline) bench::Die("the live output relays nothing");
      bench::SleepMs(10);
    }
  }
  ~LiveOutput() {
    stop_.store(true);
    thread_.join();
    svc_.RemoveOutput("bench-event", id_);
  }
  const std::string& Id() const { return id_; }
  uint16_t Latest() const { return latest_.load(); }

  // Expects re-sends of `count` packets from `first` on (collected by Collect).
  void Arm(uint16_t first, int count) {
    std::lock_guard lock(mu_);
    waitFirst_ = first;
    waitCount_ = count;
    waitSeen_.assign(static_cast<size_t>(count), false);
    waitGot_ = 0;
    lastStamp_ = 0;
    armed_ = true;
  }
  // The kernel stamp of the last expected re-send, or 0 when they did not all
  // come within the timeout.
  int64_t Collect(int64_t timeoutMs) {
    const int64_t deadline = MonotonicNs() + timeoutMs * 1'000'000;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (waitGot_ == waitCount_) {
          armed_ = false;
          return lastStamp_;
        }
      }
      if (MonotonicNs() > deadline) {
        std::lock_guard lock(mu_);
        armed_ = false;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  void run() {
    while (!stop_.load()) {
      sink_.Receive(20, [&](std::span<const uint8_t> bytes, int64_t rx) {
        auto info = bench::ReadPacket(bytes);
        if (!info) return;
        const bool repeat = tracker_.Add(info->sequence);
        if (!repeat) {
          latest_.store(info->sequence);
          received_.fetch_add(1);
          return;
        }
        std::lock_guard lock(mu_);
        const auto offset = static_cast<uint16_t>(info->sequence - waitFirst_);
        if (armed_ && offset < waitCount_ && !waitSeen_[offset]) {
          waitSeen_[offset] = true;
          ++waitGot_;
          lastStamp_ = std::max(lastStamp_, rx);
        }
      });
    }
  }

  bench::Service& svc_;
  std::string id_;
  bench::UdpSocket sink_;
  bench::SequenceTracker tracker_;
  std::atomic<uint16_t> latest_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool armed_ = false;
  uint16_t waitFirst_ = 0;
  int waitCount_ = 0;
  std::vector<bool> waitSeen_;
  int waitGot_ = 0;
  int64_t lastStamp_ = 0;
  std::thread thread_;
};

void ControlCalls(const bench::Programs& programs, Report& report, int64_t n, int64_t nackN,
                  const std::string& blocksPath) {
  bench::ServiceOptions opts;
  opts.programs = programs;
  // Short throttles so that the samples can follow each other quickly; the
  // throttle decides only whether a request is served, not how fast.
  opts.env = {{"REGULATIVE_NACK_INTERVAL_MS", "5"}, {"REGULATIVE_PLI_INTERVAL_MS", "5"}};
  bench::Service svc(opts);
  LiveOutput out(svc, "calls");

  Row floor{"rpc_unimplemented_floor"}, live{"rpc_set_output_live"}, key{"rpc_request_key_frame"},
      bitrate{"rpc_set_bitrate"}, nackRpc{"rpc_request_nack"};
  for (int64_t i = 0; i < n; ++i) {
    int64_t ns = 0;
    grpc::Status s = svc.SetVideoOutputParams(&ns);
    Count(floor, s, ns, grpc::StatusCode::UNIMPLEMENTED);
    s = svc.SetOutputLive("bench-event", out.Id(), &ns);
    Count(live, s, ns);
    bench::SleepMs(10);
    s = svc.RequestKeyFrame("bench-event", out.Id(), &ns);
    Count(key, s, ns);
    s = svc.SetBitrate("bench-event", out.Id(), 500, &ns);
    Count(bitrate, s, ns);
    bench::SleepMs(10);
  }

  // Single NACKs in kBlocks blocks (a p99 per block shows how much of the tail
  // is the machine's load at that moment); after every fourth, one with a full mask.
  constexpr int64_t kBlocks = 5;
  Row nack{"nack_to_resent_datagram"}, nack17{"nack_mask_to_17th_resent_datagram"};
  std::vector<bench::Histogram> blocks(kBlocks);
  auto once = [&](bool burst, int64_t block) {
    // A packet about 100 ms old at 300 packets/s.
    const auto seq = static_cast<uint16_t>(out.Latest() - 30);
    out.Arm(seq, burst ? 17 : 1);
    int64_t ns = 0;
    const int64_t t0 = RealtimeNs();
    const grpc::Status s = svc.RequestNack(out.Id(), seq, burst ? 0xFFFF : 0, &ns);
    Row& row = burst ? nack17 : nack;
    if (!s.ok()) {
      ++row.failures;
      out.Collect(0);
      fmt::print(stderr, "RequestNack: {}\n", s.error_message());
    } else {
      if (!burst) nackRpc.h.Add(ns);
      const int64_t last = out.Collect(1000);
      if (last == 0) {
        ++row.failures;
      } else {
        row.h.Add(last - t0);
        if (!burst) blocks[static_cast<size_t>(block)].Add(last - t0);
      }
    }
    bench::SleepMs(15);
  };
  for (int64_t i = 0; i < nackN; ++i) {
    const int64_t block = std::min(kBlocks - 1, i * kBlocks / std::max<int64_t>(nackN, 1));
    once(false, block);
    if (i % 4 == 3) once(true, block);
  }
  std::ofstream blockOut(blocksPath);
  blockOut << "block,n,p50_us,p99_us,max_us\n";
  for (size_t b = 0; b < blocks.size(); ++b) {
    blockOut << fmt::format("{},{},{:.1f},{:.1f},{:.1f}\n", b, blocks[b].Count(), blocks[b].PercentileUs(50),
                            blocks[b].PercentileUs(99), blocks[b].MaxUs());
  }
  for (const Row* r : {&floor, &live, &key, &bitrate, &nackRpc, &nack, &nack17}) report.Write(*r);
}

struct ThreadGroup {
  int threads = 0;
  double cpuMsPerS = 0;  // over the window, from the threads' own run times
};

struct Window {
  double cpuPct = 0;
  double cpuMsPerS = 0;  // the same in ms of CPU per second
  int64_t threads = 0, rssKb = 0, fds = 0;
  int64_t children = 0, childrenRssKb = 0;
  double childrenCpuPct = 0;
  std::map<std::string, ThreadGroup> byName;  // the service's threads by name
};

// CPU over `seconds` and the other figures at its end, for the service and,
// separately, for its descendants (container managers and transcoders).
Window Measure(pid_t service, double seconds) {
  auto treeCpu = [&](int64_t& count, int64_t& rss) {
    int64_t cpu = 0;
    count = 0;
    rss = 0;
    for (pid_t p : bench::ProcessTree(service)) {
      if (p == service) continue;
      if (auto s = bench::ReadProcStats(p)) {
        cpu += s->cpuNs;
        rss += s->rssKb;
        ++count;
      }
    }
    return cpu;
  };
  int64_t n = 0, rss = 0;
  const auto s0 = bench::ReadProcStats(service);
  const auto threads0 = bench::ThreadRunTimes(service);
  const int64_t c0 = treeCpu(n, rss);
  const int64_t t0 = MonotonicNs();
  bench::SleepMs(static_cast<int64_t>(seconds * 1000));
  const auto s1 = bench::ReadProcStats(service);
  const auto threads1 = bench::ThreadRunTimes(service);
  Window w;
  const int64_t c1 = treeCpu(w.children, w.childrenRssKb);
  const double wall = static_cast<double>(MonotonicNs() - t0);
  if (!s0 || !s1) bench::Die("the service is gone");
  w.cpuPct = 100.0 * static_cast<double>(s1->cpuTicksNs - s0->cpuTicksNs) / wall;
  w.threads = s1->threads;
  w.rssKb = s1->rssKb;
  w.fds = s1->fds;
  w.childrenCpuPct = 100.0 * static_cast<double>(c1 - c0) / wall;
  w.cpuMsPerS = static_cast<double>(s1->cpuTicksNs - s0->cpuTicksNs) / wall * 1000.0;
  // By name from the run times of the threads alive at the end (a thread that
  // started within the window counts from zero); what threads that ended
  // within it ran shows only in the process's total, as the rest.
  double live = 0;
  for (const auto& [tid, now] : threads1) {
    const auto before = threads0.find(tid);
    const int64_t ran = now.second - (before != threads0.end() ? before->second.second : 0);
    ThreadGroup& g = w.byName[now.first];
    ++g.threads;
    g.cpuMsPerS += static_cast<double>(ran) / wall * 1000.0;
    live += static_cast<double>(ran) / wall * 1000.0;
  }
  if (w.cpuMsPerS > live) w.byName["(ended threads, clock-tick rest)"].cpuMsPerS = w.cpuMsPerS - live;
  return w;
}

// What each open descriptor of `pid` refers to ("socket:[123]" becomes
// "socket", "anon_inode:[eventpoll]" stays), counted.
std::map<std::string, int> FdKinds(pid_t pid) {
  std::map<std::string, int> kinds;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec) continue;
    if (target.starts_with("socket:[") || target.starts_with("pipe:[")) target.resize(target.find(":["));
    ++kinds[target];
  }
  return kinds;
}

void IdleCost(const bench::Programs& programs, const std::string& path, const std::string& threadsPath,
              const std::string& fdsPath, const std::string& threadCpuPath, int64_t outputs, double windowSeconds,
              const std::string& serviceEnv) {
  bench::ServiceOptions opts;
  opts.programs = programs;
  opts.ratePps = 0;  // idle outputs: no media
  opts.portRange = std::max<int>(opts.portRange, static_cast<int>(outputs) * 4 + 200);  // two per output, and quarantine
  // NAME=VALUE pairs separated by ";", to compare settings (GRPC_POLL_STRATEGY=epoll1 ...).
  for (size_t a = 0; a < serviceEnv.size();) {
    size_t b = serviceEnv.find(';', a);
    if (b == std::string::npos) b = serviceEnv.size();
    const std::string kv = serviceEnv.substr(a, b - a);
    if (const size_t eq = kv.find('='); eq != std::string::npos) opts.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    a = b + 1;
  }
  bench::Service svc(opts);
  std::ofstream out(path);
  out << "state,outputs,threads,rss_kb,fds,cpu_pct,children,children_rss_kb,children_cpu_pct,seconds,cpu_ms_per_s\n";
  auto write = [&](const std::string& state, int64_t n, const Window& w, double secs) {
    const std::string line =
        fmt::format("{},{},{},{},{},{:.2f},{},{},{:.2f},{:.1f},{:.3f}", state, n, w.threads, w.rssKb, w.fds, w.cpuPct,
                    w.children, w.childrenRssKb, w.childrenCpuPct, secs, w.cpuMsPerS);
    out << line << "\n";
    out.flush();
    fmt::print("idle {}\n", line);
    std::fflush(stdout);
  };
  bench::SleepMs(2000);
  const Window empty = Measure(svc.Pid(), windowSeconds);
  write("no_outputs", 0, empty, windowSeconds);
  const auto namesEmpty = bench::ThreadNames(svc.Pid());
  const auto fdsEmpty = FdKinds(svc.Pid());

  std::vector<std::string> ids;
  const int64_t addStart = MonotonicNs();
  for (int64_t i = 0; i < outputs; ++i) {
    ids.push_back(fmt::format("idle-{}", i));
    // Each output needs its own video address; nothing is sent to it.
    const bench::Address addr{"127.0.0.1", static_cast<uint16_t>(40000 + i)};
    const grpc::Status s = svc.AddOutput("bench-event", ids.back(), addr);
    if (!s.ok()) bench::Die("AddOutput: " + s.error_message());
  }
  const double addSeconds = static_cast<double>(MonotonicNs() - addStart) / 1e9;
  // The harness keeps every output alive with SetOutputLive every 5 s.
  bench::SleepMs(10000);
  const Window live = Measure(svc.Pid(), windowSeconds);
  write(fmt::format("{}_live_outputs", outputs), outputs, live, addSeconds);
  const auto namesLive = bench::ThreadNames(svc.Pid());
  fmt::print("idle cost: {:.4f} ms of CPU per output per second ({} outputs: {:.3f} ms/s, none: {:.3f} ms/s)\n",
             (live.cpuMsPerS - empty.cpuMsPerS) / static_cast<double>(std::max<int64_t>(outputs, 1)), outputs,
             live.cpuMsPerS, empty.cpuMsPerS);
  {
    std::map<std::string, std::array<ThreadGroup, 2>> groups;
    for (const auto& [n, g] : empty.byName) groups[n][0] = g;
    for (const auto& [n, g] : live.byName) groups[n][1] = g;
    std::ofstream cpuOut(threadCpuPath);
    cpuOut << "thread_name,no_outputs_threads,no_outputs_ms_per_s,live_threads,live_ms_per_s\n";
    for (const auto& [n, g] : groups) {
      const std::string line = fmt::format("{},{},{:.3f},{},{:.3f}", n, g[0].threads, g[0].cpuMsPerS, g[1].threads,
                                           g[1].cpuMsPerS);
      cpuOut << line << "\n";
      fmt::print("idle thread cpu {}\n", line);
    }
    std::fflush(stdout);
  }

  const int64_t removeStart = MonotonicNs();
  for (const auto& id : ids) svc.RemoveOutput("bench-event", id);
  // Teardown runs in the background: done when every container is gone and
  // the thread count is back to where it was without outputs, or has not
  // changed for 5 s (threads a thread pool keeps are not outputs' threads).
  const int64_t deadline = MonotonicNs() + 60'000'000'000;
  int64_t lastThreads = -1, stableSince = MonotonicNs();
  while (MonotonicNs() < deadline) {
    const auto s = bench::ReadProcStats(svc.Pid());
    if (!s) bench::Die("the service is gone");
    const int64_t now = MonotonicNs();
    if (s->threads != lastThreads) {
      lastThreads = s->threads;
      stableSince = now;
    }
    if (bench::ProcessTree(svc.Pid()).size() == 1 &&
        (s->threads <= empty.threads || now - stableSince > 5'000'000'000)) {
      break;
    }
    bench::SleepMs(50);
  }
  const double removeSeconds = static_cast<double>(MonotonicNs() - removeStart) / 1e9;
  bench::SleepMs(1000);
  write("after_removal", 0, Measure(svc.Pid(), windowSeconds / 2), removeSeconds);

  // Descriptors left after removal, by what they refer to.
  const auto fdsAfter = FdKinds(svc.Pid());
  std::map<std::string, std::array<int, 2>> fdDiff;
  for (const auto& [k, c] : fdsEmpty) fdDiff[k][0] = c;
  for (const auto& [k, c] : fdsAfter) fdDiff[k][1] = c;
  std::ofstream fdOut(fdsPath);
  fdOut << "kind,no_outputs,after_removal\n";
  for (const auto& [k, c] : fdDiff) {
    if (c[0] == c[1]) continue;
    fdOut << fmt::format("{},{},{}\n", k, c[0], c[1]);
    fmt::print("idle descriptors {}: {} before outputs, {} after removal\n", k, c[0], c[1]);
  }

  // Which threads there are in each state, by name.
  const auto namesAfter = bench::ThreadNames(svc.Pid());
  std::map<std::string, std::array<int, 3>> byName;
  for (const auto& [n, c] : namesEmpty) byName[n][0] = c;
  for (const auto& [n, c] : namesLive) byName[n][1] = c;
  for (const auto& [n, c] : namesAfter) byName[n][2] = c;
  std::ofstream names(threadsPath);
  names << "thread_name,no_outputs,live_outputs,after_removal\n";
  for (const auto& [n, c] : byName) names << fmt::format("{},{},{},{}\n", n, c[0], c[1], c[2]);
}

// ---- Removal and shutdown

// A container manager of one sleeping process per container: "run" sleeps
// until it is killed, "kill" succeeds. Nothing answers the control port, so a
// stop goes from the refused Shutdown call straight to the kill: what is
// measured is the service's own work, not a transcoder's.
std::string WriteSleeperManager(const std::string& dir) {
  const std::string path = dir + "/sleeper-manager";
  std::ofstream(path) << "#!/bin/sh\ncase \"$1\" in run) exec sleep 100000 ;; *) exit 0 ;; esac\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Room for `outputs` outputs with the sleeping manager; pings far apart, so
// that no output expires and none needs SetOutputLive.
bench::ServiceOptions SleeperOptions(const bench::Programs& programs, const std::string& manager, int64_t outputs) {
  bench::ServiceOptions opts;
  opts.programs = programs;
  opts.ratePps = 0;
  opts.keepAlive = false;
  opts.portRange = static_cast<int>(4 * outputs + 16);
  opts.env = {{"CONTAINER_MANAGER", manager},
              {"PING_TIME_SEC", "100000"},
              {"SIP_TRANSLATOR_MAX_PING_TIME_SEC", "100000"}};
  return opts;
}

// Distinct video addresses on loopback that nothing is ever sent to.
bench::Address QuietAddress(int64_t i) { return {fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250), 9}; }

// Runs call(0 .. n-1) from `callers` threads (caller c takes c, c + callers,
// ...); returns how many failed and keeps the first failure's text.
int64_t InParallel(int64_t n, int64_t callers, const std::function<grpc::Status(int64_t)>& call,
                   std::string* firstError) {
  std::atomic<int64_t> failed{0};
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int64_t c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (int64_t i = c; i < n; i += callers) {
        const grpc::Status s = call(i);
        if (s.ok()) continue;
        failed.fetch_add(1);
        std::lock_guard lock(mu);
        if (firstError->empty()) *firstError = fmt::format("{} {}", static_cast<int>(s.error_code()), s.error_message());
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed.load();
}

std::optional<double> PortsInUse(bench::Service& svc) {
  const auto text = svc.Metrics();
  if (!text) return std::nullopt;
  return bench::MetricValue(*text, "siptranslator_ports_in_use");
}

// Waits until the service has no container left, then until every port is
// back in the allocator; false after the timeout. /proc is read first and
// /metrics only at the end, so that the wait adds no HTTP work to the
// teardown it watches.
bool WaitTornDown(bench::Service& svc, int64_t timeoutMs) {
  const int64_t deadline = MonotonicNs() + timeoutMs * 1'000'000;
  while (!bench::Descendants(svc.Pid()).empty()) {
    if (MonotonicNs() > deadline) return false;
    bench::SleepMs(50);
  }
  while (PortsInUse(svc) != 0.0) {
    if (MonotonicNs() > deadline) return false;
    bench::SleepMs(20);
  }
  return true;
}

// The highest thread count of a process between construction and Stop, read
// every 2 ms, with the threads by name at that moment.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid) : pid_(pid), peak_(bench::ThreadCount(pid)), names_(bench::ThreadNames(pid)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (const int64_t n = bench::ThreadCount(pid_); n > peak_) {
          peak_ = n;
          names_ = bench::ThreadNames(pid_);
        }
        bench::SleepMs(2);
      }
    });
  }
  ~ThreadPeak() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Valid after Stop.
  int64_t Peak() const { return peak_; }
  const std::map<std::string, int>& Names() const { return names_; }

 private:
  const pid_t pid_;
  int64_t peak_;
  std::map<std::string, int> names_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void MassRemoval(const bench::Programs& programs, const std::string& manager, const std::string& path,
                 const std::string& namesPath, int64_t outputs, int64_t callers, int64_t reps) {
  std::ofstream out(path);
  out << "rep,outputs,callers,idle_threads,running_threads,add_peak_threads,remove_peak_threads,after_threads,"
         "add_seconds,remove_calls_seconds,teardown_seconds,add_failures,remove_failures,containers\n";
  std::ofstream names(namesPath);
  names << "rep,thread_name,idle,running,remove_peak,after\n";
  for (int64_t rep = 0; rep < reps; ++rep) {
    bench::Service svc(SleeperOptions(programs, manager, outputs));
    const pid_t pid = svc.Pid();
    // The pools of the first calls and of a first removal are there before counting.
    std::string error;
    if (auto s = svc.AddOutput("bench-event", "warm", QuietAddress(outputs)); !s.ok()) {
      bench::Die("AddOutput: " + s.error_message());
    }
    if (auto s = svc.RemoveOutput("bench-event", "warm"); !s.ok()) bench::Die("RemoveOutput: " + s.error_message());
    if (!WaitTornDown(svc, 60'000)) bench::Die("the warm-up output was not torn down");
    bench::SleepMs(1000);
    const int64_t idle = bench::ThreadCount(pid);
    const auto idleNames = bench::ThreadNames(pid);

    ThreadPeak addPeak(pid);
    int64_t t0 = MonotonicNs();
    const int64_t addFailures = InParallel(
        outputs, callers,
        [&](int64_t i) { return svc.AddOutput("bench-event", fmt::format("m{}", i), QuietAddress(i)); }, &error);
    const double addSeconds = static_cast<double>(MonotonicNs() - t0) / 1e9;
    addPeak.Stop();
    if (addFailures > 0) fmt::print(stderr, "removal: {} AddOutput failed, first: {}\n", addFailures, error);
    bench::SleepMs(1000);
    const int64_t running = bench::ThreadCount(pid);
    const auto runningNames = bench::ThreadNames(pid);
    const auto containers = static_cast<int64_t>(bench::Descendants(pid).size());

    ThreadPeak removePeak(pid);
    t0 = MonotonicNs();
    error.clear();
    const int64_t removeFailures = InParallel(
        outputs, callers, [&](int64_t i) { return svc.RemoveOutput("bench-event", fmt::format("m{}", i)); }, &error);
    const double callSeconds = static_cast<double>(MonotonicNs() - t0) / 1e9;
    if (removeFailures > 0) fmt::print(stderr, "removal: {} RemoveOutput failed, first: {}\n", removeFailures, error);
    const bool gone = WaitTornDown(svc, 240'000);
    const double teardownSeconds = static_cast<double>(MonotonicNs() - t0) / 1e9;
    removePeak.Stop();
    if (!gone) fmt::print(stderr, "removal: containers or ports left 240 s after the removals\n");
    bench::SleepMs(1000);
    const int64_t after = bench::ThreadCount(pid);
    const auto afterNames = bench::ThreadNames(pid);

    const std::string line =
        fmt::format("{},{},{},{},{},{},{},{},{:.2f},{:.2f},{:.2f},{},{},{}", rep, outputs, callers, idle, running,
                    addPeak.Peak(), removePeak.Peak(), after, addSeconds, callSeconds,
                    gone ? teardownSeconds : -1.0, addFailures, removeFailures, containers);
    out << line << "\n";
    out.flush();
    fmt::print("removal {}\n", line);
    std::fflush(stdout);
    std::map<std::string, std::array<int, 4>> byName;
    for (const auto& [n, c] : idleNames) byName[n][0] = c;
    for (const auto& [n, c] : runningNames) byName[n][1] = c;
    for (const auto& [n, c] : removePeak.Names()) byName[n][2] = c;
    for (const auto& [n, c] : afterNames) byName[n][3] = c;
    for (const auto& [n, c] : byName) names << fmt::format("{},{},{},{},{},{}\n", rep, n, c[0], c[1], c[2], c[3]);
    names.flush();
  }
}

// One removal at a time: an output is added into an otherwise empty service
// and removed again, and from RemoveOutput's answer on /metrics is read over
// one kept-alive connection until siptranslator_ports_in_use shows its two
// ports back. Beside it, the output's video port is probed with a UDP bind:
// it becomes bindable when the relay has closed its socket, which comes just
// before the ports are given back.
void PortsFree(const bench::Programs& programs, const std::string& manager, const std::string& path, int64_t n,
               int64_t reps) {
  std::ofstream out(path);
  out << "rep,sample,remove_call_ms,ports_free_ms,resolution_ms,video_bindable_ms\n";
  auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
  for (int64_t rep = 0; rep < reps; ++rep) {
    bench::Service svc(SleeperOptions(programs, manager, 2));
    // Outputs added one at a time into an empty service take the first two
    // candidates: the control port, then the video port.
    const auto videoPort = static_cast<uint16_t>(svc.MinPort() + 2);
    int64_t failures = 0;
    bench::Histogram h;
    for (int64_t i = -1; i < n; ++i) {  // sample -1 warms up and is not kept
      const std::string id = fmt::format("p{}", i + 1);
      if (auto s = svc.AddOutput("bench-event", id, QuietAddress(i + 1)); !s.ok()) {
        bench::Die("AddOutput: " + s.error_message());
      }
      const int64_t settle = MonotonicNs() + 30'000'000'000;
      while (PortsInUse(svc) != 2.0) {
        if (MonotonicNs() > settle) bench::Die("the added output's ports are not counted");
        bench::SleepMs(1);
      }
      // The relay holds the video port; if it does not, the probe proves nothing.
      const bool probeVideo = !bench::UdpBindable(videoPort);
      bench::SleepMs(20);

      // The probe runs on a thread of its own from just before the call, so
      // that the scrapes do not set its resolution (about 50 µs).
      std::atomic<int64_t> bindAt{0};
      std::atomic<bool> probing{probeVideo};
      std::thread prober([&] {
        const int64_t until = MonotonicNs() + 30'000'000'000;
        while (probing.load() && MonotonicNs() < until) {
          if (bench::UdpBindable(videoPort)) {
            bindAt.store(MonotonicNs());
            return;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
      int64_t callNs = 0;
      const grpc::Status s = svc.RemoveOutput("bench-event", id, &callNs);
      const int64_t answered = MonotonicNs();
      if (!s.ok()) {
        probing.store(false);
        prober.join();
        bench::Die("RemoveOutput: " + s.error_message());
      }
      // The release lies between the start of the last scrape that still
      // counted the ports and the end of the first that did not.
      int64_t freeAt = 0, lastBusyScrape = answered;
      const int64_t deadline = answered + 30'000'000'000;
      while (freeAt == 0 && MonotonicNs() < deadline) {
        const int64_t sent = MonotonicNs();
        if (PortsInUse(svc) == 0.0) {
          freeAt = MonotonicNs();
        } else {
          lastBusyScrape = sent;
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
      for (const int64_t grace = MonotonicNs() + 1'000'000'000; probeVideo && bindAt.load() == 0 && MonotonicNs() < grace;) {
        bench::SleepMs(1);
      }
      probing.store(false);
      prober.join();
      if (i < 0) continue;
      if (freeAt == 0) {
        ++failures;
        continue;
      }
      h.Add(freeAt - answered);
      const int64_t bound = bindAt.load();
      out << fmt::format("{},{},{:.3f},{:.3f},{:.3f},{}\n", rep, i, ms(callNs), ms(freeAt - answered),
                         ms(freeAt - lastBusyScrape), bound == 0 ? std::string("NA") : fmt::format("{:.3f}", ms(bound - answered)));
    }
    out.flush();
    fmt::print("ports rep {}: n {} p50 {:.2f} ms p99 {:.2f} ms max {:.2f} ms, {} never freed\n", rep, h.Count(),
               h.PercentileUs(50) / 1e3, h.PercentileUs(99) / 1e3, h.MaxUs() / 1e3, failures);
    std::fflush(stdout);
  }
}

// Tasks of one output with the stand-in transcoder through the local container
// manager (the transcoder's threads and the manager), with room to spare.
constexpr int64_t kStubTasksPerOutput = 25;
constexpr int64_t kStubKbPerOutput = 20 * 1024;

void SigtermExit(const bench::Programs& programs, const std::string& sleeper, const std::string& path,
                 int64_t outputs, int64_t reps, const std::string& choice) {
  const bench::TaskRoom room = bench::FreeTasks();
  const int64_t memKb = bench::AvailableMemoryKb();
  // Twice the estimate: other work on the machine takes tasks and memory too.
  const bool fits = room.room >= 2 * outputs * kStubTasksPerOutput && memKb >= 2 * outputs * kStubKbPerOutput;
  const bool stub = choice == "stub" || (choice == "auto" && fits);
  fmt::print("sigterm: room for {} more tasks (least: {}), {} MiB available; {} outputs need about {} tasks and {} "
             "MiB with the stand-in transcoder: using the {}\n",
             room.room, room.limit, memKb / 1024, outputs, outputs * kStubTasksPerOutput,
             outputs * kStubKbPerOutput / 1024, stub ? "stand-in transcoder" : "sleeping manager");
  std::fflush(stdout);
  std::ofstream out(path);
  out << "rep,outputs,manager,tasks_per_output,add_seconds,ready_seconds,exit_seconds,exit_status,left_after_exit,"
         "task_room,task_limit,mem_available_mib\n";
  for (int64_t rep = 0; rep < reps; ++rep) {
    bench::ServiceOptions opts;
    if (stub) {
      opts.programs = programs;
      opts.ratePps = 0;  // running, sending nothing
      opts.portRange = static_cast<int>(4 * outputs + 16);
    } else {
      opts = SleeperOptions(programs, sleeper, outputs);
    }
    bench::Service svc(opts);
    std::string error;
    const int64_t t0 = MonotonicNs();
    const int64_t failures = InParallel(
        outputs, 8, [&](int64_t i) { return svc.AddOutput("bench-event", fmt::format("s{}", i), QuietAddress(i)); },
        &error);
    if (failures > 0) bench::Die(fmt::format("sigterm: {} AddOutput failed, first: {}", failures, error));
    const double addSeconds = static_cast<double>(MonotonicNs() - t0) / 1e9;
    // Running: every transcoder has reported (or every sleeper is there).
    const int64_t deadline = MonotonicNs() + 180'000'000'000;
    std::map<pid_t, unsigned long long> tree;
    for (;;) {
      tree = bench::Descendants(svc.Pid());
      const auto ready = stub ? static_cast<int64_t>(svc.ReportFiles().size()) : static_cast<int64_t>(tree.size());
      if (ready >= outputs) break;
      if (MonotonicNs() > deadline) {
        svc.KeepLogs();
        bench::Die(fmt::format("sigterm: {} of {} outputs running after 180 s", ready, outputs));
      }
      bench::SleepMs(100);
    }
    if (stub) tree = bench::Descendants(svc.Pid());
    const double readySeconds = static_cast<double>(MonotonicNs() - t0) / 1e9;
    int64_t tasks = 0;
    for (const auto& [p, start] : tree) tasks += std::max<int64_t>(bench::ThreadCount(p), 0);

    int64_t exitNs = 0;
    const auto status = svc.Stop(std::chrono::seconds(120), &exitNs);
    int64_t left = 0;
    for (const auto& [p, start] : tree) {
      if (!bench::StillAlive(p, start)) continue;
      ++left;
      ::kill(p, SIGKILL);
    }
    const std::string line = fmt::format(
        "{},{},{},{:.1f},{:.2f},{:.2f},{:.3f},{},{},{},\"{}\",{}", rep, outputs, stub ? "stub" : "sleeper",
        static_cast<double>(tasks) / static_cast<double>(outputs), addSeconds, readySeconds,
        static_cast<double>(exitNs) / 1e9, status ? std::to_string(*status) : "killed", left, room.room, room.limit,
        memKb / 1024);
    out << line << "\n";
    out.flush();
    fmt::print("sigterm {}\n", line);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const bench::Flags flags(argc, argv);
  const std::string out = bench::OutputDir(flags);
  const bench::Programs programs = bench::Programs::FromFlags(flags);
  const std::string parts = "," + flags.Get("parts", "first,calls,idle,removal,ports,sigterm") + ",";
  const bool first = parts.find(",first,") != std::string::npos;
  const bool calls = parts.find(",calls,") != std::string::npos;
  // control.csv belongs to these two parts: a run of the others leaves it alone.
  if (first || calls) {
    Report report(out + "/control.csv");
    if (first) FirstDatagram(programs, report, flags.Int("first-n", 20));
    if (calls) {
      ControlCalls(programs, report, flags.Int("calls-n", 200), flags.Int("nack-n", 500), out + "/nack_blocks.csv");
    }
  }
  if (parts.find(",idle,") != std::string::npos) {
    IdleCost(programs, out + "/idle.csv", out + "/idle_threads.csv", out + "/idle_fds.csv",
             out + "/idle_thread_cpu.csv", flags.Int("idle-outputs", 50), flags.Double("idle-seconds", 20),
             flags.Get("idle-env", ""));
  }
  const bool removal = parts.find(",removal,") != std::string::npos;
  const bool ports = parts.find(",ports,") != std::string::npos;
  const bool sigterm = parts.find(",sigterm,") != std::string::npos;
  if (removal || ports || sigterm) {
    bench::TempDir dir("siptranslator-bench-sleeper");
    const std::string sleeper = WriteSleeperManager(dir.Path());
    if (removal) {
      MassRemoval(programs, sleeper, out + "/removal_threads.csv", out + "/removal_thread_names.csv",
                  flags.Int("removal-outputs", 1000), flags.Int("removal-callers", 8), flags.Int("removal-reps", 3));
    }
    if (ports) PortsFree(programs, sleeper, out + "/remove_ports.csv", flags.Int("ports-n", 100), flags.Int("ports-reps", 3));
    if (sigterm) {
      SigtermExit(programs, sleeper, out + "/sigterm.csv", flags.Int("sigterm-outputs", 200),
                  flags.Int("sigterm-reps", 3), flags.Get("sigterm-manager", "auto"));
    }
  }
  return 0;
}
