// stub-transcoder: a light stand-in for the transcoder container, run by the
// local container manager as an image given by its path.
//
// It serves transcoder.Transcoder on LOCALCTR_PUBLISH_ADDR (default 127.0.0.1)
// and GRPC_PORT, and sends RTP at a fixed rate to the udpsink host and port of
// TRANSCODER_ARGS, with the payload type and SSRC given there. Each packet's
// payload starts with a random 64-bit stream ID (big-endian) and the 32-bit
// packet count, so a receiver can tell which run sent it; sequence numbers
// start at 0.
//
// Settings (passed with "-e" through CONTAINER_EXTRA_FLAGS):
//   STUB_MODE      normal (default) | crash: exit 3 at once | mute: Ping never
//                  answers before the caller's deadline
//   STUB_SHUTDOWN  ok (default): Shutdown answers OK and the program ends |
//                  refuse: Shutdown answers UNAVAILABLE and it goes on
//   STUB_PPS       packets per second (default 50)
//   STUB_DIR       a folder: once the file "stop" appears there, sending stops
//                  and "<stream id in hex>.report" is written (atomically) with
//                  "sent=N keyframes=K bitrate=B pid=P"; written again on exit.
//
// SIGTERM and SIGINT end it with status 0.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "transcoder/transcoder.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

std::string Env(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The text after "key=" up to the next blank, in the pipeline text.
std::string PipelineValue(const std::string& args, const std::string& key) {
  for (size_t pos = args.find(key + "="); pos != std::string::npos; pos = args.find(key + "=", pos + 1)) {
    if (pos != 0 && args[pos - 1] != ' ' && args[pos - 1] != ',') continue;
    const size_t start = pos + key.size() + 1;
    const size_t end = args.find_first_of(" ,", start);
    return args.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return "";
}

struct State {
  std::atomic<bool> exiting{false};
  std::atomic<bool> stopped{false};  // sending stopped by the stop file
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> keyframes{0};
  std::atomic<int32_t> bitrate{0};
  uint64_t stream_id = 0;
  std::string dir;
  std::mutex report_mu;

  void WriteReport() {
    if (dir.empty()) return;
    std::lock_guard lock(report_mu);
    const std::string name = fmt::format("{}/{:016x}.report", dir, stream_id);
    const std::string tmp = name + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << fmt::format("sent={} keyframes={} bitrate={} pid={}\n", sent.load(), keyframes.load(), bitrate.load(),
                         ::getpid());
    }
    std::rename(tmp.c_str(), name.c_str());
  }
};

class Service final : public transcoder::Transcoder::Service {
 public:
  Service(State& state, bool mute, bool refuse_shutdown) : state_(state), mute_(mute), refuse_(refuse_shutdown) {}

  grpc::Status Ping(grpc::ServerContext* ctx, const google::protobuf::Empty*, google::protobuf::Empty*) override {
    if (mute_) {
      while (!ctx->IsCancelled() && !state_.exiting.load()) std::this_thread::sleep_for(10ms);
      return {grpc::StatusCode::CANCELLED, "never answered"};
    }
    return grpc::Status::OK;
  }
  grpc::Status RequestKeyFrame(grpc::ServerContext*, const google::protobuf::Empty*,
                               google::protobuf::Empty*) override {
    state_.keyframes.fetch_add(1);
    return grpc::Status::OK;
  }
  grpc::Status SetBitrate(grpc::ServerContext*, const transcoder::SetBitrateRequest* req,
                          google::protobuf::Empty*) override {
    state_.bitrate.store(req->bitrate());
    return grpc::Status::OK;
  }
  grpc::Status SetVideoOutputParams(grpc::ServerContext*, const transcoder::SetVideoOutputParamsRequest*,
                                    transcoder::SetVideoOutputParamsResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status Shutdown(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override {
    if (refuse_) return {grpc::StatusCode::UNAVAILABLE, "shutdown refused"};
    state_.exiting.store(true);
    return grpc::Status::OK;
  }

 private:
  State& state_;
  const bool mute_;
  const bool refuse_;
};

void Send(State& state, const std::string& host, const std::string& port, int pt, uint32_t ssrc, int pps) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    std::fprintf(stderr, "stub: cannot resolve %s:%s\n", host.c_str(), port.c_str());
    return;
  }
  const int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  ::freeaddrinfo(res);
  if (!connected) {
    std::fprintf(stderr, "stub: cannot connect the RTP socket\n");
    if (fd >= 0) ::close(fd);
    return;
  }
  const std::string stop_file = state.dir.empty() ? "" : state.dir + "/stop";
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(pps, 1));
  auto next = std::chrono::steady_clock::now();
  unsigned char pkt[12 + 12 + 100];
  while (!state.exiting.load()) {
    if (!stop_file.empty() && ::access(stop_file.c_str(), F_OK) == 0) {
      state.stopped.store(true);
      state.WriteReport();
      break;
    }
    const uint64_t n = state.sent.load();
    const uint16_t seq = static_cast<uint16_t>(n);
    const uint32_t ts = static_cast<uint32_t>(n * 3000);
    pkt[0] = 0x80;
    pkt[1] = static_cast<unsigned char>((pt & 0x7F) | (n % 10 == 9 ? 0x80 : 0));
    pkt[2] = static_cast<unsigned char>(seq >> 8);
    pkt[3] = static_cast<unsigned char>(seq);
    for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<unsigned char>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) pkt[8 + i] = static_cast<unsigned char>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) pkt[12 + i] = static_cast<unsigned char>(state.stream_id >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) pkt[20 + i] = static_cast<unsigned char>(static_cast<uint32_t>(n) >> (24 - 8 * i));
    for (int i = 0; i < 100; ++i) pkt[24 + i] = static_cast<unsigned char>(n + static_cast<uint64_t>(i));
    if (::send(fd, pkt, sizeof pkt, 0) == static_cast<ssize_t>(sizeof pkt)) state.sent.fetch_add(1);
    next += period;
    std::this_thread::sleep_until(next);
  }
  ::close(fd);
}

}  // namespace

