#include "service_harness.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>

#include "ports.h"
#include "service.h"

#ifndef BENCH_BUILD_DIR
#define BENCH_BUILD_DIR "build"
#endif
#ifndef BENCH_TRANSCODER_PATH
#define BENCH_TRANSCODER_PATH BENCH_BUILD_DIR "/tools/stub-transcoder/stub-transcoder"
#endif
#ifndef BENCH_FORWARDER_PATH
#define BENCH_FORWARDER_PATH BENCH_BUILD_DIR "/bench/system/udp-forwarder"
#endif

namespace bench {
namespace {

// A block of `size` ports bindable now for TCP and UDP, held against the
// tests and other benchmarks (their lock files); a large one may have to
// wait until those running beside this one release theirs.
std::unique_ptr<testsupport::PortBlock> ReservePorts(int size) {
  const int64_t giveUp = MonotonicNs() + 180'000'000'000;
  for (;;) {
    try {
      return std::make_unique<testsupport::PortBlock>(size);
    } catch (const std::runtime_error& e) {
      if (MonotonicNs() > giveUp) Die(fmt::format("no free block of {} ports: {}", size, e.what()));
      SleepMs(500);
    }
  }
}

template <typename Call>
grpc::Status Timed(Call call, int64_t* elapsedNs) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  const int64_t start = MonotonicNs();
  grpc::Status status = call(ctx);
  if (elapsedNs != nullptr) *elapsedNs = MonotonicNs() - start;
  return status;
}

}  // namespace

Programs Programs::FromFlags(const Flags& flags) {
  const std::string dir = flags.Get("build-dir", BENCH_BUILD_DIR);
  Programs p;
  p.service = flags.Get("service", dir + "/siptranslator");
  p.platform = dir + "/fake-platform";
  p.containerManager = dir + "/tools/containerd-local/siptranslator-localctr";
  p.transcoder = flags.Get("transcoder", flags.Has("build-dir") ? dir + "/tools/stub-transcoder/stub-transcoder"
                                                                  : BENCH_TRANSCODER_PATH);
  p.forwarder = flags.Get("forwarder", flags.Has("build-dir") ? dir + "/bench/system/udp-forwarder"
                                                                : BENCH_FORWARDER_PATH);
  for (const std::string* path : {&p.service, &p.platform, &p.containerManager, &p.transcoder, &p.forwarder}) {
    if (::access(path->c_str(), X_OK) != 0) Die(fmt::format("missing program {} (build it first)", *path));
  }
  return p;
}

Service::Service(ServiceOptions options) : options_(std::move(options)), dir_("siptranslator-bench") {
  reportDir_ = dir_.Path() + "/reports";
  std::filesystem::create_directories(reportDir_);
  logPath_ = dir_.Path() + "/service.log";

  const std::string platformOut = dir_.Path() + "/platform.out";
  platform_ = std::make_unique<Process>(std::vector<std::string>{options_.programs.platform, "--listen", "127.0.0.1:0"},
                                        CurrentEnvironment(), platformOut, dir_.Path() + "/platform.err");
  if (!WaitForText(platformOut, "listening on ", std::chrono::seconds(30))) {
    dir_.Keep();
    Die("the stand-in platform did not start; see " + dir_.Path());
  }
  std::string platformAddr;
  {
    std::istringstream lines(ReadFile(platformOut));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("listening on ", 0) == 0) platformAddr = line.substr(13);
    }
  }

  grpcPort_ = FreeTcpPort();
  // Checked and held rather than guessed: a port another program holds would
  // only be skipped, but one it takes after the service's probe fails the output.
  ports_ = ReservePorts(options_.portRange);
  minPort_ = ports_->Min();
  // The tests' minimal service settings, with this harness's platform, ports
  // and transcoder.
  std::map<std::string, std::string> env = testsupport::BaseServiceEnv();
  const std::map<std::string, std::string> harness = {
      {"GRPC_PORT", std::to_string(grpcPort_)},
      {"TRANSCODER_CONTAINER_NAME", options_.programs.transcoder},
      {"CONTAINER_MANAGER", options_.programs.containerManager},
      {"CONTAINER_EXTRA_FLAGS",
       fmt::format("-e,BENCH_RATE_PPS={},-e,BENCH_FPS={},-e,BENCH_PACKET_BYTES={},-e,BENCH_REPORT_DIR={}",
                   options_.ratePps, options_.framesPerSecond, options_.packetBytes, reportDir_)},
      {"TRANSCODER_MIN_PORT", std::to_string(minPort_)},
      {"TRANSCODER_MAX_PORT", std::to_string(minPort_ + options_.portRange - 1)},
      {"PING_TIME_SEC", "5"},
      {"SIPTRANSLATOR_HOST", "127.0.0.1"},
      {"CAPI_GW_ADDRESSES", platformAddr},
      {"MK_GW_ADDRESSES", platformAddr},
      {"SIPTRANSLATOR_VERSION", "bench"},
  };
  for (const auto& [k, v] : harness) env[k] = v;
  for (const auto& [k, v] : options_.env) env[k] = v;
  httpPort_ = static_cast<uint16_t>(std::stoi(env.at("HTTP_PORT")));
  service_ = std::make_unique<Process>(std::vector<std::string>{options_.programs.service}, env, logPath_,
                                       dir_.Path() + "/service.err");

  channel_ = grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpcPort_), grpc::InsecureChannelCredentials());
  stub_ = siptranslator::Siptranslator::NewStub(channel_);
  const int64_t deadline = MonotonicNs() + 30'000'000'000;
  for (;;) {
    const grpc::Status s = SetVideoOutputParams();
    if (s.error_code() == grpc::StatusCode::UNIMPLEMENTED) break;
    if (!service_->Running() || MonotonicNs() > deadline) {
      dir_.Keep();
      Die(fmt::format("the service did not start ({}); logs in {}", s.error_message(), dir_.Path()));
    }
    SleepMs(50);
  }
  if (options_.keepAlive) keepAlive_ = std::thread([this] { keepAlive(); });
}

