// relay-compare: the service's RTP relay beside other UDP forwarders on
// loopback, all fed by the same generator and measured by the same receiver.
//
// Peers (each a separate process forwarding 127.0.0.1:IN -> 127.0.0.1:OUT):
//   relay      the service itself, one output added through the control API
//              (stub-transcoder sending nothing; the generator plays its part)
//   ceiling    udp-forwarder: recvmmsg/sendmmsg in batches of 64, nothing else
//   ceiling-gso  the same sending with the service's segmented sender, as the
//              service does (not in the default set)
//   gstreamer  gst-launch-1.0 udpsrc ! udpsink
//   socat      socat -u UDP4-RECV UDP4-SENDTO
//   direct     no forwarder: the generator sends to the receiver (latency floor)
//
// Throughput sweep: for each offered rate, each peer in turn gets a paced
// stream of RTP datagrams (sendmmsg, stamped with their send time) for
// --seconds; the receiver counts unique arrivals. Repeated --reps times with the
// peers interleaved, so that a change in the machine's load hits all of them.
// Latency: each peer gets --latency-rate datagrams/s for --latency-seconds, one
// send per datagram, --latency-reps times with the peers interleaved;
// the one-way delay is the kernel's receive stamp minus the send stamp.
//
// Writes sweep.csv, latency.csv and environment.txt into --out.

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench_util.h"
#include "service_harness.h"

namespace {

using bench::Address;
using bench::MonotonicNs;

// The sink is created before the forwarder starts, because its port is the forwarder's
// destination. Members are destroyed in reverse order, so the process goes before the socket it
// sends to. For the relay, process stays null because the Service object owns that one and only
// cpuPid points to it; for direct, both stay unset.
struct Peer {
  std::string name;
  std::unique_ptr<bench::UdpSocket> sink;
  Address input;
  std::unique_ptr<bench::Process> process;
  pid_t cpuPid = 0;  // whose run time is charged to the peer (0: none)
};

// Yields a running total, so callers subtract two readings. A peer without a process, or one whose
// statistics can't be read, gives 0.
int64_t CpuNs(const Peer& p) {
  if (p.cpuPid == 0) return 0;
  auto s = bench::ReadProcStats(p.cpuPid);
  return s ? s->cpuNs : 0;
}

// Receives on the peer's sink until told to stop and then idle for 300 ms.
struct Receiver {
  // The thread captures this and starts at once, so the object must stay where it is, and Finish()
  // must run before it is destroyed: destroying a joinable std::thread ends the program.
  Receiver(bench::UdpSocket& sink, uint32_t ssrc) : sink_(sink), ssrc_(ssrc) {
    thread_ = std::thread([this] { run(); });
  }
  // The join is what makes tracker and delays readable without a lock: the receive thread writes
  // them until then. Call it once, since a second join throws.
  void Finish() {
    stop_.store(true);
    thread_.join();
  }
  bench::SequenceTracker tracker;
  bench::Histogram delays;

