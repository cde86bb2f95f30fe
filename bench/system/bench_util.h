#pragma once

// Shared pieces of the whole-service benchmarks: clocks, a latency histogram,
// UDP sockets that report kernel receive times, the RTP packets the benchmark
// senders stamp with their send time, sequence tracking, child processes and
// /proc sampling.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/process.h"
#include "stamped_packet.h"

namespace bench {

// Ends the program with a message on standard error (status 1).
[[noreturn]] void Die(std::string_view message);

using stamped::MonotonicNs;
using stamped::RealtimeNs;
void SleepMs(int64_t ms);

// One-way delays and call durations in nanoseconds. Exact below 2 ms (1 µs
// buckets), 10 µs buckets below 100 ms, 1 ms buckets up to 10 s, clamped above.
class Histogram {
 public:
  Histogram();
  void Add(int64_t ns);
  void Merge(const Histogram& other);
  void Reset();
  uint64_t Count() const { return count_; }
  // The value in microseconds below which `p` percent of the samples lie (0 when empty).
  double PercentileUs(double p) const;
  double MeanUs() const { return count_ == 0 ? 0.0 : static_cast<double>(sumNs_) / static_cast<double>(count_) / 1e3; }
  double MaxUs() const { return static_cast<double>(maxNs_) / 1e3; }

 private:
  static size_t bucketOf(int64_t ns);
  static int64_t upperNsOf(size_t bucket);
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
  int64_t sumNs_ = 0;
  int64_t maxNs_ = 0;
};

// "HOST:PORT" with a numeric IPv4 host.
struct Address {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string Text() const { return host + ":" + std::to_string(port); }
};
std::optional<Address> ParseAddress(std::string_view text);

// A UDP socket bound on 127.0.0.1 that stamps received datagrams with the
// kernel's receive time (CLOCK_REALTIME, SO_TIMESTAMPNS).
class UdpSocket {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) with the given buffer sizes.
  explicit UdpSocket(uint16_t port = 0, int bufferBytes = 4 << 20);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int Fd() const { return fd_; }
  uint16_t Port() const { return port_; }
  Address LocalAddress() const { return {"127.0.0.1", port_}; }

  // Connects the socket so that Send and SendBatch go to `to`.
  void Connect(const Address& to);
  // Sends one datagram (connected socket); false when the kernel refused it.
  bool Send(std::span<const uint8_t> bytes) const;
  // Sends `datagrams` with as few sendmmsg calls as possible; returns how many left.
  size_t SendBatch(const std::vector<std::span<const uint8_t>>& datagrams) const;

  // Waits up to `timeoutMs` for datagrams and hands each to `onDatagram` with
  // its kernel receive time; returns how many were read (0 after a timeout).
  using OnDatagram = std::function<void(std::span<const uint8_t>, int64_t rxRealtimeNs)>;
  size_t Receive(int timeoutMs, const OnDatagram& onDatagram);
  // Reads and drops everything queued now.
  size_t Drain();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The benchmark RTP packets, as the stand-in transcoder sends them.
using stamped::kFlagKeyFrame;
using stamped::kMinPacketBytes;
using stamped::kStampOffset;
using stamped::PacketInfo;
using stamped::ReadPacket;
using stamped::Renumber;
using stamped::StampPacket;
// Writes a packet of buf.size() bytes (at least kMinPacketBytes).
void WritePacket(std::span<uint8_t> buf, uint8_t payloadType, const PacketInfo& info);

// Send slots at a fixed rate: slot k is k/rate seconds after construction.
class Pacer {
 public:
  explicit Pacer(int64_t ratePerSecond);
  int64_t StartNs() const { return startNs_; }  // CLOCK_MONOTONIC
  // Sleeps until slot k, then readies `packet` (written by WritePacket) for
  // it: sequence number `sequence`, the slot's 90 kHz RTP time, the send time.
  void Await(uint64_t k, std::span<uint8_t> packet, uint16_t sequence) const;

 private:
  const int64_t rate_;
  const int64_t startNs_;
};

// Extends 16-bit sequence numbers of one stream (in order or nearly) and tells
// first arrivals from repeats within the last 32768 packets.
class SequenceTracker {
 public:
  SequenceTracker();
  // Returns true for a repeat (already seen).
  bool Add(uint16_t seq);
  uint64_t Unique() const { return unique_; }
  uint64_t Repeats() const { return repeats_; }
  // Packets from the first to the highest sequence number seen.
  uint64_t Span() const { return started_ ? static_cast<uint64_t>(highest_ - first_ + 1) : 0; }
  uint64_t Missing() const { return Span() > unique_ ? Span() - unique_ : 0; }

