// bench-transcoder: a stand-in transcoder container for the benchmarks. The
// local container manager runs it as the image (TRANSCODER_CONTAINER_NAME set
// to this program's path).
//
// It sends RTP at a configured rate at once, before anything else, to the host
// and port of the element "udpsink" in TRANSCODER_ARGS, with the payload type
// and SSRC given there, and serves transcoder.Transcoder on GRPC_PORT (at
// LOCALCTR_PUBLISH_ADDR, default 127.0.0.1):
//   Ping, SetBitrate, SetVideoOutputParams: OK.
//   RequestKeyFrame: the next frame carries the key-frame flag.
//   Shutdown: OK, then the program ends.
// It also ends on SIGTERM/SIGINT and when no Ping came for MAX_PING_TIME
// seconds (0: never).
//
// Packets: RTP version 2, sequence numbers from a random start, 90 kHz
// timestamps of the frame, the marker bit on a frame's last packet, and after
// the header the send time (CLOCK_REALTIME ns, big-endian) and a flags byte
// (bench_util.h), so that the receiver can measure one-way delays.
//
// Settings (environment): BENCH_RATE_PPS packets per second (default 300; 0
// sends nothing), BENCH_FPS frames per second (default 30; a frame's packets
// leave back to back), BENCH_PACKET_BYTES datagram size (default 1200),
// BENCH_REPORT_DIR where "<GRPC_PORT>.report" is written once sending starts:
// "HOST PORT SSRC PID".

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "bench_util.h"
#include "transcoder/transcoder.grpc.pb.h"

