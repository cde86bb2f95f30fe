/*
 * Gives benchmark programs their tools for timing packets, running the programs under test and
 * reading the state of the machine. A latency sample travels from a stamped packet sent at its due
 * time, through a receive loop that hands over the arrival time with each datagram, into
 * histograms whose percentiles are read at the end. Child processes run behind a wrapper that
 * remembers their exit status, while /proc and cgroup readers report CPU time, memory, threads and
 * room for more tasks. Setup failures end the whole program with a message, whereas readings that
 * can fail in normal use return an empty value, -1 or zero.
 */
#include "bench_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "ports.h"
#include "proc.h"
#include "process/process.h"

namespace bench {

// Flushes before exiting with status 1. std::exit does not unwind the stack, so destructors of
// local objects in the callers do not run.
void Die(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  std::exit(1);
}

void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- Histogram

namespace {
// Bucket width grows with the delay, so the relative error stays small while the table has a fixed
// size: 2000 fine, 9800 middle and 9900 coarse buckets, plus one for everything from 10 s up. The
// limits must stay multiples of the neighbouring widths, or the ranges would no longer meet.
constexpr int64_t kFineLimitNs = 2'000'000;      // 1 µs buckets below
constexpr int64_t kMidLimitNs = 100'000'000;     // 10 µs buckets below
constexpr int64_t kCoarseLimitNs = 10'000'000'000;  // 1 ms buckets below
constexpr size_t kFineBuckets = kFineLimitNs / 1000;
constexpr size_t kMidBuckets = (kMidLimitNs - kFineLimitNs) / 10'000;
constexpr size_t kCoarseBuckets = (kCoarseLimitNs - kMidLimitNs) / 1'000'000;
constexpr size_t kBuckets = kFineBuckets + kMidBuckets + kCoarseBuckets + 1;
}  // namespace

Histogram::Histogram() : buckets_(kBuckets, 0) {}

// Maps a delay to its index; 2,345,678 ns lies 345,678 ns into the middle range, so it lands in
// 2000 + 34 = 2034. Negative delays, which two differing clocks can produce, count as zero.
size_t Histogram::bucketOf(int64_t ns) {
  if (ns < 0) ns = 0;
  if (ns < kFineLimitNs) return static_cast<size_t>(ns / 1000);
  if (ns < kMidLimitNs) return kFineBuckets + static_cast<size_t>((ns - kFineLimitNs) / 10'000);
  if (ns < kCoarseLimitNs) return kFineBuckets + kMidBuckets + static_cast<size_t>((ns - kMidLimitNs) / 1'000'000);
  return kBuckets - 1;
}

// Inverse of bucketOf, giving the exclusive upper edge: index 2034 becomes 34 in the middle range
// and yields 2,000,000 + 35 * 10,000 = 2,350,000 ns. The widths here must match those in bucketOf.
// The overflow bucket has no upper edge, so it reports the 10 s limit.
int64_t Histogram::upperNsOf(size_t b) {
  if (b < kFineBuckets) return static_cast<int64_t>(b + 1) * 1000;
  b -= kFineBuckets;
  if (b < kMidBuckets) return kFineLimitNs + static_cast<int64_t>(b + 1) * 10'000;
  b -= kMidBuckets;
  if (b < kCoarseBuckets) return kMidLimitNs + static_cast<int64_t>(b + 1) * 1'000'000;
  return kCoarseLimitNs;
}

void Histogram::Add(int64_t ns) {
  ++buckets_[bucketOf(ns)];
  ++count_;
  sumNs_ += std::max<int64_t>(ns, 0);
  maxNs_ = std::max(maxNs_, ns);
}

// Adding index by index works because every Histogram has the same kBuckets layout.
void Histogram::Merge(const Histogram& other) {
  for (size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  sumNs_ += other.sumNs_;
  maxNs_ = std::max(maxNs_, other.maxNs_);
}

void Histogram::Reset() {
  std::fill(buckets_.begin(), buckets_.end(), 0);
  count_ = 0;
  sumNs_ = 0;
  maxNs_ = 0;
}

// Walks the buckets until the running count reaches the nearest rank: with 200 samples, p = 99
// looks for sample 198. The result errs upwards by at most one bucket width below 10 s. An empty
// histogram gives 0.
double Histogram::PercentileUs(double p) const {
  if (count_ == 0) return 0.0;
  const auto rank = static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // Rank 0, which p = 0 produces, is raised to 1; otherwise an empty first bucket would already
    // satisfy the test.
    if (seen >= std::max<uint64_t>(rank, 1)) {
      // The bucket's upper edge, but never above the largest sample.
      return static_cast<double>(std::min(upperNsOf(i), maxNs_)) / 1e3;
    }
  }
  return MaxUs();
}

// ---- Addresses and sockets

std::optional<Address> ParseAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Address a;
  a.host = std::string(text.substr(0, colon));
  if (a.host.empty()) a.host = "127.0.0.1";
  unsigned port = 0;
  const std::string_view p = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The port must use up all the text after the colon, which turns away "80x", an empty port and
  // 65536. Port 0 passes.
  if (ec != std::errc() || end != p.data() + p.size() || port > 65535) return std::nullopt;
  in_addr probe{};
  // Only dotted IPv4 addresses get through, no host names. SockAddr relies on this, since it
  // converts the host again without looking at the result.
  if (::inet_pton(AF_INET, a.host.c_str(), &probe) != 1) return std::nullopt;
  a.port = static_cast<uint16_t>(port);
  return a;
}

namespace {
sockaddr_in SockAddr(const Address& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  ::inet_pton(AF_INET, a.host.c_str(), &s.sin_addr);
  return s;
}
}  // namespace

// Opens a socket bound to loopback. Port 0 lets the kernel choose a port, which getsockname then
// reads back into port_. SO_TIMESTAMPNS makes the kernel attach an arrival time to each datagram,
// so time spent waiting in the queue before Receive does not falsify it.
UdpSocket::UdpSocket(uint16_t port, int bufferBytes) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Die("socket failed");
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in a = SockAddr({"127.0.0.1", port});
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die(fmt::format("bind udp {}: {}", port, std::strerror(errno)));
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Fixes the peer, which Send and SendBatch need because they pass no destination address.
void UdpSocket::Connect(const Address& to) {
  sockaddr_in a = SockAddr(to);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect udp failed");
}

// Does not block: a full send buffer gives false and the datagram is dropped, so a paced sender
// keeps its schedule.
bool UdpSocket::Send(std::span<const uint8_t> bytes) const {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

// Hands over up to 64 datagrams per system call. sendmmsg may accept only the first few; the next
// round then starts at the first one left over. With flags 0 it may block while the send buffer is
// full.
size_t UdpSocket::SendBatch(const std::vector<std::span<const uint8_t>>& datagrams) const {
  constexpr size_t kMax = 64;
  std::array<iovec, kMax> iov{};
  std::array<mmsghdr, kMax> msgs{};
  size_t done = 0;
  while (done < datagrams.size()) {
    const size_t n = std::min(kMax, datagrams.size() - done);
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {const_cast<uint8_t*>(datagrams[done + i].data()), datagrams[done + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int s = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), 0);
    if (s <= 0) {
      // An interrupted call sent nothing, so the same group is tried again without skipping.
      if (s < 0 && errno == EINTR) continue;
      // ECONNREFUSED from an earlier datagram, or a full queue: skip one and go on.
      ++done;
      continue;
    }
    done += static_cast<size_t>(s);
  }
  // Skipped datagrams are included, so this is the position reached in the list, not a count of
  // deliveries.
  return done;
}

// Waits up to timeoutMs for the first datagram, then empties the queue without waiting and calls
// onDatagram for each. Returns the number handled, or 0 on timeout or a failed poll. Datagrams
// longer than 2048 bytes are cut.
size_t UdpSocket::Receive(int timeoutMs, const OnDatagram& onDatagram) {
  constexpr size_t kBatch = 64;
  constexpr size_t kSize = 2048;
  // One buffer per thread, shared by all sockets that thread reads. The span given to the callback
  // is valid only during the call, and the callback must not call Receive itself, as that would
  // overwrite the datagrams still to be handled.
  static thread_local std::vector<uint8_t> storage(kBatch * kSize);
  static thread_local std::vector<std::array<uint8_t, 64>> controls(kBatch);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return 0;
  size_t total = 0;
  for (;;) {
    // The headers are rebuilt for each batch because the kernel overwrites msg_controllen with the
    // length it used; a stale value could leave too little room for the next timestamp.
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {storage.data() + i * kSize, kSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].data();
      msgs[i].msg_hdr.msg_controllen = controls[i].size();
    }
    const int n = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    // Used for datagrams that carry no kernel timestamp. It is wall-clock time like
    // SCM_TIMESTAMPNS, so both can be compared with a sender's RealtimeNs.
    const int64_t fallback = RealtimeNs();
    for (int i = 0; i < n; ++i) {
      int64_t rx = fallback;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          rx = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
        }
      }
      onDatagram({storage.data() + static_cast<size_t>(i) * kSize, std::min<size_t>(msgs[i].msg_len, kSize)}, rx);
    }
    total += static_cast<size_t>(n);
    // A short batch means the queue was empty, which saves a further system call. A full batch of
    // 64 may have more behind it.
    if (static_cast<size_t>(n) < kBatch) break;
  }
  return total;
}