 private:
  bool started_ = false;
  int64_t first_ = 0;
  int64_t highest_ = 0;
  std::vector<int64_t> seenAs_;  // extended sequence number stored at each 16-bit slot
  uint64_t unique_ = 0;
  uint64_t repeats_ = 0;
};

// A child process with exactly `env` as its environment; `argv[0]` is searched
// in PATH when it holds no slash. Standard output and error go to files (or
// /dev/null when the path is empty). The destructor sends SIGKILL and reaps
// when still running.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& stdoutPath = "", const std::string& stderrPath = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const;
  void Signal(int sig) const;
  // Exit status (128+N for signal N) when it ended within the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  std::shared_ptr<process::Child> child_;
  std::optional<int> status_;
};

// A udp-forwarder (`program`) sending everything on to `to`, and the address
// it listens on; its output goes to `outFile`. Ends the program when it does
// not start.
struct Forwarder {
  std::unique_ptr<Process> process;
  Address input;
};
Forwarder StartForwarder(const std::string& program, const Address& to, const std::string& outFile,
                         const std::vector<std::string>& extraArgs = {});

std::string ReadFile(const std::string& path);
// Polls `path` until it contains `text` or the timeout passes.
bool WaitForText(const std::string& path, std::string_view text, std::chrono::milliseconds timeout);
// A fresh directory under TMPDIR; removed with its content by the destructor unless Keep().
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  const std::string& Path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// The process environment as a map.
std::map<std::string, std::string> CurrentEnvironment();
// A TCP port that was free a moment ago.
uint16_t FreeTcpPort();
uint16_t FreeUdpPort();

// What /proc tells about one process (all its threads).
struct ProcStats {
  int64_t cpuNs = 0;      // run time of its live threads (schedstat), ns
  int64_t cpuTicksNs = 0;  // utime + stime including ended threads, ns (clock-tick resolution)
  int64_t rssKb = 0;
  int64_t threads = 0;
  int64_t fds = 0;
};
std::optional<ProcStats> ReadProcStats(pid_t pid);
// The number of threads of `pid` by name (/proc/PID/task/*/comm).
std::map<std::string, int> ThreadNames(pid_t pid);
// Each live thread of `pid` by id: its name and run time so far (schedstat), ns.
std::map<pid_t, std::pair<std::string, int64_t>> ThreadRunTimes(pid_t pid);
// `pid` and all its descendants.
std::vector<pid_t> ProcessTree(pid_t pid);
// The live descendants of `pid` with their start times, from one pass over
// /proc (ProcessTree scans it once per process: too slow for thousands).
std::map<pid_t, unsigned long long> Descendants(pid_t pid);
// Whether `pid` with that start time still lives (not a zombie).
bool StillAlive(pid_t pid, unsigned long long start);
// The thread count of `pid` (/proc/PID/status), -1 when it is gone.
int64_t ThreadCount(pid_t pid);
// Whether a UDP socket can be bound to `port` on 0.0.0.0 now (no SO_REUSEADDR).
bool UdpBindable(uint16_t port);

// How many more tasks (processes and threads) this host lets us start: the
// least room under pid_max, threads-max, the pids controller of our cgroup
// and its ancestors, and RLIMIT_NPROC for a non-root user; `limit` names it.
struct TaskRoom {
  int64_t room = 0;
  std::string limit;
};
TaskRoom FreeTasks();
// MemAvailable of /proc/meminfo, KiB.
int64_t AvailableMemoryKb();

// The sum of every series of metric `name` in a Prometheus text exposition;
// nullopt when there is none.
std::optional<double> MetricValue(const std::string& text, const std::string& name);

// The one-minute load average and the number of CPUs, for the record.
std::string MachineLoad();

// Percentile of an unsorted list of values (nearest rank); 0 when empty.
double Percentile(std::vector<double> values, double p);

// Command-line flags of the form --name=value or --name value.
class Flags {
 public:
  Flags(int argc, char** argv);
  std::string Get(const std::string& name, const std::string& fallback) const;
  int64_t Int(const std::string& name, int64_t fallback) const;
  double Double(const std::string& name, double fallback) const;
  std::vector<int64_t> IntList(const std::string& name, const std::vector<int64_t>& fallback) const;
  bool Has(const std::string& name) const { return values_.contains(name); }

 private:
  std::map<std::string, std::string> values_;
};

// The folder named by --out (default: the current one), created if missing;
// exits with a message when it cannot be.
std::string OutputDir(const Flags& flags);

}  // namespace bench
