// relay-scale: the whole service relaying N outputs at one fixed total rate,
// beside N ceiling relays (udp-forwarder, one process and socket each) and the
// direct path, for N = 1, 10, 50, 200 by default (15000 datagrams/s in total:
// 1 x 15000, 10 x 1500, 50 x 300, 200 x 75).
//
// Outputs are added through the control API with the stand-in transcoder
// sending nothing; one generator plays every transcoder: datagram k goes to
// output k mod N, paced at the total rate, stamped with its send time; one
// receiver takes every sink (epoll) and keeps the kernel receive stamps. Per N
// the three peers run --reps times in random order. The service's threads
// are counted with N outputs present (the whole process: relay engine,
// control plane and every per-output task).
//
// At the N given by --nack-outputs (default 50), the service's runs also send
// single NACKs with RequestNack over the harness's one gRPC connection, each
// output at most once per --nack-interval-ms x N, far apart from the default
// throttle of 100 ms, and time call start -> re-sent datagram on the wire.
//
// Writes scale.csv, scale_threads.csv and scale_nack.csv into --out.

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "service_harness.h"

namespace {

using bench::Address;
using bench::MonotonicNs;
using bench::RealtimeNs;

// One side of N paths: where the generator sends, where the receiver listens.
struct Path {
  Address input;
  bench::UdpSocket* sink = nullptr;
};

struct Run {
  uint64_t sent = 0;
  uint64_t unique = 0;
  double seconds = 0;
  int64_t cpuNs = 0;
  bench::Histogram delays;
  bench::Histogram nacks;
  uint64_t nacksSent = 0, nacksFailed = 0, nacksAnswered = 0;
};

int64_t CpuOf(const std::vector<pid_t>& pids) {
  int64_t sum = 0;
  for (pid_t p : pids) {
    if (auto s = bench::ReadProcStats(p)) sum += s->cpuNs;
  }
  return sum;
}

struct NackPlan {
  bench::Service* service = nullptr;
  const std::vector<std::string>* outputIds = nullptr;
  int64_t intervalMs = 25;
};

Run RunPaths(const std::vector<Path>& paths, int64_t totalPps, double seconds, size_t packetBytes, uint32_t ssrc,
             const std::vector<pid_t>& cpuPids, const NackPlan* nack) {
  const size_t n = paths.size();
  for (const Path& p : paths) p.sink->Drain();
  const int gen = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int sndbuf = 8 << 20;
  ::setsockopt(gen, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::vector<sockaddr_in> to(n);
  for (size_t i = 0; i < n; ++i) {
    to[i] = {};
    to[i].sin_family = AF_INET;
    to[i].sin_port = htons(paths[i].input.port);
    ::inet_pton(AF_INET, paths[i].input.host.c_str(), &to[i].sin_addr);
  }

  Run r;
  std::vector<bench::SequenceTracker> trackers(n);
  std::vector<std::atomic<int>> lastSeq(n);
  for (auto& s : lastSeq) s.store(-1);
  std::mutex pendingMu;
  std::map<std::pair<size_t, uint16_t>, int64_t> pending;  // (path, seq) -> NACK call start, realtime
  std::atomic<bool> sending{true};
  int64_t lastArrival = MonotonicNs();

  // Receiver: every sink in one epoll set.
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < n; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, paths[i].sink->Fd(), &ev);
  }
  std::thread receiver([&] {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int k = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
      const int64_t now = MonotonicNs();
      if (k > 0) lastArrival = now;
      for (int e = 0; e < k; ++e) {
        const size_t i = events[static_cast<size_t>(e)].data.u64;
        paths[i].sink->Receive(0, [&](std::span<const uint8_t> bytes, int64_t rx) {
          auto info = bench::ReadPacket(bytes);
          if (!info || info->ssrc != ssrc) return;
          if (!trackers[i].Add(info->sequence)) {
            r.delays.Add(rx - info->sendNs);
            return;
          }
          std::lock_guard lock(pendingMu);
          auto it = pending.find({i, info->sequence});
          if (it == pending.end()) return;
          r.nacks.Add(rx - it->second);
          ++r.nacksAnswered;
          pending.erase(it);
        });
      }
      if (!sending.load() && now - lastArrival > 300'000'000) break;
    }
  });

  std::thread nacker;
  if (nack != nullptr) {
    nacker = std::thread([&] {
      size_t next = 0;
      while (sending.load()) {
        bench::SleepMs(nack->intervalMs);
        const size_t i = next++ % n;
        const int last = lastSeq[i].load();
        if (last < 10) continue;
        const auto seq = static_cast<uint16_t>(last - 5);
        {
          std::lock_guard lock(pendingMu);
          pending[{i, seq}] = RealtimeNs();
        }
        ++r.nacksSent;
        if (!nack->service->RequestNack((*nack->outputIds)[i], seq, 0).ok()) ++r.nacksFailed;
      }
    });
  }

  std::vector<uint8_t> buf(packetBytes);
  bench::WritePacket(buf, 96, {.ssrc = ssrc});
  const int64_t cpu0 = CpuOf(cpuPids);
  const bench::Pacer pacer(totalPps);
  const int64_t start = pacer.StartNs();
  const auto total = static_cast<uint64_t>(static_cast<double>(totalPps) * seconds);
  for (uint64_t k = 0; k < total; ++k) {
    const size_t i = k % n;
    const auto seq = static_cast<uint16_t>(k / n);
    pacer.Await(k, buf, seq);
    ::sendto(gen, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to[i]), sizeof to[i]);
    lastSeq[i].store(seq);
    ++r.sent;
  }
  r.seconds = static_cast<double>(MonotonicNs() - start) / 1e9;
  sending.store(false);
  if (nacker.joinable()) nacker.join();
  receiver.join();
  r.cpuNs = CpuOf(cpuPids) - cpu0;
  for (const auto& t : trackers) r.unique += t.Unique();
  ::close(ep);
  ::close(gen);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const bench::Flags flags(argc, argv);
  const std::string out = bench::OutputDir(flags);
  auto counts = flags.IntList("outputs", {1, 10, 50, 200});
  std::sort(counts.begin(), counts.end());
  const int64_t totalPps = flags.Int("total-pps", 15000);
  const double seconds = flags.Double("seconds", 4);
  const int64_t reps = flags.Int("reps", 3);
  const auto packetBytes = static_cast<size_t>(flags.Int("packet-bytes", 1200));
  const int64_t nackOutputs = flags.Int("nack-outputs", 50);
  const int64_t nackIntervalMs = flags.Int("nack-interval-ms", 25);
  const bench::Programs programs = bench::Programs::FromFlags(flags);
  const auto maxOutputs = static_cast<size_t>(counts.back());

  bench::ServiceOptions opts;
  opts.programs = programs;
  opts.ratePps = 0;
  // Two pairs per output (the transcoder's and the relay's), with room for
  // ports of the window that other programs on the machine happen to hold.
  opts.portRange = static_cast<int>(4 * maxOutputs + 200);
  bench::Service service(opts);

  std::vector<std::unique_ptr<bench::UdpSocket>> serviceSinks, ceilingSinks;
  std::vector<std::string> outputIds;
  std::vector<Path> servicePaths, ceilingPaths, directPaths;
  std::vector<std::unique_ptr<bench::Process>> forwarders;
  std::vector<pid_t> forwarderPids;
  bench::TempDir dir("bench-scale");

  std::ofstream scale(out + "/scale.csv");
  scale << "rep,peer,outputs,pps_per_output,offered_pps,delivered_pps,loss_pct,cpu_ns_per_datagram,p50_us,p99_us,"
           "p999_us,count\n";
  std::ofstream threads(out + "/scale_threads.csv");
  threads << "outputs,service_threads,service_rss_kb\n";
  std::ofstream nacks(out + "/scale_nack.csv");
  nacks << "rep,outputs,sent,failed,answered,p50_ms,p99_ms\n";

  std::mt19937 rng(7);
  uint32_t ssrc = 100;
  for (int64_t count : counts) {
    const auto n = static_cast<size_t>(count);
    while (servicePaths.size() < n) {
      const size_t i = servicePaths.size();
      serviceSinks.push_back(std::make_unique<bench::UdpSocket>());
      outputIds.push_back(fmt::format("scale-{}", i));
      servicePaths.push_back({service.AddRelayOutput("scale-event", outputIds.back(),
                                                     serviceSinks.back()->LocalAddress(), std::chrono::seconds(30)),
                              serviceSinks.back().get()});

      ceilingSinks.push_back(std::make_unique<bench::UdpSocket>());
      bench::Forwarder f = bench::StartForwarder(programs.forwarder, ceilingSinks.back()->LocalAddress(),
                                                 fmt::format("{}/forwarder-{}", dir.Path(), i));
      ceilingPaths.push_back({f.input, ceilingSinks.back().get()});
      forwarderPids.push_back(f.process->Pid());
      forwarders.push_back(std::move(f.process));
      directPaths.push_back({ceilingSinks.back()->LocalAddress(), ceilingSinks.back().get()});
    }
    bench::SleepMs(1000);  // let the new outputs' tasks settle before counting threads
    if (auto s = bench::ReadProcStats(service.Pid())) {
      threads << fmt::format("{},{},{}\n", n, s->threads, s->rssKb);
      threads.flush();
    }
    const std::vector<Path> svc(servicePaths.begin(), servicePaths.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<Path> ceil(ceilingPaths.begin(), ceilingPaths.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<Path> direct(directPaths.begin(), directPaths.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<pid_t> ceilPids(forwarderPids.begin(), forwarderPids.begin() + static_cast<std::ptrdiff_t>(n));
    NackPlan plan{&service, &outputIds, nackIntervalMs};
    for (int64_t rep = 0; rep < reps; ++rep) {
      std::vector<std::string> order = {"service", "ceiling", "direct"};
      std::shuffle(order.begin(), order.end(), rng);
      for (const std::string& peer : order) {
        Run r;
        if (peer == "service") {
          r = RunPaths(svc, totalPps, seconds, packetBytes, ++ssrc, {service.Pid()},
                       count == nackOutputs ? &plan : nullptr);
        } else if (peer == "ceiling") {
          r = RunPaths(ceil, totalPps, seconds, packetBytes, ++ssrc, ceilPids, nullptr);
        } else {
          r = RunPaths(direct, totalPps, seconds, packetBytes, ++ssrc, {}, nullptr);
        }
        const double loss = r.sent == 0 ? 0.0 : 100.0 * static_cast<double>(r.sent - std::min(r.sent, r.unique)) /
                                                     static_cast<double>(r.sent);
        const std::string line = fmt::format(
            "{},{},{},{},{:.0f},{:.0f},{:.4f},{:.0f},{:.1f},{:.1f},{:.1f},{}", rep, peer, n, totalPps / count,
            static_cast<double>(r.sent) / r.seconds, static_cast<double>(r.unique) / r.seconds, loss,
            r.unique == 0 ? 0.0 : static_cast<double>(r.cpuNs) / static_cast<double>(r.unique),
            r.delays.PercentileUs(50), r.delays.PercentileUs(99), r.delays.PercentileUs(99.9), r.delays.Count());
        scale << line << "\n";
        scale.flush();
        fmt::print("scale {}\n", line);
        if (r.nacksSent > 0) {
          const std::string nl = fmt::format("{},{},{},{},{},{:.3f},{:.3f}", rep, n, r.nacksSent, r.nacksFailed,
                                             r.nacksAnswered, r.nacks.PercentileUs(50) / 1e3,
                                             r.nacks.PercentileUs(99) / 1e3);
          nacks << nl << "\n";
          nacks.flush();
          fmt::print("nack {}\n", nl);
        }
        std::fflush(stdout);
      }
    }
  }
  for (const auto& id : outputIds) service.RemoveOutput("scale-event", id);
  const auto status = service.Stop();
  if (!status || *status != 0) bench::Die("the service did not stop cleanly");
  return 0;
}