 private:
  void run() {
    // Starting from the current time rather than 0 gives a stream with no arrivals the same idle
    // period before the loop may end.
    int64_t lastArrival = MonotonicNs();
    for (;;) {
      const size_t n = sink_.Receive(20, [&](std::span<const uint8_t> bytes, int64_t rx) {
        auto info = bench::ReadPacket(bytes);
        // Drops what belongs to another stream, such as a late datagram of the previous run or a
        // probe from WaitUntilForwarding.
        if (!info || info->ssrc != ssrc_) return;
        // Add() is true for a sequence number already seen, so only the first copy of a datagram
        // gives a delay. Both stamps must come from the realtime clock for the difference to mean
        // anything.
        if (!tracker.Add(info->sequence)) delays.Add(rx - info->sendNs);
      });
      const int64_t now = MonotonicNs();
      if (n > 0) lastArrival = now;
      // Both conditions are needed: the stop flag alone would cut off datagrams still queued in
      // the forwarder, and idleness alone could end the loop during a pause in sending. With the
      // last arrival at 1.50 s and the stop at 1.52 s, the loop ends just after 1.80 s.
      if (stop_.load() && now - lastArrival > 300'000'000) break;
    }
  }
  bench::UdpSocket& sink_;
  const uint32_t ssrc_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends probes until one comes through (the peer is up and its path is warm).
bool WaitUntilForwarding(Peer& p) {
  bench::UdpSocket gen;
  gen.Connect(p.input);
  std::vector<uint8_t> buf(200);
  // The peers were started moments ago and may not have bound their ports yet, so early probes may
  // be lost; the loop keeps sending for up to 20 s.
  const int64_t deadline = MonotonicNs() + 20'000'000'000;
  for (uint16_t seq = 0; MonotonicNs() < deadline; ++seq) {
    // The probes carry an SSRC that the measured runs, which count up from 2, don't reach, so a
    // straggler is not taken for measured traffic.
    bench::WritePacket(buf, 96, {.sequence = seq, .ssrc = 0xFFFFFFFF, .sendNs = bench::RealtimeNs()});
    gen.Send(buf);
    bool got = false;
    p.sink->Receive(50, [&](std::span<const uint8_t>, int64_t) { got = true; });
    if (got) {
      // Earlier probes may still be on their way; they get 100 ms to arrive and are then thrown
      // away.
      bench::SleepMs(100);
      p.sink->Drain();
      return true;
    }
  }
  return false;
}

// The result of one sweep run. The seconds cover sending only, while cpuNs also covers the idle
// tail in which the forwarder works off its queue.
struct Point {
  uint64_t sent = 0;
  uint64_t unique = 0;
  uint64_t repeats = 0;
  double seconds = 0;
  int64_t cpuNs = 0;
};

// Sends by the clock, not by what arrives: a slow forwarder does not slow the generator but shows
// up as loss. Each call needs an SSRC of its own, as that is how the receiver tells the runs
// apart.
Point RunPoint(Peer& p, int64_t rate, double seconds, size_t packetBytes, uint32_t ssrc) {
  p.sink->Drain();
  bench::UdpSocket gen(0, 8 << 20);
  gen.Connect(p.input);
  constexpr size_t kChunk = 64;
  // A batch refers to all its datagrams at once, so each needs its own buffer. The header is
  // written once here; the loop then changes just the numbers and stamps.
  std::vector<std::vector<uint8_t>> bufs(kChunk, std::vector<uint8_t>(packetBytes));
  for (auto& b : bufs) bench::WritePacket(b, 96, {.ssrc = ssrc});
  std::vector<std::span<const uint8_t>> chunk;
  chunk.reserve(kChunk);

  Point r;
  const int64_t cpu0 = CpuNs(p);
  Receiver receiver(*p.sink, ssrc);
  const int64_t start = MonotonicNs();
  // A rate of 10000 for 1.5 s gives 15000 datagrams. A rate of 0 gives 0, so the loop and its
  // division by the rate are never reached.
  const auto total = static_cast<uint64_t>(static_cast<double>(rate) * seconds);
  uint16_t seq = 0;
  while (r.sent < total) {
    const int64_t now = MonotonicNs();
    // How many datagrams should have left by now; the + 1 makes the first one due at time zero. At
    // 100000/s, 250 us after the start, 25 + 1 = 26 are due. After a stall the count jumps ahead
    // and the backlog goes out in back-to-back batches.
    const auto due = std::min<uint64_t>(total, static_cast<uint64_t>((now - start) * rate / 1'000'000'000) + 1);
    if (r.sent >= due) {
      // The moment the next datagram falls due: with 26 sent at 100000/s, 260 us after the start.
      // The sleep is at most 1 ms, and the loop reads the clock again afterwards, so an early or
      // late wake-up does not add up.
      const int64_t nextNs = start + static_cast<int64_t>((r.sent) * 1'000'000'000 / static_cast<uint64_t>(rate));
      const int64_t wait = std::min<int64_t>(nextNs - now, 1'000'000);
      if (wait > 0) {
        const timespec ts{0, static_cast<long>(wait)};
        ::nanosleep(&ts, nullptr);
      }
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, due - r.sent));
    // One stamp serves the whole batch; this function uses the counts and not the delays.
    const int64_t stamp = bench::RealtimeNs();
    // Nanoseconds to ticks of a 90 kHz clock: one second is 1000000 us, times 9 / 100 is 90000.
    const auto rtpTime = static_cast<uint32_t>((now - start) / 1000 * 9 / 100);
    chunk.clear();
    for (size_t i = 0; i < n; ++i) {
      // The 16-bit number wraps within a run: 450000 datagrams (300000/s for 1.5 s) pass 65535 six
      // times.
      bench::Renumber(bufs[i], seq++, rtpTime);
      bench::StampPacket(bufs[i], stamp);
      chunk.emplace_back(bufs[i]);
    }
    gen.SendBatch(chunk);
    r.sent += n;
  }
  // Taken before Finish(), so that the idle wait of at least 300 ms does not lower the computed
  // rates.
  r.seconds = static_cast<double>(MonotonicNs() - start) / 1e9;
  receiver.Finish();
  r.cpuNs = CpuNs(p) - cpu0;
  r.unique = receiver.tracker.Unique();
  r.repeats = receiver.tracker.Repeats();
  return r;
}

// Sends singly, so no datagram waits behind others of its batch. The delays are read after
// Finish() has joined the receive thread.
bench::Histogram RunLatency(Peer& p, int64_t rate, double seconds, size_t packetBytes, uint32_t ssrc) {
  p.sink->Drain();
  bench::UdpSocket gen;
  gen.Connect(p.input);
  std::vector<uint8_t> buf(packetBytes);
  bench::WritePacket(buf, 96, {.ssrc = ssrc});
  Receiver receiver(*p.sink, ssrc);
  const bench::Pacer pacer(rate);
  const auto total = static_cast<uint64_t>(static_cast<double>(rate) * seconds);
  for (uint64_t i = 0; i < total; ++i) {
    pacer.Await(i, buf, static_cast<uint16_t>(i));
    gen.Send(buf);
  }
  receiver.Finish();
  return receiver.delays;
}

// The first line of the program's output that holds `containing`.
std::string VersionLine(const std::vector<std::string>& argv, const std::string& containing) {
  bench::TempDir dir("bench-version");
  bench::Process p(argv, bench::CurrentEnvironment(), dir.Path() + "/out", dir.Path() + "/err");
  p.Wait(std::chrono::seconds(10));
  std::string text = bench::ReadFile(dir.Path() + "/out") + bench::ReadFile(dir.Path() + "/err");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(containing) != std::string::npos) return line;
  }
  return "unknown";
}

// Looks in three fixed directories and not in the PATH variable; a program installed elsewhere
// counts as missing and its peer is skipped.
bool OnPath(const std::string& program) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const bench::Flags flags(argc, argv);
  const std::string out = bench::OutputDir(flags);
  const auto rates = flags.IntList("rates", {10000, 25000, 50000, 100000, 150000, 200000, 300000});
  const double seconds = flags.Double("seconds", 1.5);
  const int64_t reps = flags.Int("reps", 3);
  const int64_t latencyRate = flags.Int("latency-rate", 2000);
  const double latencySeconds = flags.Double("latency-seconds", 2);
  const int64_t latencyReps = flags.Int("latency-reps", 5);
  const auto packetBytes = static_cast<size_t>(flags.Int("packet-bytes", 1200));
  const bench::Programs programs = bench::Programs::FromFlags(flags);
  std::string wanted = flags.Get("peers", "relay,ceiling,gstreamer,socat,direct");