// Throws away what is queued and returns how much that was; the zero timeout makes it stop at the
// first empty poll.
size_t UdpSocket::Drain() {
  size_t n = 0;
  while (size_t got = Receive(0, [](std::span<const uint8_t>, int64_t) {})) n += got;
  return n;
}

// ---- Packets

void WritePacket(std::span<uint8_t> buf, uint8_t payloadType, const PacketInfo& info) {
  if (!stamped::WritePacket(buf, payloadType, info)) Die("packet too small");
}

Pacer::Pacer(int64_t ratePerSecond) : rate_(ratePerSecond), startNs_(MonotonicNs()) {}

// Sleeps until packet k is due, counted from the start and not from the previous packet, so delays
// do not add up and a late caller catches up at once. At 300 per second packet 3 is due after
// 10,000,000 ns, which gives the 90 kHz timestamp 900. The rate must not be zero.
void Pacer::Await(uint64_t k, std::span<uint8_t> packet, uint16_t sequence) const {
  const int64_t at = startNs_ + static_cast<int64_t>(k * 1'000'000'000 / static_cast<uint64_t>(rate_));
  const timespec ts{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
  ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  Renumber(packet, sequence, static_cast<uint32_t>((at - startNs_) / 1000 * 9 / 100));
  // Stamped last, after the sleep, so that the wait is not counted as transit delay.
  StampPacket(packet, RealtimeNs());
}

// ---- Sequence tracking

SequenceTracker::SequenceTracker() : seenAs_(65536, -1) {}

// Extends 16-bit sequence numbers to 64 bits, so wraps do not look like losses or repeats. Returns
// true for a repeat.
bool SequenceTracker::Add(uint16_t seq) {
  int64_t ext = seq;
  if (!started_) {
    started_ = true;
    first_ = highest_ = ext;
  } else {
    // The signed 16-bit difference picks the nearest candidate: after 65535, number 0 gives +1 and
    // becomes 65536; a late 65534 then gives -2 and becomes 65534 again. This holds while jumps
    // stay below 32768.
    const auto delta = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(highest_)));
    ext = highest_ + delta;
  }
  // Each slot holds the extended number last seen for that 16-bit value. The same value one wrap
  // later differs by 65536 and therefore counts as new.
  if (seenAs_[seq] == ext) {
    ++repeats_;
    return true;
  }
  seenAs_[seq] = ext;
  ++unique_;
  highest_ = std::max(highest_, ext);
  // A packet overtaken at the very start lowers first_, so the span from first_ to highest_ still
  // covers it.
  first_ = std::min(first_, ext);
  return false;
}

