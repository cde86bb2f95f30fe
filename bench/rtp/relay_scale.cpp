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
// Fleet shape (--shapes N1xP1,N2xP2,...): each shape is N outputs at P
// datagrams/s each; a third peer, the loop ceiling, serves the N sockets from as
// many udp-forwarder processes (one epoll set each) as the service has relay
// loops. NACKs run at every shape, and per N the service's idle CPU (no media,
// over --idle-seconds, against its CPU with no outputs), its RSS once every
// buffer holds --fill-packets packets, and its threads are recorded. An N the
// host has no room for (tasks: about --tasks-per-output per output) is skipped
// and said so.
//
// Writes NAME.csv, NAME_threads.csv and NAME_nack.csv (NAME is --name,
// default scale), with --shapes also NAME_fleet.csv, into --out.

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
             const std::vector<pid_t>& cpuPids, const NackPlan* nack, bool batchedSends = false) {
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
  if (!batchedSends) {
    for (uint64_t k = 0; k < total; ++k) {
      const size_t i = k % n;
      const auto seq = static_cast<uint16_t>(k / n);
      pacer.Await(k, buf, seq);
      ::sendto(gen, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to[i]), sizeof to[i]);
      lastSeq[i].store(seq);
      ++r.sent;
    }
  } else {
    // Tens of thousands of datagrams a second to as many destinations: the
    // ones due are sent together (each to its output, stamped as it goes), so
    // that the generator keeps the pace on a busy machine.
    constexpr size_t kBatch = 64;
    std::vector<std::vector<uint8_t>> bufs(kBatch, buf);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    for (uint64_t k = 0; k < total;) {
      const int64_t slotNs = start + static_cast<int64_t>(k * 1'000'000'000 / static_cast<uint64_t>(totalPps));
      const int64_t now = MonotonicNs();
      if (now < slotNs) {
        const timespec ts{static_cast<time_t>(slotNs / 1'000'000'000), static_cast<long>(slotNs % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        continue;
      }
      const auto due = std::min<uint64_t>(
          total, static_cast<uint64_t>(now - start) * static_cast<uint64_t>(totalPps) / 1'000'000'000 + 1);
      const size_t m = std::min<uint64_t>(kBatch, due - k);
      const int64_t stamp = bench::RealtimeNs();
      for (size_t j = 0; j < m; ++j) {
        const uint64_t kk = k + j;
        const size_t i = kk % n;
        bench::Renumber(bufs[j], static_cast<uint16_t>(kk / n),
                        static_cast<uint32_t>(static_cast<int64_t>(kk * 90000 / static_cast<uint64_t>(totalPps))));
        bench::StampPacket(bufs[j], stamp);
        iov[j] = {bufs[j].data(), bufs[j].size()};
        msgs[j] = {};
        msgs[j].msg_hdr.msg_iov = &iov[j];
        msgs[j].msg_hdr.msg_iovlen = 1;
        msgs[j].msg_hdr.msg_name = &to[i];
        msgs[j].msg_hdr.msg_namelen = sizeof to[i];
      }
      size_t done = 0;
      while (done < m) {
        const int sent = ::sendmmsg(gen, msgs.data() + done, static_cast<unsigned>(m - done), 0);
        done += sent > 0 ? static_cast<size_t>(sent) : 1;
      }
      for (size_t j = 0; j < m; ++j) lastSeq[(k + j) % n].store(static_cast<int>((k + j) / n % 65536));
      r.sent += m;
      k += m;
    }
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

// Threads of `pid` named relay-N: the service's relay loops.
size_t RelayLoops(pid_t pid) {
  size_t n = 0;
  for (const auto& [name, count] : bench::ThreadNames(pid)) {
    if (name.rfind("relay-", 0) == 0) n += static_cast<size_t>(count);
  }
  return n;
}

// Tasks the host can still start: the least of pid_max and threads-max, minus
// the tasks running now.
int64_t TaskRoom() {
  auto readInt = [](const char* path) {
    std::ifstream f(path);
    int64_t v = 0;
    f >> v;
    return v;
  };
  const int64_t limit = std::min(readInt("/proc/sys/kernel/pid_max"), readInt("/proc/sys/kernel/threads-max"));
  std::ifstream loadavg("/proc/loadavg");
  std::string a, b, c, running;
  loadavg >> a >> b >> c >> running;  // "R/T"
  const size_t slash = running.find('/');
  const int64_t tasks = slash == std::string::npos ? 0 : std::stoll(running.substr(slash + 1));
  return limit - tasks;
}

struct Shape {
  size_t outputs;
  int64_t pps;
};

std::vector<Shape> ParseShapes(const std::string& text) {
  std::vector<Shape> shapes;
  for (size_t at = 0; at < text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string one = text.substr(at, comma - at);
    const size_t x = one.find('x');
    if (x == std::string::npos) bench::Die("--shapes: NxPPS, comma-separated");
    shapes.push_back({static_cast<size_t>(std::stoll(one.substr(0, x))), std::stoll(one.substr(x + 1))});
    at = comma + 1;
  }
  std::stable_sort(shapes.begin(), shapes.end(), [](const Shape& a, const Shape& b) { return a.outputs < b.outputs; });
  return shapes;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const bench::Flags flags(argc, argv);
  const std::string out = bench::OutputDir(flags);
  const std::string name = flags.Get("name", "scale");
  const bool fleet = flags.Has("shapes");
  std::vector<Shape> shapes;
  if (fleet) {
    shapes = ParseShapes(flags.Get("shapes", ""));
  } else {
    auto counts = flags.IntList("outputs", {1, 10, 50, 200});
    std::sort(counts.begin(), counts.end());
    for (int64_t c : counts) shapes.push_back({static_cast<size_t>(c), 0});
  }
  const int64_t totalPps = flags.Int("total-pps", 15000);
  const double seconds = flags.Double("seconds", 4);
  const int64_t reps = flags.Int("reps", 3);
  const auto packetBytes = static_cast<size_t>(flags.Int("packet-bytes", 1200));
  const int64_t nackOutputs = flags.Int("nack-outputs", 50);
  const int64_t nackIntervalMs = flags.Int("nack-interval-ms", 25);
  const double idleSeconds = flags.Double("idle-seconds", 10);
  const int64_t fillPackets = flags.Int("fill-packets", 2000);
  const int64_t tasksPerOutput = flags.Int("tasks-per-output", 23);
  const bench::Programs programs = bench::Programs::FromFlags(flags);
  size_t maxOutputs = shapes.back().outputs;
  if (fleet) {
    // Ports for the largest N the host has room for now; a larger N is
    // skipped below anyway, and a port block for it may not be free.
    const int64_t room = TaskRoom();
    size_t fits = 0;
    for (const Shape& sh : shapes) {
      if (static_cast<int64_t>(sh.outputs) * (tasksPerOutput + 1) + 1000 <= room) fits = std::max(fits, sh.outputs);
    }
    maxOutputs = std::max<size_t>(fits, 1);
  }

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

  std::ofstream scale(out + "/" + name + ".csv");
  scale << "rep,peer,outputs,pps_per_output,offered_pps,delivered_pps,loss_pct,cpu_ns_per_datagram,p50_us,p99_us,"
           "p999_us,count\n";
  std::ofstream threads(out + "/" + name + "_threads.csv");
  threads << "outputs,service_threads,service_rss_kb\n";
  std::ofstream nacks(out + "/" + name + "_nack.csv");
  nacks << "rep,outputs,pps_per_output,sent,failed,answered,p50_ms,p99_ms\n";
  std::ofstream fleetCsv;
  if (fleet) {
    fleetCsv.open(out + "/" + name + "_fleet.csv");
    fleetCsv << "outputs,status,relay_loops,service_threads,idle_cpu_ms_per_s,base_cpu_ms_per_s,"
                "idle_ms_per_output_s,rss_kb_base,rss_kb_filled,rss_kb_per_output,fill_packets,task_room,load1\n";
  }
  auto load1 = [] {
    std::ifstream f("/proc/loadavg");
    std::string v;
    f >> v;
    return v;
  };
  // The service with no outputs: the base of the idle and memory figures.
  double baseCpuMsPerS = 0;
  int64_t baseRssKb = 0;
  if (fleet) {
    bench::SleepMs(2000);
    const auto a = bench::ReadProcStats(service.Pid());
    bench::SleepMs(static_cast<int64_t>(idleSeconds * 1000));
    const auto b = bench::ReadProcStats(service.Pid());
    if (a && b) {
      baseCpuMsPerS = static_cast<double>(b->cpuNs - a->cpuNs) / 1e6 / idleSeconds;
      baseRssKb = b->rssKb;
    }
  }

  std::mt19937 rng(7);
  uint32_t ssrc = 100;
  size_t measuredOutputs = 0;
  for (const Shape& shape : shapes) {
    const size_t n = shape.outputs;
    const auto count = static_cast<int64_t>(n);
    const int64_t shapeTotalPps = fleet ? shape.pps * count : totalPps;
    if (fleet && n > servicePaths.size()) {
      const int64_t room = TaskRoom();
      const auto needed = static_cast<int64_t>(n - servicePaths.size()) * (tasksPerOutput + 1);
      if (needed + 1000 > room) {
        fleetCsv << fmt::format("{},skipped: {} more outputs need about {} tasks and the host has room for {},,,,,,,,,,{},{}\n",
                                n, n - servicePaths.size(), needed, room, room, load1());
        fleetCsv.flush();
        fmt::print("fleet {} skipped: room for {} tasks, about {} needed\n", n, room, needed);
        continue;
      }
    }
    const bool newN = n > measuredOutputs;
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
    if (newN) {
      if (auto st = bench::ReadProcStats(service.Pid())) {
        threads << fmt::format("{},{},{}\n", n, st->threads, st->rssKb);
        threads.flush();
      }
    }
    // The loop ceiling: the N sockets over as many processes as the service has loops.
    std::vector<std::unique_ptr<bench::Process>> loopCeiling;
    std::vector<pid_t> loopCeilingPids;
    std::vector<Path> loopPaths;
    const size_t loops = std::max<size_t>(1, RelayLoops(service.Pid()));
    if (fleet) {
      loopPaths.resize(n);
      for (size_t l = 0; l < loops && l < n; ++l) {
        std::string list;
        std::vector<size_t> mine;
        for (size_t i = l; i < n; i += loops) {
          list += (list.empty() ? "" : ",") + ceilingSinks[i]->LocalAddress().Text();
          mine.push_back(i);
        }
        const std::string outFile = fmt::format("{}/loop-ceiling-{}x{}-{}", dir.Path(), n, shape.pps, l);
        auto proc = std::make_unique<bench::Process>(
            std::vector<std::string>{programs.forwarder, "--to-list", list}, bench::CurrentEnvironment(), outFile);
        if (!bench::WaitForText(outFile, "\n", std::chrono::seconds(30))) bench::Die("udp-forwarder did not start");
        std::string ports = bench::ReadFile(outFile).substr(std::string_view("listening on ").size());
        size_t at = 0;
        for (size_t i : mine) {
          const size_t comma = std::min(ports.find_first_of(",\n", at), ports.size());
          loopPaths[i] = {{"127.0.0.1", static_cast<uint16_t>(std::stoi(ports.substr(at, comma - at)))},
                          ceilingSinks[i].get()};
          at = comma + 1;
        }
        loopCeilingPids.push_back(proc->Pid());
        loopCeiling.push_back(std::move(proc));
      }
    }
    // Idle cost with N outputs and no media.
    double idleCpuMsPerS = 0;
    if (fleet && newN) {
      const auto a = bench::ReadProcStats(service.Pid());
      bench::SleepMs(static_cast<int64_t>(idleSeconds * 1000));
      const auto b = bench::ReadProcStats(service.Pid());
      if (a && b) idleCpuMsPerS = static_cast<double>(b->cpuNs - a->cpuNs) / 1e6 / idleSeconds;
    }
    const std::vector<Path> svc(servicePaths.begin(), servicePaths.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<Path> ceil(ceilingPaths.begin(), ceilingPaths.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<Path> direct(directPaths.begin(), directPaths.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<pid_t> ceilPids(forwarderPids.begin(), forwarderPids.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<Path> loopCeil = loopPaths;
    NackPlan plan{&service, &outputIds, nackIntervalMs};
    const bool nacking = fleet || count == nackOutputs;
    for (int64_t rep = 0; rep < reps; ++rep) {
      std::vector<std::string> order = {"service", "ceiling", "direct"};
      if (fleet) order.push_back("loop_ceiling");
      std::shuffle(order.begin(), order.end(), rng);
      for (const std::string& peer : order) {
        Run r;
        if (peer == "service") {
          r = RunPaths(svc, shapeTotalPps, seconds, packetBytes, ++ssrc, {service.Pid()}, nacking ? &plan : nullptr, fleet);
        } else if (peer == "ceiling") {
          r = RunPaths(ceil, shapeTotalPps, seconds, packetBytes, ++ssrc, ceilPids, nullptr, fleet);
        } else if (peer == "loop_ceiling") {
          r = RunPaths(loopCeil, shapeTotalPps, seconds, packetBytes, ++ssrc, loopCeilingPids, nullptr, fleet);
        } else {
          r = RunPaths(direct, shapeTotalPps, seconds, packetBytes, ++ssrc, {}, nullptr, fleet);
        }
        const double loss = r.sent == 0 ? 0.0 : 100.0 * static_cast<double>(r.sent - std::min(r.sent, r.unique)) /
                                                     static_cast<double>(r.sent);
        const std::string line = fmt::format(
            "{},{},{},{},{:.0f},{:.0f},{:.4f},{:.0f},{:.1f},{:.1f},{:.1f},{}", rep, peer, n, shapeTotalPps / count,
            static_cast<double>(r.sent) / r.seconds, static_cast<double>(r.unique) / r.seconds, loss,
            r.unique == 0 ? 0.0 : static_cast<double>(r.cpuNs) / static_cast<double>(r.unique),
            r.delays.PercentileUs(50), r.delays.PercentileUs(99), r.delays.PercentileUs(99.9), r.delays.Count());
        scale << line << "\n";
        scale.flush();
        fmt::print("scale {}\n", line);
        if (r.nacksSent > 0) {
          const std::string nl = fmt::format("{},{},{},{},{},{},{:.3f},{:.3f}", rep, n, shapeTotalPps / count,
                                             r.nacksSent, r.nacksFailed,
                                             r.nacksAnswered, r.nacks.PercentileUs(50) / 1e3,
                                             r.nacks.PercentileUs(99) / 1e3);
          nacks << nl << "\n";
          nacks.flush();
          fmt::print("nack {}\n", nl);
        }
        std::fflush(stdout);
      }
    }
    // Memory once every buffer holds --fill-packets packets: sent to each
    // output in turn at a high rate, not timed.
    if (fleet && newN) {
      const int gen = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      std::vector<sockaddr_in> to(n);
      for (size_t i = 0; i < n; ++i) {
        to[i] = {};
        to[i].sin_family = AF_INET;
        to[i].sin_port = htons(svc[i].input.port);
        ::inet_pton(AF_INET, svc[i].input.host.c_str(), &to[i].sin_addr);
      }
      std::vector<uint8_t> buf(packetBytes);
      bench::WritePacket(buf, 96, {.ssrc = ++ssrc});
      const bench::Pacer pacer(200000);
      uint64_t k = 0;
      for (int64_t seq = 0; seq < fillPackets; ++seq) {
        for (size_t i = 0; i < n; ++i, ++k) {
          pacer.Await(k, buf, static_cast<uint16_t>(seq));
          ::sendto(gen, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to[i]), sizeof to[i]);
        }
      }
      ::close(gen);
      bench::SleepMs(2000);
      for (const Path& p : svc) p.sink->Drain();
      const auto st = bench::ReadProcStats(service.Pid());
      const int64_t rss = st ? st->rssKb : 0;
      fleetCsv << fmt::format("{},measured,{},{},{:.2f},{:.2f},{:.4f},{},{},{:.1f},{},{},{}\n", n, loops,
                              st ? st->threads : 0, idleCpuMsPerS, baseCpuMsPerS,
                              (idleCpuMsPerS - baseCpuMsPerS) / static_cast<double>(n), baseRssKb, rss,
                              static_cast<double>(rss - baseRssKb) / static_cast<double>(n), fillPackets, TaskRoom(),
                              load1());
      fleetCsv.flush();
      measuredOutputs = n;
    }
  }
  for (const auto& id : outputIds) service.RemoveOutput("scale-event", id);
  const auto status = service.Stop();
  if (!status || *status != 0) bench::Die("the service did not stop cleanly");
  return 0;
}