  std::vector<std::unique_ptr<Peer>> peers;
  std::ofstream env(out + "/environment.txt");
  env << "machine: " << bench::MachineLoad() << "\n";
  std::unique_ptr<bench::Service> service;
  // The commas on both sides make it match whole names: "ceiling" is not found in
  // "relay,ceiling-gso". Blanks in the list are not trimmed.
  auto want = [&](const std::string& name) { return ("," + wanted + ",").find("," + name + ",") != std::string::npos; };

  if (want("relay")) {
    bench::ServiceOptions opts;
    opts.programs = programs;
    opts.ratePps = 0;
    service = std::make_unique<bench::Service>(opts);
    auto p = std::make_unique<Peer>();
    p->name = "relay";
    p->sink = std::make_unique<bench::UdpSocket>();
    p->input = service->AddRelayOutput("bench-event", "bench-relay", p->sink->LocalAddress(), std::chrono::seconds(20));
    p->cpuPid = service->Pid();
    peers.push_back(std::move(p));
  }
  for (const std::string name : {"ceiling", "ceiling-gso"}) {
    if (!want(name)) continue;
    auto p = std::make_unique<Peer>();
    p->name = name;
    p->sink = std::make_unique<bench::UdpSocket>();
    bench::TempDir dir("bench-forwarder");
    bench::Forwarder f =
        bench::StartForwarder(programs.forwarder, p->sink->LocalAddress(), dir.Path() + "/out",
                              name == "ceiling-gso" ? std::vector<std::string>{"--gso"} : std::vector<std::string>{});
    // The peer takes over the process, so the forwarder outlives this loop pass.
    p->process = std::move(f.process);
    p->input = f.input;
    p->cpuPid = p->process->Pid();
    peers.push_back(std::move(p));
  }
  if (want("gstreamer")) {
    if (!OnPath("gst-launch-1.0")) {
      env << "gstreamer: gst-launch-1.0 not installed, skipped\n";
    } else {
      auto p = std::make_unique<Peer>();
      p->name = "gstreamer";
      p->sink = std::make_unique<bench::UdpSocket>();
      // The port is picked beforehand because it goes both into the command line and to the
      // generator.
      p->input = {"127.0.0.1", bench::FreeUdpPort()};
      // With sync=false udpsink sends each buffer as it comes instead of holding it for its
      // timestamp. The 4 MiB receive buffer matches the one given to socat.
      p->process = std::make_unique<bench::Process>(
          std::vector<std::string>{"gst-launch-1.0", "-q", "udpsrc", "address=127.0.0.1",
                                   fmt::format("port={}", p->input.port), "buffer-size=4194304", "!", "udpsink",
                                   "host=127.0.0.1", fmt::format("port={}", p->sink->Port()), "sync=false",
                                   "async=false"},
          bench::CurrentEnvironment());
      p->cpuPid = p->process->Pid();
      env << "gstreamer: " << VersionLine({"gst-launch-1.0", "--version"}, "version") << "\n";
      peers.push_back(std::move(p));
    }
  }
  if (want("socat")) {
    if (!OnPath("socat")) {
      env << "socat: not installed, skipped\n";
    } else {
      auto p = std::make_unique<Peer>();
      p->name = "socat";
      p->sink = std::make_unique<bench::UdpSocket>();
      p->input = {"127.0.0.1", bench::FreeUdpPort()};
      // The 65536-byte block is larger than any UDP datagram, so none is cut short.
      p->process = std::make_unique<bench::Process>(
          std::vector<std::string>{"socat", "-u", "-b", "65536",
                                   fmt::format("UDP4-RECV:{},bind=127.0.0.1,rcvbuf=4194304", p->input.port),
                                   fmt::format("UDP4-SENDTO:127.0.0.1:{}", p->sink->Port())},
          bench::CurrentEnvironment());
      p->cpuPid = p->process->Pid();
      env << "socat: " << VersionLine({"socat", "-V"}, "socat version") << "\n";
      peers.push_back(std::move(p));
    }
  }
  if (want("direct")) {
    auto p = std::make_unique<Peer>();
    p->name = "direct";
    p->sink = std::make_unique<bench::UdpSocket>();
    // The generator sends straight to the sink, and with no process the CPU time is 0.
    p->input = p->sink->LocalAddress();
    peers.push_back(std::move(p));
  }
  for (auto& p : peers) {
    if (!WaitUntilForwarding(*p)) bench::Die(fmt::format("peer {} does not forward", p->name));
  }
  env << "packet bytes: " << packetBytes << "\n";