// ---- Processes

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& stdoutPath, const std::string& stderrPath) {
  process::SpawnOptions options;
  options.program = argv.at(0);
  options.argv = argv;
  for (const auto& [k, v] : env) options.env.push_back(k + "=" + v);
  if (!stdoutPath.empty() || !stderrPath.empty()) {
    // The program writes straight into its files, through a shell that execs
    // it (same pid): a pipe drained by this process could hold the measured
    // program back whenever the benchmark lags behind.
    options.program = "/bin/sh";
    // Once one stream goes to a file, the other is discarded unless it has a path too.
    const std::string out = stdoutPath.empty() ? "/dev/null" : stdoutPath;
    const std::string err = stderrPath.empty() ? "/dev/null" : stderrPath;
    // The last "sh" fills $0, so the program and its arguments become "$@" and reach exec
    // unchanged. Only the two paths are part of the shell text and need quoting.
    options.argv = {"sh", "-c",
                    fmt::format("exec \"$@\" >{} 2>{}", process::ShellQuote(out), process::ShellQuote(err)), "sh"};
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
  }
  auto child = process::Spawn(std::move(options));
  // Behind the shell this catches only a failure to start /bin/sh; a program that is not found
  // shows up later as exit status 127.
  if (!child) Die(fmt::format("cannot start {}: {}", argv.at(0), child.error().Message()));
  child_ = std::move(*child);
}