void Service::keepAlive() {
  std::unique_lock lock(liveMu_);
  while (!liveCv_.wait_for(lock, std::chrono::seconds(5), [&] { return stopping_; })) {
    const auto outputs = live_;
    lock.unlock();
    for (const auto& [event, id] : outputs) SetOutputLive(event, id);
    lock.lock();
  }
}

Service::~Service() {
  Stop(std::chrono::seconds(60));
  http_.reset();
  if (platform_) {
    platform_->Signal(SIGTERM);
    platform_->Wait(std::chrono::seconds(10));
  }
}

std::optional<int> Service::Stop(std::chrono::milliseconds timeout, int64_t* elapsedNs) {
  {
    std::lock_guard lock(liveMu_);
    stopping_ = true;
  }
  liveCv_.notify_all();
  if (keepAlive_.joinable()) keepAlive_.join();
  if (!service_) return 0;
  stub_.reset();
  channel_.reset();
  const int64_t start = MonotonicNs();
  service_->Signal(SIGTERM);
  auto status = service_->Wait(timeout);
  if (elapsedNs != nullptr) *elapsedNs = MonotonicNs() - start;
  service_.reset();  // SIGKILL when it did not end
  return status;
}

std::optional<std::string> Service::Metrics() {
  if (!http_) {
    http_ = std::make_unique<httplib::Client>("127.0.0.1", httpPort_);
    http_->set_keep_alive(true);
    http_->set_connection_timeout(5);
    http_->set_read_timeout(10);
  }
  auto res = http_->Get("/metrics");
  if (!res || res->status != 200) return std::nullopt;
  return std::move(res->body);
}

grpc::Status Service::AddOutput(const std::string& eventId, const std::string& outputId, const Address& videoAddr,
                                int64_t* elapsedNs) {
  siptranslator::AddOutputRequest req;
  req.set_eventid(eventId);
  req.set_sessionid("bench-session");
  auto* out = req.mutable_output();
  out->set_id(outputId);
  out->set_videoaddr(videoAddr.Text());
  out->set_videocodec(siptranslator::H264);
  out->set_videopayload(96);
  out->set_videotype(siptranslator::ALL);
  auto* q = out->mutable_quality();
  q->set_width(320);
  q->set_height(240);
  q->set_bitratekbitsec(300);
  q->set_framerate(static_cast<int32_t>(options_.framesPerSecond));
  google::protobuf::Empty resp;
  grpc::Status status =
      Timed([&](grpc::ClientContext& ctx) { return stub_->AddOutput(&ctx, req, &resp); }, elapsedNs);
  if (status.ok()) {
    std::lock_guard lock(liveMu_);
    live_.emplace(eventId, outputId);
  }
  return status;
}