  // A fixed seed repeats the same order of peers when the same build runs with the same options.
  std::mt19937 rng(42);
  // Incremented before each run and shared by sweep and latency, so no two runs have the same
  // SSRC.
  uint32_t ssrc = 1;
  std::ofstream sweep(out + "/sweep.csv");
  sweep << "rep,peer,target_pps,offered_pps,delivered_pps,loss_pct,repeats,cpu_ns_per_datagram\n";
  // Plain pointers stay valid when peers is shuffled later, since that moves the owning pointers
  // and not the Peer objects.
  std::vector<Peer*> forwarders;
  for (auto& p : peers) {
    if (p->name != "direct") forwarders.push_back(p.get());
  }
  // With --no-sweep the file still gets its header line, but no rows.
  for (int64_t rep = 0; rep < (flags.Has("no-sweep") ? 0 : reps); ++rep) {
    for (int64_t rate : rates) {
      std::shuffle(forwarders.begin(), forwarders.end(), rng);
      for (Peer* p : forwarders) {
        const Point r = RunPoint(*p, rate, seconds, packetBytes, ++ssrc);
        if (r.unique == 0) bench::Die(fmt::format("peer {} forwarded nothing at {} datagrams/s", p->name, rate));
        // The min keeps the unsigned subtraction from wrapping should more arrive than was counted
        // as sent. 15000 sent and 14985 unique give 0.1 percent.
        const double loss = r.sent == 0 ? 0.0 : 100.0 * static_cast<double>(r.sent - std::min(r.sent, r.unique)) /
                                                     static_cast<double>(r.sent);
        // The offered rate is what the generator achieved, which can fall short of the target. CPU
        // time is spread over delivered datagrams: 45 ms for 15000 is 3000 ns each.
        const std::string line =
            fmt::format("{},{},{},{:.0f},{:.0f},{:.4f},{},{:.0f}", rep, p->name, rate,
                        static_cast<double>(r.sent) / r.seconds, static_cast<double>(r.unique) / r.seconds, loss,
                        r.repeats, r.unique == 0 ? 0.0 : static_cast<double>(r.cpuNs) / static_cast<double>(r.unique));
        sweep << line << "\n";
        // Rows already measured stay on disk if a later run ends the program.
        sweep.flush();
        fmt::print("sweep {}\n", line);
        std::fflush(stdout);
      }
    }
  }

