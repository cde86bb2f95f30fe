// Per-datagram cost of the RTP relay on loopback, beside the codec and buffer
// operations it is made of. Datagrams carry 1200-byte RTP packets.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtp/packet.h"
#include "rtp/retranslator.h"
#include "stamped_packet.h"

// Every heap allocation of the process, to count those of the relay per packet.
namespace {
std::atomic<uint64_t> gAllocations{0};

// The loop the single-output benchmarks relay on; made once, before any is measured.
const std::shared_ptr<rtp::RelayEngine>& BenchEngine() {
  static const std::shared_ptr<rtp::RelayEngine> engine = [] {
    auto made = rtp::RelayEngine::Create(1, "bench-relay");
    if (!made) throw std::runtime_error(made.error().Message());
    return *made;
  }();
  return engine;
}
}  // namespace

// g++ pairs the malloc below with the frees of the replaced deletes and, once
// both are inlined, takes them for a mismatch; they are this file's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr size_t kPacketSize = 1200;
constexpr uint32_t kSsrc = 42;

// Rewrites the sequence number and timestamp of a packet made by PacketBytes
// (the fixed header is laid out as in the benchmark packets).
using stamped::Renumber;

std::vector<uint8_t> PacketBytes(uint16_t seq, uint32_t ts) {
  rtp::Packet p;
  p.Header.PayloadType = 96;
  p.Header.SequenceNumber = seq;
  p.Header.Timestamp = ts;
  p.Header.SSRC = kSsrc;
  p.Payload.assign(kPacketSize - rtp::kFixedHeaderSize, 0x5A);
  std::vector<uint8_t> b;
  rtp::Serialize(p, b);
  return b;
}

class Udp {
 public:
  Udp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  void SendTo(uint16_t port, const std::vector<uint8_t>& b) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Sends the datagrams with as few system calls as the kernel allows.
  void SendBatchTo(uint16_t port, const std::vector<std::vector<uint8_t>>& packets, size_t first, size_t n) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    static thread_local std::vector<iovec> iov(64);
    static thread_local std::vector<mmsghdr> msgs(64);
    if (iov.size() < n) {
      iov.resize(n);
      msgs.resize(n);
    }
    for (size_t i = 0; i < n; ++i) {
      const auto& p = packets[(first + i) % packets.size()];
      iov[i] = {const_cast<uint8_t*>(p.data()), p.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &a;
      msgs[i].msg_hdr.msg_namelen = sizeof a;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t done = 0; done < n;) {
      int s = ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (s <= 0) break;
      done += static_cast<size_t>(s);
    }
  }
  // Receives up to `n` datagrams; returns how many came before a second passed without one.
  size_t RecvBatch(size_t n) const {
    static thread_local std::vector<uint8_t> storage(64 * 2048);
    static thread_local std::vector<iovec> iov(64);
    static thread_local std::vector<mmsghdr> msgs(64);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) break;
      const size_t want = std::min<size_t>(64, n - got);
      for (size_t i = 0; i < want; ++i) {
        iov[i] = {storage.data() + i * 2048, 2048};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int r = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (r > 0) got += static_cast<size_t>(r);
    }
    return got;
  }
  // Receives one datagram; false after a second without one.
  bool Recv(std::vector<uint8_t>& into) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    return ::recv(fd_, into.data(), into.size(), 0) >= 0;
  }

 private:
  int fd_;
  uint16_t port_;
};