namespace {

std::string Env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

int64_t EnvInt(const char* name, int64_t fallback) {
  const std::string v = Env(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (*end != '\0') bench::Die(fmt::format("bench-transcoder: {} is not a number", name));
  return n;
}

// The value of `key=` in the first element's properties after `from` (0 when absent).
std::string Property(std::string_view text, size_t from, std::string_view key) {
  const std::string needle = fmt::format(" {}=", key);
  const size_t at = text.find(needle, from);
  if (at == std::string_view::npos) return {};
  const size_t start = at + needle.size();
  const size_t end = text.find_first_of(" !", start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

struct Target {
  bench::Address destination;
  uint8_t payloadType = 96;
  uint32_t ssrc = 0;
};

Target ParsePipeline(std::string_view text) {
  Target t;
  const size_t sink = text.rfind("udpsink");
  if (sink == std::string_view::npos) bench::Die("bench-transcoder: no udpsink in TRANSCODER_ARGS");
  const std::string host = Property(text, sink, "host");
  const std::string port = Property(text, sink, "port");
  auto addr = bench::ParseAddress(host + ":" + port);
  if (!addr) bench::Die(fmt::format("bench-transcoder: bad udpsink destination {}:{}", host, port));
  t.destination = *addr;
  if (std::string pt = Property(text, 0, "pt"); !pt.empty()) {
    t.payloadType = static_cast<uint8_t>(std::strtoul(pt.c_str(), nullptr, 10) & 0x7F);
  }
  if (size_t s = text.find("ssrc=(uint)"); s != std::string_view::npos) {
    t.ssrc = static_cast<uint32_t>(std::strtoul(std::string(text.substr(s + 11, 12)).c_str(), nullptr, 10));
  }
  return t;
}

std::atomic<bool> gStop{false};
std::atomic<bool> gKeyFrameRequested{false};
std::atomic<int64_t> gLastPingNs{0};

class TranscoderService final : public transcoder::Transcoder::Service {
 public:
  grpc::Status RequestKeyFrame(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override {
    gKeyFrameRequested.store(true);
    return grpc::Status::OK;
  }
  grpc::Status SetVideoOutputParams(grpc::ServerContext*, const transcoder::SetVideoOutputParamsRequest*,
                                    transcoder::SetVideoOutputParamsResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status SetBitrate(grpc::ServerContext*, const transcoder::SetBitrateRequest*, google::protobuf::Empty*) override {
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override {
    gLastPingNs.store(bench::MonotonicNs());
    return grpc::Status::OK;
  }
  grpc::Status Shutdown(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override {
    gStop.store(true);
    return grpc::Status::OK;
  }
};

void Send(const Target& target, int64_t ratePps, int64_t fps, size_t packetBytes, const std::string& reportPath) {
  bench::UdpSocket socket(0, 1 << 20);
  socket.Connect(target.destination);
  std::mt19937 rng(std::random_device{}());
  uint16_t seq = static_cast<uint16_t>(rng());
  std::vector<uint8_t> buf(packetBytes);
  const int64_t perFrame = std::max<int64_t>(1, (ratePps + fps / 2) / fps);
  const int64_t frameNs = perFrame * 1'000'000'000 / ratePps;
  const int64_t start = bench::MonotonicNs();
  int64_t next = start;
  for (uint64_t frame = 0; !gStop.load(); ++frame) {
    const uint8_t flags = gKeyFrameRequested.exchange(false) ? bench::kFlagKeyFrame : 0;
    const auto rtpTime = static_cast<uint32_t>((next - start) / 1000 * 9 / 100);  // 90 kHz
    for (int64_t i = 0; i < perFrame; ++i) {
      bench::PacketInfo info{.sequence = seq++, .timestamp = rtpTime, .ssrc = target.ssrc,
                             .sendNs = bench::RealtimeNs(), .flags = flags, .marker = i + 1 == perFrame};
      bench::WritePacket(buf, target.payloadType, info);
      socket.Send(buf);
    }
    if (frame == 0 && !reportPath.empty()) {
      // Written after the first frame, so a reader never waits for the first datagram.
      const std::string tmp = reportPath + ".tmp";
      std::ofstream(tmp) << fmt::format("{} {} {} {}\n", target.destination.host, target.destination.port, target.ssrc,
                                        ::getpid());
      std::rename(tmp.c_str(), reportPath.c_str());
    }
    next += frameNs;
    const int64_t now = bench::MonotonicNs();
    if (now - next > 1'000'000'000) next = now;  // starved for a second: do not burst to catch up
    const timespec ts{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
}

}  // namespace

int main() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const int64_t grpcPort = EnvInt("GRPC_PORT", 0);
  if (grpcPort <= 0) bench::Die("bench-transcoder: GRPC_PORT is required");
  const Target target = ParsePipeline(Env("TRANSCODER_ARGS"));
  const int64_t ratePps = EnvInt("BENCH_RATE_PPS", 300);
  const int64_t fps = std::max<int64_t>(1, EnvInt("BENCH_FPS", 30));
  const auto packetBytes = static_cast<size_t>(std::max<int64_t>(EnvInt("BENCH_PACKET_BYTES", 1200),
                                                                 static_cast<int64_t>(bench::kMinPacketBytes)));
  const int64_t maxPingNs = EnvInt("MAX_PING_TIME", 30) * 1'000'000'000;
  std::string reportPath;
  if (std::string dir = Env("BENCH_REPORT_DIR"); !dir.empty()) reportPath = fmt::format("{}/{}.report", dir, grpcPort);

  std::thread sender;
  if (ratePps > 0) {
    sender = std::thread(Send, target, ratePps, fps, packetBytes, reportPath);
  } else if (!reportPath.empty()) {
    std::ofstream(reportPath) << fmt::format("{} {} {} {}\n", target.destination.host, target.destination.port,
                                             target.ssrc, ::getpid());
  }

  TranscoderService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(fmt::format("{}:{}", Env("LOCALCTR_PUBLISH_ADDR", "127.0.0.1"), grpcPort),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    gStop.store(true);
    if (sender.joinable()) sender.join();
    bench::Die(fmt::format("bench-transcoder: cannot serve on port {}", grpcPort));
  }

  gLastPingNs.store(bench::MonotonicNs());
  const timespec tick{0, 50'000'000};
  while (!gStop.load()) {
    if (::sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
    if (maxPingNs > 0 && bench::MonotonicNs() - gLastPingNs.load() > maxPingNs) break;
  }
  gStop.store(true);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  if (sender.joinable()) sender.join();
  return 0;
}