// Kills a child whose end has not been seen yet and waits up to 30 s for it, so that it does not
// outlive this object.
Process::~Process() {
  if (!status_) {
    (void)child_->Signal(SIGKILL);
    Wait(std::chrono::seconds(30));
  }
}

pid_t Process::Pid() const { return child_->Pid(); }

void Process::Signal(int sig) const {
  // Once the status is known the child has been reaped and its pid may belong to another process,
  // so nothing is sent.
  if (!status_) (void)child_->Signal(sig);
}

// Returns nullopt on timeout. The first status is kept, so later calls answer at once.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const std::optional<int> st = child_->Wait(timeout);
  if (!st) return std::nullopt;
  // Follows the shell convention: a normal exit gives its code, a death by signal gives 128 plus
  // the number, so SIGKILL reads as 137.
  status_ = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
  return status_;
}

// Polls through Wait, so it also records the exit status when the child has ended.
bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

Forwarder StartForwarder(const std::string& program, const Address& to, const std::string& outFile,
                         const std::vector<std::string>& extraArgs) {
  Forwarder f;
  std::vector<std::string> argv{program, "--to", to.Text()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  f.process = std::make_unique<Process>(argv, CurrentEnvironment(), outFile);
  // Waiting for the newline ensures the whole line is there before the port is parsed; a partly
  // written number would give a wrong port.
  if (!WaitForText(outFile, "\n", std::chrono::seconds(10))) Die("udp-forwarder did not start");
  constexpr std::string_view kListening = "listening on ";
  f.input = {"127.0.0.1", static_cast<uint16_t>(std::stoi(ReadFile(outFile).substr(kListening.size())))};
  return f;
}

// A file that cannot be opened gives an empty string, which lets WaitForText poll for a file that
// does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rereads the whole file every 20 ms. The text is looked for before the clock, so even a zero
// timeout checks once.
bool WaitForText(const std::string& path, std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepMs(20);
  }
}

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (keep_) return;
  // With an error_code the removal does not throw for file system errors, which in a destructor
  // would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> env;
  for (const std::string& kv : process::CurrentEnvironment()) {
    // Splits at the first '=', since values may contain more of them.
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

uint16_t FreeTcpPort() { return static_cast<uint16_t>(testsupport::FreeTcpPort()); }
uint16_t FreeUdpPort() { return static_cast<uint16_t>(testsupport::FreeUdpPort()); }

// ---- /proc

std::optional<ProcStats> ReadProcStats(pid_t pid) {
  // Returns nullopt when the stat line cannot be read, as for a process that is gone. The other
  // sources are optional and leave their fields as they were.
  const std::string base = "/proc/" + std::to_string(pid);
  ProcStats s;
  {
    std::ifstream in(base + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The process name may itself contain spaces and parentheses, so fields are counted from the
    // last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // Fields after the name start at "state" (field 3): utime is field 14, stime 15.
    if (fields.size() < 13) return std::nullopt;
    // Index 0 is field 3, hence 14 - 3 = 11 and 15 - 3 = 12.
    const int64_t ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
    // At 100 ticks per second one tick is 10,000,000 ns, too coarse for short runs; cpuNs below is
    // finer.
    s.cpuTicksNs = ticks * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
  }
  {
    std::ifstream in(base + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stoll(line.substr(6));
      if (line.rfind("Threads:", 0) == 0) s.threads = std::stoll(line.substr(8));
    }
  }
  // Sums the nanoseconds on the CPU over the threads alive now. Threads that have ended are
  // missing here, while the tick count above includes them.
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(base + "/task/" + e->d_name + "/schedstat");
      int64_t run = 0;
      if (in >> run) s.cpuNs += run;
    }
    ::closedir(d);
  }
  if (DIR* d = ::opendir((base + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++s.fds;
    }
    ::closedir(d);
  }
  return s;
}

// Counts threads by name, which the kernel cuts to 15 characters. Threads that end during the scan
// are left out.
std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(base.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(base + "/" + e->d_name + "/comm");
      std::string name;
      if (std::getline(in, name)) ++names[name];
    }
    ::closedir(d);
  }
  return names;
}