Address Service::AddRelayOutput(const std::string& eventId, const std::string& outputId, const Address& sink,
                                std::chrono::milliseconds timeout) {
  const auto known = ReportFiles();
  if (auto s = AddOutput(eventId, outputId, sink); !s.ok()) {
    KeepLogs();
    Die(fmt::format("AddOutput {}: {}", outputId, s.error_message()));
  }
  auto report = WaitForNewReport(known, timeout);
  if (!report) {
    KeepLogs();
    Die(fmt::format("the transcoder of output {} did not start", outputId));
  }
  return report->rtpDestination;
}

grpc::Status Service::RemoveOutput(const std::string& eventId, const std::string& outputId, int64_t* elapsedNs) {
  siptranslator::RemoveOutputRequest req;
  req.set_eventid(eventId);
  req.set_outputid(outputId);
  {
    std::lock_guard lock(liveMu_);
    live_.erase({eventId, outputId});
  }
  google::protobuf::Empty resp;
  return Timed([&](grpc::ClientContext& ctx) { return stub_->RemoveOutput(&ctx, req, &resp); }, elapsedNs);
}

grpc::Status Service::SetOutputLive(const std::string& eventId, const std::string& outputId, int64_t* elapsedNs) {
  siptranslator::SetOutputLiveRequest req;
  req.set_eventid(eventId);
  req.set_outputid(outputId);
  google::protobuf::Empty resp;
  return Timed([&](grpc::ClientContext& ctx) { return stub_->SetOutputLive(&ctx, req, &resp); }, elapsedNs);
}

grpc::Status Service::RequestKeyFrame(const std::string& eventId, const std::string& outputId, int64_t* elapsedNs) {
  siptranslator::RequestKeyFrameRequest req;
  req.set_eventid(eventId);
  req.set_outputid(outputId);
  google::protobuf::Empty resp;
  return Timed([&](grpc::ClientContext& ctx) { return stub_->RequestKeyFrame(&ctx, req, &resp); }, elapsedNs);
}

grpc::Status Service::SetBitrate(const std::string& eventId, const std::string& outputId, int32_t bitrate,
                                 int64_t* elapsedNs) {
  siptranslator::SetBitrateRequest req;
  req.set_eventid(eventId);
  req.set_outputid(outputId);
  req.set_bitrate(bitrate);
  google::protobuf::Empty resp;
  return Timed([&](grpc::ClientContext& ctx) { return stub_->SetBitrate(&ctx, req, &resp); }, elapsedNs);
}

grpc::Status Service::RequestNack(const std::string& outputId, uint16_t seq, uint16_t mask, int64_t* elapsedNs) {
  siptranslator::RequestNackRequest req;
  req.set_outputid(outputId);
  auto* pair = req.add_nacks();
  pair->set_packetid(seq);
  pair->set_lostpackets(mask);
  google::protobuf::Empty resp;
  return Timed([&](grpc::ClientContext& ctx) { return stub_->RequestNack(&ctx, req, &resp); }, elapsedNs);
}

grpc::Status Service::SetVideoOutputParams(int64_t* elapsedNs) {
  siptranslator::VideoOutputParamsRequest req;
  req.set_eventid("bench");
  req.set_outputid("bench");
  google::protobuf::Empty resp;
  return Timed([&](grpc::ClientContext& ctx) { return stub_->SetVideoOutputParams(&ctx, req, &resp); }, elapsedNs);
}

std::set<std::string> Service::ReportFiles() const {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(reportDir_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".report")) out.insert(e.path().string());
  }
  return out;
}

std::optional<TranscoderReport> Service::WaitForNewReport(const std::set<std::string>& known,
                                                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const std::string& f : ReportFiles()) {
      if (known.contains(f)) continue;
      std::istringstream in(ReadFile(f));
      std::string host;
      unsigned port = 0;
      TranscoderReport r;
      if (in >> host >> port >> r.ssrc >> r.pid) {
        r.file = f;
        r.rtpDestination = {host, static_cast<uint16_t>(port)};
        return r;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    SleepMs(5);
  }
}

}  // namespace bench