int main() {
  const std::string mode = Env("STUB_MODE", "normal");
  if (mode == "crash") {
    std::fprintf(stderr, "stub: crashing on purpose\n");
    return 3;
  }

  // Stop signals are taken by a thread of their own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  State state;
  state.dir = Env("STUB_DIR");
  state.stream_id = std::random_device{}();
  state.stream_id = (state.stream_id << 32) ^ std::random_device{}();

  const std::string args = Env("TRANSCODER_ARGS");
  const std::string host = PipelineValue(args, "host");
  const std::string port = PipelineValue(args, "port");
  const int pt = std::atoi(PipelineValue(args, "pt").c_str());
  std::string ssrc_text = PipelineValue(args, "ssrc");
  if (auto close = ssrc_text.find(')'); close != std::string::npos) ssrc_text = ssrc_text.substr(close + 1);
  const auto ssrc = static_cast<uint32_t>(std::strtoul(ssrc_text.c_str(), nullptr, 10));
  const int pps = std::atoi(Env("STUB_PPS", "50").c_str());
  if (host.empty() || port.empty()) {
    std::fprintf(stderr, "stub: no udpsink host and port in TRANSCODER_ARGS\n");
    return 2;
  }

  Service service(state, mode == "mute", Env("STUB_SHUTDOWN", "ok") == "refuse");
  grpc::ServerBuilder builder;
  const std::string listen = Env("LOCALCTR_PUBLISH_ADDR", "127.0.0.1") + ":" + Env("GRPC_PORT", "0");
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "stub: cannot serve on %s\n", listen.c_str());
    return 1;
  }
  std::printf("stub transcoder serving on %s, sending to %s:%s\n", listen.c_str(), host.c_str(), port.c_str());
  std::fflush(stdout);

  std::thread signals([&state, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    state.exiting.store(true);
  });
  signals.detach();  // blocked in sigwait until the process ends

  std::thread sender([&] { Send(state, host, port, pt, ssrc, pps); });
  while (!state.exiting.load()) std::this_thread::sleep_for(10ms);
  sender.join();
  server->Shutdown(std::chrono::system_clock::now() + 200ms);
  state.WriteReport();
  std::_Exit(0);  // the signal thread may still wait
}