// Keyed by thread id, so two readings can be subtracted thread by thread even when names repeat.
std::map<pid_t, std::pair<std::string, int64_t>> ThreadRunTimes(pid_t pid) {
  std::map<pid_t, std::pair<std::string, int64_t>> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(base.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(base + "/" + e->d_name + "/comm");
      std::ifstream sched(base + "/" + e->d_name + "/schedstat");
      std::string name;
      int64_t run = 0;
      if (std::getline(comm, name) && (sched >> run)) out[std::stoi(e->d_name)] = {name, run};
    }
    ::closedir(d);
  }
  return out;
}

std::vector<pid_t> ProcessTree(pid_t pid) {
  std::vector<pid_t> all{pid};
  // The list grows while it is walked, which visits the tree breadth first with parents before
  // children. An index is used because push_back may invalidate iterators.
  for (size_t i = 0; i < all.size(); ++i) {
    for (pid_t c : testsupport::ChildrenOf(all[i])) all.push_back(c);
  }
  return all;
}

std::map<pid_t, unsigned long long> Descendants(pid_t pid) { return testsupport::Descendants(pid); }

bool StillAlive(pid_t pid, unsigned long long start) { return testsupport::Alive(pid, start); }

int64_t ThreadCount(pid_t pid) { return testsupport::CountThreads(pid); }

// Tries the wildcard address, so a socket holding the port on a single local address already makes
// this false. The port is free again on return.
bool UdpBindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

namespace {

// Returns -1 for a missing or unreadable file, and `unlimited` for the cgroup word "max".
int64_t ReadNumber(const std::string& path, int64_t unlimited) {
  std::ifstream in(path);
  std::string v;
  if (!(in >> v)) return -1;
  if (v == "max") return unlimited;
  return std::stoll(v);
}

// Tasks on the host now, and those of user `uid`.
std::pair<int64_t, int64_t> CountTasks(uid_t uid) {
  int64_t all = 0, mine = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // Each entry under task is one thread. A process that ends meanwhile fails through taskEc and
    // adds nothing.
    int64_t n = 0;
    std::error_code taskEc;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator(e.path() / "task", taskEc)) ++n;
    all += n;
    struct stat st{};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) mine += n;
  }
  return {all, mine};
}

}  // namespace

// Takes the tightest of several limits and returns its remaining room with a text naming it. With
// pid_max 32768 and 1200 tasks the room is 31568, unless another limit leaves less. Tasks come and
// go, so the result is a snapshot.
TaskRoom FreeTasks() {
  constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max() / 4;
  const auto [all, mine] = CountTasks(::getuid());
  TaskRoom best{kUnlimited, "none"};
  auto consider = [&](int64_t room, std::string what) {
    if (room < best.room) best = {room, std::move(what)};
  };
  if (const int64_t pidMax = ReadNumber("/proc/sys/kernel/pid_max", kUnlimited); pidMax > 0) {
    consider(pidMax - all, fmt::format("kernel.pid_max {} with {} tasks running", pidMax, all));
  }
  if (const int64_t threadsMax = ReadNumber("/proc/sys/kernel/threads-max", kUnlimited); threadsMax > 0) {
    consider(threadsMax - all, fmt::format("kernel.threads-max {} with {} tasks running", threadsMax, all));
  }
  // The pids controller: "N:pids:/path" (v1) or "0::/path" (v2); every
  // ancestor's limit counts too.
  std::ifstream cg("/proc/self/cgroup");
  for (std::string line; std::getline(cg, line);) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string root;
    if (controllers == "pids") {
      root = "/sys/fs/cgroup/pids";
    } else if (controllers.empty() && std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
      root = "/sys/fs/cgroup";
    } else {
      continue;
    }
    // Climbs from the process's own cgroup to the mount root, which is read too because the exit
    // test comes last. Levels without pids files read as -1 and are passed over.
    for (std::filesystem::path p = root + line.substr(b + 1);; p = p.parent_path()) {
      const int64_t max = ReadNumber((p / "pids.max").string(), kUnlimited);
      const int64_t current = ReadNumber((p / "pids.current").string(), 0);
      if (max >= 0 && max < kUnlimited && current >= 0) {
        consider(max - current, fmt::format("pids.max {} of cgroup {} with {} in use", max, p.string(), current));
      }
      if (p.string().size() <= root.size() || p == p.parent_path()) break;
    }
  }
  // Root passes RLIMIT_NPROC.
  rlimit nproc{};
  // The kernel counts threads against this limit, not processes, which is why `mine` is a task
  // count.
  if (::getuid() != 0 && ::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) {
    consider(static_cast<int64_t>(nproc.rlim_cur) - mine,
             fmt::format("RLIMIT_NPROC {} with {} tasks of this user", nproc.rlim_cur, mine));
  }
  return best;
}