  // Per repetition (rows with the repetition's number) and pooled (rep "all").
  std::ofstream lat(out + "/latency.csv");
  lat << "rep,peer,rate_pps,count,p50_us,p90_us,p99_us,p999_us,max_us,mean_us\n";
  auto latRow = [&](const std::string& rep, const std::string& peer, const bench::Histogram& h) {
    const std::string line = fmt::format("{},{},{},{},{:.1f},{:.1f},{:.1f},{:.1f},{:.1f},{:.1f}", rep, peer,
                                         latencyRate, h.Count(), h.PercentileUs(50), h.PercentileUs(90),
                                         h.PercentileUs(99), h.PercentileUs(99.9), h.MaxUs(), h.MeanUs());
    lat << line << "\n";
    fmt::print("latency {}\n", line);
    std::fflush(stdout);
  };
  // Merging the histograms gives percentiles over all samples, which averaging the percentiles of
  // the repetitions would not.
  std::map<std::string, bench::Histogram> pooled;
  for (int64_t rep = 0; rep < latencyReps; ++rep) {
    std::shuffle(peers.begin(), peers.end(), rng);
    for (auto& p : peers) {
      const bench::Histogram h = RunLatency(*p, latencyRate, latencySeconds, packetBytes, ++ssrc);
      latRow(std::to_string(rep), p->name, h);
      pooled[p->name].Merge(h);
    }
  }
  for (auto& [name, h] : pooled) latRow("all", name, h);
  env << "after: " << bench::MachineLoad() << "\n";
  // A forwarder that ended midway makes the program fail, though the rows are already written. The
  // relay and direct have no process here; the relay's exit status is checked below.
  for (auto& p : peers) {
    if (p->process && !p->process->Running()) bench::Die(fmt::format("peer {} ended during the run", p->name));
  }
  if (service) {
    service->RemoveOutput("bench-event", "bench-relay");
    const auto status = service->Stop();
    if (!status || *status != 0) bench::Die("the service did not stop cleanly");
  }
  return 0;
}