void BM_Parse(benchmark::State& state) {
  auto bytes = PacketBytes(1, 1);
  for (auto _ : state) {
    rtp::Packet p;
    benchmark::DoNotOptimize(rtp::Parse(bytes, p));
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Parse);

void BM_Serialize(benchmark::State& state) {
  rtp::Packet p;
  rtp::Parse(PacketBytes(1, 1), p);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rtp::Serialize(p, out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Serialize);

// Steady state of a full 30 s window: every push stores one packet and evicts
// one, from the received bytes as the relay does (parse view, copy into blocks).
void BM_PushToBuffer(benchmark::State& state) {
  Udp sink;
  auto r = *rtp::NewRTPRetranslator(":0", "127.0.0.1:" + std::to_string(sink.Port()), 30000, logger::Logger(), BenchEngine());
  std::vector<uint8_t> bytes = PacketBytes(0, 0);
  uint32_t i = 0;
  auto push = [&] {
    Renumber(bytes, static_cast<uint16_t>(i), i * 300);  // 300 packets/s at 90 kHz
    ++i;
    r->PushToBuffer(std::span<const uint8_t>(bytes));
  };
  while (r->Stats().BufferEntries < 9000 && i < 20000) push();
  for (auto _ : state) push();
  state.counters["entries"] = static_cast<double>(r->Stats().BufferEntries);
  r->Stop();
}
BENCHMARK(BM_PushToBuffer);

// Steady state of a buffer held at its byte budget (4 MiB) by packets of one
// RTP time, which the window never evicts: every push makes room by evicting
// the oldest, a segment's worth at a time.
void BM_PushToBufferAtBudget(benchmark::State& state) {
  Udp sink;
  auto r = *rtp::NewRTPRetranslator(":0", "127.0.0.1:" + std::to_string(sink.Port()),
                                    rtp::BufferLimits{.windowMs = 30000, .maxBytes = size_t{4} << 20}, logger::Logger(),
                                    BenchEngine());
  std::vector<uint8_t> bytes = PacketBytes(0, 0);
  uint32_t i = 0;
  auto push = [&] {
    Renumber(bytes, static_cast<uint16_t>(i), 90000);
    ++i;
    r->PushToBuffer(std::span<const uint8_t>(bytes));
  };
  while (r->Stats().BufferBudgetEvictions == 0) push();
  for (auto _ : state) push();
  const rtp::RelayStats s = r->Stats();
  state.counters["entries"] = static_cast<double>(s.BufferEntries);
  state.counters["buffer_bytes"] = static_cast<double>(s.BufferBytes);
  r->Stop();
}
BENCHMARK(BM_PushToBufferAtBudget);

// Memory the buffer holds per stored 1200-byte packet with a full 30 s window
// at 300 packets/s (9000 entries): its byte blocks, their links and the index
// slots of the stored entries.
void BM_BufferBytesPerPacket(benchmark::State& state) {
  Udp sink;
  for (auto _ : state) {
    auto r = *rtp::NewRTPRetranslator(":0", "127.0.0.1:" + std::to_string(sink.Port()), 30000, logger::Logger(), BenchEngine());
    std::vector<uint8_t> bytes = PacketBytes(0, 0);
    for (uint32_t i = 0; i < 12000; ++i) {
      Renumber(bytes, static_cast<uint16_t>(i), i * 300);
      r->PushToBuffer(std::span<const uint8_t>(bytes));
    }
    const double entries = static_cast<double>(r->Stats().BufferEntries);
    state.counters["entries"] = entries;
    state.counters["bytes_per_packet"] = static_cast<double>(r->BufferFootprintBytes()) / entries;
    state.counters["packet_size"] = static_cast<double>(kPacketSize);
    r->Stop();
  }
}
BENCHMARK(BM_BufferBytesPerPacket)->Iterations(1);

// Heap allocations per relayed packet in steady state: the buffer already
// holds a full 30 s window (9000 entries), then 30000 datagrams go through the
// running relay in bursts of 16. Counts every allocation of the process during
// that time (the sender and receiver here allocate nothing). `strict`: with
// the source check (RTP_STRICT_SOURCE), the sender being the learned one.
void RelaySteadyAllocs(benchmark::State& state, bool strict) {
  Udp sender, receiver;
  auto r = *rtp::NewRTPRetranslator(":0", "127.0.0.1:" + std::to_string(receiver.Port()), 30000, logger::Logger(), BenchEngine());
  if (strict) r->StrictSource(kSsrc);
  std::vector<std::vector<uint8_t>> packets(16, PacketBytes(0, 0));
  uint32_t i = 0;
  for (; i < 12000; ++i) {
    Renumber(packets[0], static_cast<uint16_t>(i), i * 300);
    r->PushToBuffer(std::span<const uint8_t>(packets[0]));
  }
  r->Start();
  // A first round warms the loop thread's read storage and the socket paths.
  auto round = [&](uint32_t count) {
    uint64_t got = 0;
    for (uint32_t sent = 0; sent < count; sent += 16) {
      for (size_t k = 0; k < 16; ++k, ++i) Renumber(packets[k], static_cast<uint16_t>(i), i * 300);
      sender.SendBatchTo(r->ListenPort(), packets, 0, 16);
      got += receiver.RecvBatch(16);
    }
    return got;
  };
  round(1600);
  for (auto _ : state) {
    const uint64_t before = gAllocations.load();
    const uint64_t got = round(30000);
    const uint64_t allocations = gAllocations.load() - before;
    state.counters["allocs_per_packet"] = got == 0 ? -1.0 : static_cast<double>(allocations) / static_cast<double>(got);
    state.counters["relayed"] = static_cast<double>(got);
  }
  state.counters["entries"] = static_cast<double>(r->Stats().BufferEntries);
  r->Stop();
}
void BM_RelaySteadyAllocs(benchmark::State& state) { RelaySteadyAllocs(state, false); }
BENCHMARK(BM_RelaySteadyAllocs)->Iterations(1)->UseRealTime();
void BM_RelaySteadyAllocsStrict(benchmark::State& state) { RelaySteadyAllocs(state, true); }
BENCHMARK(BM_RelaySteadyAllocsStrict)->Iterations(1)->UseRealTime();

// Sender -> receiver directly, one datagram at a time: the loopback baseline.
void BM_DirectRoundTrip(benchmark::State& state) {
  Udp sender, receiver;
  auto bytes = PacketBytes(0, 0);
  std::vector<uint8_t> buf(2048);
  for (auto _ : state) {
    sender.SendTo(receiver.Port(), bytes);
    if (!receiver.Recv(buf)) state.SkipWithError("lost");
  }
}
BENCHMARK(BM_DirectRoundTrip)->UseRealTime();

// Sender -> relay -> receiver, one datagram at a time: latency through the relay.
void BM_RelayRoundTrip(benchmark::State& state) {
  Udp sender, receiver;
  auto r = *rtp::NewRTPRetranslator(":0", "127.0.0.1:" + std::to_string(receiver.Port()), 30000, logger::Logger(), BenchEngine());
  r->Start();
  std::vector<uint8_t> buf(2048);
  uint16_t seq = 0;
  for (auto _ : state) {
    sender.SendTo(r->ListenPort(), PacketBytes(seq, seq * 300u));
    ++seq;
    if (!receiver.Recv(buf)) state.SkipWithError("lost");
  }
  r->Stop();
}
BENCHMARK(BM_RelayRoundTrip)->UseRealTime();

// Bursts of `range(0)` datagrams through the relay, sent with sendmmsg and
// received with recvmmsg so that the relay's own cost dominates: throughput.
// `strict`: with the source check, the sender being the learned one.
void RelayBurst(benchmark::State& state, bool strict) {
  Udp sender, receiver;
  auto r = *rtp::NewRTPRetranslator(":0", "127.0.0.1:" + std::to_string(receiver.Port()), 30000, logger::Logger(), BenchEngine());
  if (strict) r->StrictSource(kSsrc);
  r->Start();
  const int burst = static_cast<int>(state.range(0));
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 4096; ++i) packets.push_back(PacketBytes(static_cast<uint16_t>(i), i * 300u));
  size_t next = 0;
  int64_t lost = 0;
  for (auto _ : state) {
    sender.SendBatchTo(r->ListenPort(), packets, next, static_cast<size_t>(burst));
    next += static_cast<size_t>(burst);
    lost += burst - static_cast<int64_t>(receiver.RecvBatch(static_cast<size_t>(burst)));
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.counters["lost"] = static_cast<double>(lost);
  r->Stop();
}
void BM_RelayBurst(benchmark::State& state) { RelayBurst(state, false); }
BENCHMARK(BM_RelayBurst)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
void BM_RelayBurstStrict(benchmark::State& state) { RelayBurst(state, true); }
BENCHMARK(BM_RelayBurstStrict)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

// CPU time (ns) the thread of this process named `name` has run so far, from
// its schedstat; -1 when there is no such thread.
int64_t ThreadCpuNs(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    int64_t ns = -1;
    std::ifstream(task.path() / "schedstat") >> ns;
    return ns;
  }
  return -1;
}

// The relay's own CPU per datagram in full batches, `range(0)` 1 with the
// source check: each iteration queues 2048 datagrams at a new relay before it
// starts, then lets it relay them all (reads of 64) while the receiver drains
// them; the run time of the relay's loop thread (schedstat) over that span is
// divided by the datagrams relayed. The sender and receiver run on the
// benchmark's thread and are not in it, nor is most of what other load on the
// machine does to wall-clock figures.
void BM_RelayCpu(benchmark::State& state) {
  constexpr size_t kQueued = 2048;
  const std::string thread = "bench-relay-0";
  auto engine = rtp::RelayEngine::Create(1, "bench-relay");
  if (!engine) {
    state.SkipWithError("no relay engine");
    return;
  }
  Udp sender, receiver;
  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < kQueued; ++i) packets.push_back(PacketBytes(static_cast<uint16_t>(i), i * 300u));
  int64_t cpu = 0;
  uint64_t relayed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto r = *rtp::NewRTPRetranslator(":0", "127.0.0.1:" + std::to_string(receiver.Port()), 30000, logger::Logger(),
                                      *engine);
    if (state.range(0) != 0) r->StrictSource(kSsrc);
    for (size_t at = 0; at < kQueued; at += 64) sender.SendBatchTo(r->ListenPort(), packets, at, 64);
    const int64_t before = ThreadCpuNs(thread);
    state.ResumeTiming();
    r->Start();
    const uint64_t got = receiver.RecvBatch(kQueued);
    state.PauseTiming();
    cpu += ThreadCpuNs(thread) - before;
    relayed += got;
    r->Stop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(relayed));
  state.counters["relay_cpu_ns_per_datagram"] = relayed == 0 ? -1.0 : static_cast<double>(cpu) / static_cast<double>(relayed);
  state.counters["lost"] = static_cast<double>(state.iterations() * kQueued - relayed);
  (*engine)->Stop();
}
BENCHMARK(BM_RelayCpu)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