int64_t AvailableMemoryKb() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MemAvailable:", 0) == 0) return std::stoll(line.substr(13));
  }
  return 0;
}

// Adds up the samples of one metric over all its label sets; nullopt means there was none, as
// opposed to a sum of 0. The value is what follows the last space, so lines must not end in a
// timestamp.
std::optional<double> MetricValue(const std::string& text, const std::string& name) {
  std::optional<double> sum;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name) || line.size() <= name.size()) continue;
    const char next = line[name.size()];
    // The name must end here, or "packets" would also match "packets_total".
    if (next != ' ' && next != '{') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    sum = sum.value_or(0) + std::strtod(line.c_str() + space + 1, nullptr);
  }
  return sum;
}

std::string MachineLoad() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0;
  in >> one >> five;
  return fmt::format("load average {:.2f} (1 min) {:.2f} (5 min), {} CPUs", one, five, std::thread::hardware_concurrency());
}

// Nearest rank on a sorted copy: for four values, p = 50 takes the 2nd and p = 95 takes the 4th,
// as 3.8 rounds up. The clamp keeps p = 0 at the first value.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

// ---- Flags

std::string OutputDir(const Flags& flags) {
  // A directory that already exists is no error; anything else that prevents creation ends the
  // program here, before results are produced.
  std::string out = flags.Get("out", ".");
  std::error_code made;
  std::filesystem::create_directories(out, made);
  if (made) Die(fmt::format("can't create {}: {}", out, made.message()));
  return out;
}

// Accepts --name=value, --name value and a bare --name, which stores an empty value. The last use
// of a name wins.
Flags::Flags(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) Die(fmt::format("unexpected argument {}", a));
    a = a.substr(2);
    const size_t eq = a.find('=');
    if (eq != std::string::npos) {
      // A value that itself starts with "--" needs the '=' form; "-5" works either way.
      values_[a.substr(0, eq)] = a.substr(eq + 1);
    } else if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) {
      values_[a] = argv[++i];
    } else {
      values_[a] = "";
    }
  }
}

std::string Flags::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  // A bare flag counts as given, so it returns an empty string and not the fallback.
  return it == values_.end() ? fallback : it->second;
}

int64_t Flags::Int(const std::string& name, int64_t fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  // The whole value must be a number, so "10ms" and a bare flag end the program instead of being
  // misread.
  if (ec != std::errc() || end != it->second.data() + it->second.size()) Die(fmt::format("--{}: not an integer", name));
  return v;
}

double Flags::Double(const std::string& name, double fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(it->second.c_str(), &end);
  if (end == it->second.c_str() || *end != '\0') Die(fmt::format("--{}: not a number", name));
  return v;
}

// Parses "1,2,3". An empty value gives an empty list, not the fallback; "1,,2" ends the program,
// while a trailing comma is accepted.
std::vector<int64_t> Flags::IntList(const std::string& name, const std::vector<int64_t>& fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  std::vector<int64_t> out;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || end != piece.data() + piece.size()) Die(fmt::format("--{}: bad list", name));
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace bench
