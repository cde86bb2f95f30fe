// The whole system on one machine, as `make demo` runs it: the built service
// with the local container manager and the reference transcoder, the stand-in
// platform (in this process), a "SIP endpoint" socket in this process that
// records every datagram and forwards it to a GStreamer receiver (depayload,
// decode, raw grey frames on disk). One output per test, low resolution, for a
// few seconds: frames decode and are not blank, the stream keeps up with its
// source, a NACKed packet arrives twice byte-identical, a key-frame request
// reaches the encoder, and SIGTERM leaves no process behind.

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/conference_page.h"
#include "platform/fake_platform.h"
#include "rtp/packet.h"
#include "siptranslator/siptranslator.grpc.pb.h"
#include "child.h"
#include "ports.h"
#include "proc.h"
#include "temp_dir.h"
#include "service.h"
#include "udp.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrameRate = 10;
constexpr int kBitrateKbit = 300;
// An output not confirmed by SetOutputLive for this long is dropped; the test
// streams for longer than that.
constexpr int kMaxPingTimeSec = 6;
constexpr auto kStreamFor = std::chrono::seconds(kMaxPingTimeSec + 2);
constexpr char kEventID[] = "e2e-event";
constexpr char kSlug[] = "e2e-conference";
constexpr char kOutputID[] = "e2e-output";

using testsupport::BuildDir;
using testsupport::FreeUdpPort;

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

bool ExecutableInPath(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// --- key frames in RTP payloads ----------------------------------------------

// H.264 (RFC 6184): an IDR slice alone, in a STAP-A, or the start of an FU-A.
bool H264KeyFrameStart(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  const int type = p[0] & 0x1F;
  if (type == 5) return true;
  if (type == 24) {
    for (size_t off = 1; off + 3 <= p.size();) {
      const size_t size = (static_cast<size_t>(p[off]) << 8) | p[off + 1];
      if ((p[off + 2] & 0x1F) == 5) return true;
      off += 2 + size;
    }
    return false;
  }
  return type == 28 && p.size() >= 2 && (p[1] & 0x80) != 0 && (p[1] & 0x1F) == 5;
}

// VP8 (RFC 7741): the first packet of partition 0 of a frame whose P bit is 0.
bool Vp8KeyFrameStart(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  size_t off = 1;
  if ((p[0] & 0x80) != 0) {
    if (p.size() < 2) return false;
    const uint8_t ext = p[1];
    off = 2;
    if ((ext & 0x80) != 0) off += off < p.size() && (p[off] & 0x80) != 0 ? 2 : 1;
    if ((ext & 0x40) != 0) ++off;
    if ((ext & 0x30) != 0) ++off;
  }
  const bool start = (p[0] & 0x10) != 0 && (p[0] & 0x07) == 0;
  return start && off < p.size() && (p[off] & 0x01) == 0;
}

// --- the SIP endpoint ------------------------------------------------------------

// Receives on 127.0.0.1 (a port of its own), keeps every copy of every
// datagram by sequence number, counts key frames and forwards each datagram
// unchanged to the receiver's port.
class SipEndpoint {
 public:
  using KeyTest = bool (*)(std::span<const uint8_t>);

  // The socket gives up waiting every 100 ms so that the thread sees stop_ in time.
  SipEndpoint(KeyTest is_key, int forward_port)
      : is_key_(is_key), socket_(100ms), forward_port_(static_cast<uint16_t>(forward_port)) {
    thread_ = std::thread([this] { run(); });
  }

  ~SipEndpoint() {
    stop_ = true;
    thread_.join();
  }

  int Port() const { return socket_.Port(); }

  size_t Packets() const {
    std::lock_guard lock(mu_);
    return packets_;
  }
  std::optional<uint16_t> LastSeq() const {
    std::lock_guard lock(mu_);
    return last_seq_;
  }
  std::vector<std::vector<uint8_t>> Copies(uint16_t seq) const {
    std::lock_guard lock(mu_);
    auto it = copies_.find(seq);
    return it == copies_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
  }
  size_t KeyFrames() const {
    std::lock_guard lock(mu_);
    return keyframes_;
  }
  size_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  size_t Malformed() const {
    std::lock_guard lock(mu_);
    return malformed_;
  }
  // Every SSRC seen.
  std::set<uint32_t> Ssrcs() const {
    std::lock_guard lock(mu_);
    return ssrcs_;
  }
  // The largest step forward from one new sequence number to the next (1
  // for an unbroken stream), how often it went back, and how often the time
  // stamp did.
  uint16_t LargestSeqStep() const {
    std::lock_guard lock(mu_);
    return largest_seq_step_;
  }
  size_t SeqBack() const {
    std::lock_guard lock(mu_);
    return seq_back_;
  }
  size_t TimestampsBack() const {
    std::lock_guard lock(mu_);
    return timestamps_back_;
  }

  // How much later frames arrive, relative to their RTP time stamps, at the
  // end of the stream than at its start (ms): the median lag of the frames of
  // the last `window` minus that of the first `window` after `since`. An
  // encoder that keeps up stays near 0; one that falls behind grows without
  // end. nullopt when either window holds fewer than 5 frames.
  std::optional<double> LagGrowthMs(std::chrono::steady_clock::time_point since,
                                    std::chrono::milliseconds window) const {
    std::lock_guard lock(mu_);
    std::vector<double> first, last;
    const auto end = lags_.empty() ? since : lags_.back().first;
    for (const auto& [at, lag] : lags_) {
      if (at < since) continue;
      if (at - since <= window) first.push_back(lag);
      if (end - at <= window && at - since > window) last.push_back(lag);
    }
    if (first.size() < 5 || last.size() < 5) return std::nullopt;
    auto median = [](std::vector<double>& v) {
      std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
      return v[v.size() / 2];
    };
    return median(last) - median(first);
  }

 private:
  void run() {
    while (!stop_) {
      const auto got = socket_.Recv();
      if (!got || got->empty()) continue;
      std::span<const uint8_t> d(*got);
      socket_.SendTo(forward_port_, d);
      rtp::Packet pkt;
      const bool ok = !rtp::Parse(d, pkt).has_value();
      std::lock_guard lock(mu_);
      ++packets_;
      bytes_ += d.size();
      if (!ok) {
        ++malformed_;
        continue;
      }
      auto& copies = copies_[pkt.Header.SequenceNumber];
      copies.emplace_back(d.begin(), d.end());
      if (copies.size() > 1) continue;
      ssrcs_.insert(pkt.Header.SSRC);
      if (last_seq_) {
        const auto step = static_cast<uint16_t>(pkt.Header.SequenceNumber - *last_seq_);
        if (step >= 0x8000) {
          ++seq_back_;
        } else {
          largest_seq_step_ = std::max(largest_seq_step_, step);
        }
      }
      if (last_ts_ && static_cast<int32_t>(pkt.Header.Timestamp - *last_ts_) < 0) ++timestamps_back_;
      last_seq_ = pkt.Header.SequenceNumber;
      if (!last_ts_ || *last_ts_ != pkt.Header.Timestamp) {
        // A new frame: its arrival against its media time, on a time stamp
        // unwrapped from the first one (90 kHz clock).
        const auto now = std::chrono::steady_clock::now();
        if (last_ts_) ts_unwrapped_ += static_cast<int32_t>(pkt.Header.Timestamp - *last_ts_);
        last_ts_ = pkt.Header.Timestamp;
        const double arrival_ms = std::chrono::duration<double, std::milli>(now - created_).count();
        lags_.emplace_back(now, arrival_ms - static_cast<double>(ts_unwrapped_) / 90.0);
      }
      if (is_key_(pkt.Payload) && last_key_ts_ != pkt.Header.Timestamp) {
        last_key_ts_ = pkt.Header.Timestamp;
        ++keyframes_;
      }
    }
  }

  KeyTest is_key_;
  testsupport::UdpSocket socket_;
  const uint16_t forward_port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mu_;  // guards the members below
  size_t packets_ = 0;
  size_t bytes_ = 0;
  size_t malformed_ = 0;
  std::optional<uint16_t> last_seq_;
  std::set<uint32_t> ssrcs_;
  uint16_t largest_seq_step_ = 0;
  size_t seq_back_ = 0;
  size_t timestamps_back_ = 0;
  std::map<uint16_t, std::vector<std::vector<uint8_t>>> copies_;
  size_t keyframes_ = 0;
  std::optional<uint32_t> last_key_ts_;
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::optional<uint32_t> last_ts_;
  int64_t ts_unwrapped_ = 0;
  std::vector<std::pair<std::chrono::steady_clock::time_point, double>> lags_;  // per frame, ms
};

// --- processes --------------------------------------------------------------------

// Adds every process below `root` to `seen` (pid -> start time).
void RecordDescendants(pid_t root, std::map<pid_t, unsigned long long>& seen) {
  for (const auto& [pid, start] : testsupport::Descendants(root)) seen[pid] = start;
}

// The recorded processes that still run (zombies have ended).
std::vector<pid_t> StillRunning(const std::map<pid_t, unsigned long long>& seen) {
  std::vector<pid_t> out;
  for (const auto& [pid, start] : seen) {
    if (testsupport::Alive(pid, start)) out.push_back(pid);
  }
  return out;
}

// --- frames ---------------------------------------------------------------------------

// The complete grey frames the receiver wrote, oldest first.
std::vector<std::vector<uint8_t>> CompleteFrames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& n : names) {
    std::string data = testsupport::ReadFile(n);
    if (data.size() == static_cast<size_t>(kWidth) * kHeight) frames.emplace_back(data.begin(), data.end());
  }
  return frames;
}

double Variance(const std::vector<uint8_t>& f) {
  double sum = 0, sq = 0;
  for (uint8_t v : f) {
    sum += v;
    sq += static_cast<double>(v) * v;
  }
  const double mean = sum / static_cast<double>(f.size());
  return sq / static_cast<double>(f.size()) - mean * mean;
}

double MeanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(std::max<size_t>(1, a.size()));
}

// --- the test -----------------------------------------------------------------------

struct Case {
  std::string name;
  siptranslator::VideoCodec codec;
  std::string caps;     // of the RTP stream
  std::string decode;   // the elements from depayloader to decoder
  std::string encoder;  // GStreamer factory of the transcoder's encoder
  SipEndpoint::KeyTest is_key;
  bool remove_before_stop;  // RemoveOutput first, or SIGTERM with the output running
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class WholeSystemTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!ExecutableInPath("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    for (const char* exe : {"/siptranslator", "/tools/containerd-local/siptranslator-localctr",
                            "/tools/transcoder/siptranslator-transcoder"}) {
      ASSERT_EQ(access((BuildDir() + exe).c_str(), X_OK), 0) << BuildDir() + exe << " is not built";
    }
    ASSERT_FALSE(dir_.Path().empty());
    fs::create_directories(dir_.Path() + "/frames");
  }

  void TearDown() override {
    stopKeeper();
    if (service_ && !service_->Wait(0ms)) {
      RecordDescendants(service_->Pid(), tree_);
      service_->Signal(SIGTERM);
      if (!service_->Wait(40s)) service_.reset();  // SIGKILL
    }
    // Whatever ran below the service and is still there goes now.
    for (pid_t pid : StillRunning(tree_)) kill(pid, SIGTERM);
    testsupport::WaitUntil([&] { return StillRunning(tree_).empty(); }, 5s);
    for (pid_t pid : StillRunning(tree_)) kill(pid, SIGKILL);
    endpoint_.reset();
    receiver_.reset();
  }

  // The platform with its conference page, the receiver, the SIP endpoint and
  // the service, configured as the demo configures it; the containers show
  // `source`, with `extra_flags` (",-e,NAME=value..." ) added to their settings.
  void startSystem(const Case& c, const std::string& source, const std::string& extra_flags,
                   const platform::ConferencePage::Options& page_options) {
    const std::string home = EnvOr("HOME", dir_.Path());
    auto started = platform::FakePlatform::Start();
    ASSERT_TRUE(started) << started.error().Message();
    platform_ = std::move(*started);
    platform_->SetSlug(kEventID, kSlug);
    auto served = platform::ConferencePage::Start(page_options);
    ASSERT_TRUE(served) << served.error().Message();
    page_ = std::move(*served);

    // The receiver: depayload, decode, raw grey frames of the output's size.
    const int recv_port = FreeUdpPort();
    const std::string frames = dir_.Path() + "/frames";
    std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
    const std::string pipeline = fmt::format(
        "udpsrc address=127.0.0.1 port={} caps={} ! rtpjitterbuffer latency=200 ! {} ! videoconvert ! videoscale ! "
        "video/x-raw,format=GRAY8,width={},height={} ! multifilesink location={}/frame-%05d.gray max-files=40",
        recv_port, c.caps, c.decode, kWidth, kHeight, frames);
    std::istringstream words(pipeline);
    for (std::string w; words >> w;) argv.push_back(w);
    auto spawned = testsupport::Child::Start({.argv = argv,
                                              .env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home},
                                              .stdout_path = dir_.Path() + "/receiver.out",
                                              .stderr_path = dir_.Path() + "/receiver.err"});
    ASSERT_TRUE(spawned) << spawned.error().Message();
    receiver_ = std::move(*spawned);

    endpoint_ = std::make_unique<SipEndpoint>(c.is_key, recv_port);
    ASSERT_GT(endpoint_->Port(), 0);

    // The service, configured as the demo configures it.
    const int http_port = testsupport::FreeTcpPort();
    const int grpc_port = testsupport::FreeTcpPort();
    const int min_port = 20000 + (getpid() % 300) * 100;
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + home,
        fmt::format("HTTP_PORT={}", http_port),
        fmt::format("PPROF_PORT={}", testsupport::FreeTcpPort()),
        fmt::format("GRPC_PORT={}", grpc_port),
        "TRANSCODER_CONTAINER_NAME=siptranslator-transcoder",
        fmt::format("TRANSCODER_MIN_PORT={}", min_port),
        fmt::format("TRANSCODER_MAX_PORT={}", min_port + 99),
        "PING_TIME_SEC=2",
        "CONTAINER_MANAGER=" + BuildDir() + "/tools/containerd-local/siptranslator-localctr",
        // The moving test picture on the virtual display: the capture pipeline
        // of production, without a browser start on a loaded machine.
        fmt::format("CONTAINER_EXTRA_FLAGS=-e,TRANSCODER_SOURCE={},-e,TRANSCODER_DISPLAY_SIZE={}x{}{}", source,
                    kWidth * 2, kHeight * 2, extra_flags),
        "FRONT_RECORD_URL=" + page_->BaseURL(),
        "NET_INTERFACE_NAME=lo",
        "USE_NET_INTERFACE_LISTENERS=false",
        "CAPI_GW_ADDRESSES=" + platform_->Address(),
        "CAPI_GW_USE_TLS=false",
        "COOKIE_DOMAIN=127.0.0.1",
        "MK_GW_ADDRESSES=" + platform_->Address(),
        "MK_GW_USE_TLS=false",
        "CONSUL_ENABLED=false",
        "CONSUL_AGENT_HTTP_ADDR=127.0.0.1:1",
        "CONSUL_TOKEN=unused",
        "CONSUL_SERVICE_GROUP=siptranslator",
        "CONSUL_SERVICE_CHECK_PROTOCOL=http",
        "CONSUL_SERVICE_CHECK_ENDPOINT=/ping",
        fmt::format("SIP_TRANSLATOR_MAX_PING_TIME_SEC={}", kMaxPingTimeSec),
        "SIPTRANSLATOR_VERSION=v0.0.0-e2e",
    };
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
      env.push_back(std::string("TMPDIR=") + tmp);
    }
    auto service = testsupport::Child::Start({.argv = {BuildDir() + "/siptranslator"},
                                              .env = env,
                                              .stdout_path = dir_.Path() + "/service.out",
                                              .stderr_path = dir_.Path() + "/service.err"});
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return service_->Stdout().find("Start serve at") != std::string::npos; },
                                       60s, 100ms))
        << context();

    http_port_ = http_port;
    stub_ = siptranslator::Siptranslator::NewStub(
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpc_port), grpc::InsecureChannelCredentials()));
  }

  // Adds the one output of the test, of the given picture size.
  grpc::Status addOutput(const Case& c, int width = kWidth, int height = kHeight) {
    siptranslator::AddOutputRequest add;
    add.set_eventid(kEventID);
    add.set_sessionid("e2e-session");
    siptranslator::Output* out = add.mutable_output();
    out->set_id(kOutputID);
    out->set_videoaddr(fmt::format("127.0.0.1:{}", endpoint_->Port()));
    out->set_videocodec(c.codec);
    out->set_videopayload(96);
    out->set_videotype(siptranslator::ALL);
    out->mutable_quality()->set_width(width);
    out->mutable_quality()->set_height(height);
    out->mutable_quality()->set_bitratekbitsec(kBitrateKbit);
    out->mutable_quality()->set_framerate(kFrameRate);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    google::protobuf::Empty resp;
    return stub_->AddOutput(&ctx, add, &resp);
  }

  std::string serviceLog() const {
    if (!service_) return {};
    std::string all = service_->Stdout() + service_->Stderr();
    return all.size() > 6000 ? "..." + all.substr(all.size() - 6000) : all;
  }
  std::string context() const {
    std::string recv = receiver_ ? receiver_->Stdout() + receiver_->Stderr() : std::string();
    return "\n--- service log (tail):\n" + serviceLog() + "\n--- receiver:\n" + recv.substr(0, 2000);
  }

  void startKeeper(siptranslator::Siptranslator::Stub* stub) {
    keeper_ = std::thread([this, stub] {
      std::unique_lock lock(keeper_mu_);
      while (!keeper_stop_) {
        lock.unlock();
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 5s);
        siptranslator::SetOutputLiveRequest req;
        req.set_eventid(kEventID);
        req.set_outputid(kOutputID);
        google::protobuf::Empty resp;
        if (stub->SetOutputLive(&ctx, req, &resp).ok()) ++live_ok_;
        lock.lock();
        keeper_cv_.wait_for(lock, 1s, [&] { return keeper_stop_; });
      }
    });
  }
  void stopKeeper() {
    {
      std::lock_guard lock(keeper_mu_);
      keeper_stop_ = true;
    }
    keeper_cv_.notify_all();
    if (keeper_.joinable()) keeper_.join();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<platform::FakePlatform> platform_;
  std::unique_ptr<platform::ConferencePage> page_;
  std::unique_ptr<testsupport::Child> receiver_;
  std::unique_ptr<SipEndpoint> endpoint_;
  std::unique_ptr<testsupport::Child> service_;
  std::unique_ptr<siptranslator::Siptranslator::Stub> stub_;
  int http_port_ = 0;
  std::map<pid_t, unsigned long long> tree_;  // every process seen below the service

  std::thread keeper_;
  std::mutex keeper_mu_;
  std::condition_variable keeper_cv_;
  bool keeper_stop_ = false;  // guarded by keeper_mu_
  std::atomic<int> live_ok_{0};
};

TEST_P(WholeSystemTest, VideoReachesTheSipEndpointAndEverythingEnds) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startSystem(c, EnvOr("SIPTRANSLATOR_E2E_SOURCE", "testpicture"), {}, {}));
  auto* stub = stub_.get();
  auto call = [&](auto method, const auto& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    google::protobuf::Empty resp;
    return ((*stub).*method)(&ctx, req, &resp);
  };
  const std::string frames = dir_.Path() + "/frames";
  grpc::Status st = addOutput(c);
  ASSERT_TRUE(st.ok()) << st.error_message() << context();
  startKeeper(stub);
  // The keeper uses the stub: it ends before the stub does, however the
  // test body ends.
  struct KeeperStop {
    std::function<void()> stop;
    ~KeeperStop() { stop(); }
  } keeper_stop{[this] { stopKeeper(); }};

  // Video arrives at the SIP endpoint.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return endpoint_->Packets() >= 30; }, 120s, 100ms))
      << "packets: " << endpoint_->Packets() << context();
  const auto streaming_since = std::chrono::steady_clock::now();
  RecordDescendants(service_->Pid(), tree_);
  EXPECT_EQ(endpoint_->Malformed(), 0u);

  // A NACK for a packet that arrived: it arrives a second time, byte-identical.
  const auto nacked = endpoint_->LastSeq();
  ASSERT_TRUE(nacked);
  siptranslator::RequestNackRequest nack;
  nack.set_outputid(kOutputID);
  nack.add_nacks()->set_packetid(*nacked);
  st = call(&siptranslator::Siptranslator::Stub::RequestNack, nack);
  ASSERT_TRUE(st.ok()) << st.error_message() << context();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return endpoint_->Copies(*nacked).size() >= 2; }, 20s))
      << "packet " << *nacked << " arrived " << endpoint_->Copies(*nacked).size() << " time(s)" << context();
  const auto copies = endpoint_->Copies(*nacked);
  EXPECT_EQ(copies[0], copies[1]) << "the re-sent packet differs from the first copy";

  // A key-frame request reaches the encoder, and a key frame follows.
  // Right after its start the service's channel to the transcoder may still be
  // waiting to reconnect (the call then fails with Unavailable): ask again.
  siptranslator::RequestKeyFrameRequest key;
  key.set_eventid(kEventID);
  key.set_outputid(kOutputID);
  size_t keys_before = 0;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        keys_before = endpoint_->KeyFrames();
        st = call(&siptranslator::Siptranslator::Stub::RequestKeyFrame, key);
        return st.ok();
      },
      30s, 2s))
      << st.error_message() << context();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string log = service_->Stdout();
        return log.find("pli written") != std::string::npos &&
               log.find("key frame requested from " + c.encoder) != std::string::npos;
      },
      20s))
      << context();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return endpoint_->KeyFrames() > keys_before; }, 20s))
      << "key frames before the request: " << keys_before << context();

  // Frames decode; the picture is neither blank nor frozen.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CompleteFrames(frames).size() >= 8; }, 60s, 250ms))
      << "frames: " << CompleteFrames(frames).size() << context();
  const auto decoded = CompleteFrames(frames);
  EXPECT_GT(Variance(decoded.back()), 50.0) << "the newest frame is blank";
  EXPECT_GT(MeanAbsDiff(decoded.front(), decoded.back()), 0.5) << "the picture does not move";

  // SetOutputLive keeps the output beyond the longest time without one.
  std::this_thread::sleep_until(streaming_since + kStreamFor);
  const size_t packets = endpoint_->Packets();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return endpoint_->Packets() > packets + 5; }, 20s))
      << "the video stopped" << context();
  EXPECT_TRUE(platform_->Calls(platform::kRemoveOutputSipTranslator).empty()) << "the output was dropped" << context();
  // Not falling behind: a trend, with a bound far above what a loaded
  // machine's stalls add (an encoder slower than real time adds seconds).
  const auto growth = endpoint_->LagGrowthMs(streaming_since, 2s);
  ASSERT_TRUE(growth) << "too few frames to follow the lag" << context();
  EXPECT_LT(*growth, 2000.0) << "the stream falls behind its source" << context();
  RecordProperty("lag_growth_ms", static_cast<int>(*growth));
  EXPECT_GE(live_ok_.load(), kMaxPingTimeSec);
  RecordProperty("frames", static_cast<int>(decoded.size()));
  RecordProperty("variance", static_cast<int>(Variance(decoded.back())));
  RecordProperty("motion_x100", static_cast<int>(100 * MeanAbsDiff(decoded.front(), decoded.back())));
  RecordProperty("packets", static_cast<int>(endpoint_->Packets()));
  RecordProperty("keyframes", static_cast<int>(endpoint_->KeyFrames()));

  // The end: every process below the service goes, and it exits with 0.
  RecordDescendants(service_->Pid(), tree_);
  ASSERT_GE(tree_.size(), 2u) << "the container manager and the transcoder ran";
  RecordProperty("processes_below_service", static_cast<int>(tree_.size()));
  if (c.remove_before_stop) {
    siptranslator::RemoveOutputRequest rm;
    rm.set_eventid(kEventID);
    rm.set_outputid(kOutputID);
    st = call(&siptranslator::Siptranslator::Stub::RemoveOutput, rm);
    ASSERT_TRUE(st.ok()) << st.error_message() << context();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return StillRunning(tree_).empty(); }, 30s)) << context();
    stopKeeper();
  }
  service_->Signal(SIGTERM);
  auto rc = service_->Wait(60s);
  ASSERT_TRUE(rc) << "no exit within 60 s of SIGTERM" << context();
  EXPECT_EQ(*rc, 0) << context();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return StillRunning(tree_).empty(); }, 20s))
      << "left behind: " << fmt::format("{}", fmt::join(StillRunning(tree_), " ")) << context();
  if (!c.remove_before_stop) {
    // Shutdown stops the running translator and tells the media controller.
    EXPECT_NE(service_->Stdout().find("KillAllContainers done"), std::string::npos) << context();
    bool told = false;
    for (const auto& call : platform_->Calls(platform::kRemoveOutputSipTranslator)) {
      told = told || (call.event_id == kEventID && call.output_id == kOutputID);
    }
    EXPECT_TRUE(told) << context();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, WholeSystemTest,
    testing::Values(
        Case{"H264", siptranslator::H264, "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96",
             "rtph264depay ! h264parse ! avdec_h264", "x264enc", H264KeyFrameStart, true},
        Case{"VP8", siptranslator::VP8, "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=96",
             "rtpvp8depay ! vp8dec", "vp8enc", Vp8KeyFrameStart, false}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// --- the browser of the reference transcoder --------------------------------------------

// Chromium's processes below `root`: its browser process, or its renderers.
// Chromium rewrites the command lines of the processes it starts into one
// text: the options are looked for anywhere in it.
std::vector<pid_t> ChromiumBelow(pid_t root, bool renderers) {
  auto isChromium = [](pid_t pid, std::string* cmdOut) {
    std::string cmd = testsupport::ProcFile(pid, "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmdOut != nullptr) *cmdOut = cmd;
    return cmd.rfind("/usr/lib/chromium/", 0) == 0 || cmd.find("chromium ") != std::string::npos;
  };
  std::vector<pid_t> found;
  for (const auto& [pid, start] : testsupport::Descendants(root)) {
    std::string cmd;
    if (!isChromium(pid, &cmd)) continue;
    const bool typed = cmd.find("--type=") != std::string::npos;
    const bool renderer = cmd.find("--type=renderer") != std::string::npos;
    if (renderers) {
      if (renderer) found.push_back(pid);
      continue;
    }
    // The browser is the top of its tree: a helper it has just forked shows
    // the browser's command line until it runs its own.
    const auto st = testsupport::ProcStat(pid);
    if (!typed && !(st && isChromium(st->ppid, nullptr))) found.push_back(pid);
  }
  return found;
}

bool Running(pid_t pid) {
  auto st = testsupport::ProcStat(pid);
  return st && st->state != 'Z';
}

// The receiver's frames by their number.
std::map<int, std::vector<uint8_t>> NumberedFrames(const std::string& dir) {
  std::map<int, std::vector<uint8_t>> frames;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    int n = 0;
    if (std::sscanf(name.c_str(), "frame-%d.gray", &n) != 1) continue;
    std::string data = testsupport::ReadFile(e.path().string());
    if (data.size() == static_cast<size_t>(kWidth) * kHeight) {
      frames.emplace(n, std::vector<uint8_t>(data.begin(), data.end()));
    }
  }
  return frames;
}

// Whether frames numbered above `after` show a live page: the newest is not
// blank and differs from one half a second before it (the page's ball and
// clock move; a frozen or black screen does neither).
bool LivePageAfter(const std::string& dir, int after) {
  const auto frames = NumberedFrames(dir);
  if (frames.empty()) return false;
  const auto& [newest, last] = *frames.rbegin();
  const auto earlier = frames.find(newest - kFrameRate / 2);
  if (earlier == frames.end() || earlier->first <= after) return false;
  return Variance(last) > 50.0 && MeanAbsDiff(earlier->second, last) > 0.5;
}

int NewestFrame(const std::string& dir) {
  const auto frames = NumberedFrames(dir);
  return frames.empty() ? -1 : frames.rbegin()->first;
}

// The paint time the stand-in page stamps across the top of every frame (a
// row of black/white blocks: white, black, the low 32 bits of the time in ms
// since the epoch, their parity); nullopt where no row reads.
std::optional<uint32_t> PageStamp(const std::vector<uint8_t>& f) {
  constexpr int kBlocks = 35;
  auto row = [&](int y) -> std::optional<uint32_t> {
    int bits[kBlocks];
    for (int i = 0; i < kBlocks; ++i) {
      const int x = static_cast<int>((i + 0.5) * kWidth / kBlocks);
      int total = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) total += f[static_cast<size_t>((y + dy) * kWidth + x + dx)];
      }
      bits[i] = total / 9 >= 128 ? 1 : 0;
    }
    if (bits[0] != 1 || bits[1] != 0) return std::nullopt;
    uint32_t value = 0;
    int ones = 0;
    for (int i = 2; i < 34; ++i) {
      value = (value << 1) | static_cast<uint32_t>(bits[i]);
      ones += bits[i];
    }
    if (ones % 2 != bits[34]) return std::nullopt;
    return value;
  };
  for (int y = std::max(1, kHeight * 3 / 100); y < kHeight / 6; y += 2) {
    if (auto v = row(y)) return v;
  }
  return std::nullopt;
}

// Watches the receiver's frames for the first one of a page painted after
// `since` (by its stamp): when it arrived, and how long after its paint.
class FirstPaintedAfter {
 public:
  FirstPaintedAfter(std::string dir, std::chrono::system_clock::time_point since)
      : dir_(std::move(dir)),
        since_ms_(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count())) {
    thread_ = std::thread([this] { run(); });
  }
  ~FirstPaintedAfter() {
    stop_ = true;
    thread_.join();
  }
  // The newest frames' paint times relative to `since` (ms; "?" where none
  // reads), oldest first: what a missing frame looked like.
  std::string Newest(size_t n) const {
    const auto frames = NumberedFrames(dir_);
    std::vector<std::string> out;
    for (auto it = frames.rbegin(); it != frames.rend() && out.size() < n; ++it) {
      const auto stamp = PageStamp(it->second);
      const std::string after = stamp ? std::to_string(static_cast<int32_t>(*stamp - since_ms_)) : "?";
      out.push_back(fmt::format("{}:{}", it->first, after));
    }
    std::reverse(out.begin(), out.end());
    return fmt::format("{}", fmt::join(out, " "));
  }
  // When that frame was first seen, and its paint-to-arrival lag in ms.
  std::optional<std::pair<std::chrono::steady_clock::time_point, int>> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void run() {
    std::set<std::string> read;
    while (!stop_ && !Seen()) {
      std::error_code ec;
      // Incremented with an error code: the receiver removes old frames meanwhile.
      for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().string();
        if (read.contains(name)) continue;
        const std::string data = testsupport::ReadFile(name);
        if (data.size() != static_cast<size_t>(kWidth) * kHeight) continue;  // still being written
        read.insert(name);
        const auto stamp = PageStamp(std::vector<uint8_t>(data.begin(), data.end()));
        if (!stamp) continue;
        const auto after = static_cast<int32_t>(*stamp - since_ms_);
        if (after <= 0 || after > 60'000) continue;
        const auto now_ms = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        std::lock_guard lock(mu_);
        seen_.emplace(std::chrono::steady_clock::now(), static_cast<int32_t>(now_ms - *stamp));
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  const std::string dir_;
  const uint32_t since_ms_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, int>> seen_;  // guarded by mu_
  std::thread thread_;
};

// The reference transcoder showing the stand-in page in Chromium.
class BrowserRecoveryTest : public WholeSystemTest {
 protected:
  void SetUp() override {
    WholeSystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::getenv("CHROMIUM_PATH") == nullptr && !ExecutableInPath("chromium")) {
      GTEST_SKIP() << "chromium is not installed";
    }
    if (!ExecutableInPath("Xvfb") && access("/usr/lib/xorg/Xorg", X_OK) != 0) {
      GTEST_SKIP() << "no X server (Xvfb or Xorg) is installed";
    }
  }
};

TEST_P(BrowserRecoveryTest, AKilledOrHungBrowserIsReplacedWhileTheStreamGoesOn) {
  const Case& c = GetParam();
  // The default settings: the recovery measured is the one a container has.
  ASSERT_NO_FATAL_FAILURE(startSystem(c, "browser", "", {}));
  grpc::Status st = addOutput(c);
  ASSERT_TRUE(st.ok()) << st.error_message() << context();
  startKeeper(stub_.get());
  struct KeeperStop {
    std::function<void()> stop;
    ~KeeperStop() { stop(); }
  } keeper_stop{[this] { stopKeeper(); }};
  const std::string frames = dir_.Path() + "/frames";
  const pid_t service = service_->Pid();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return LivePageAfter(frames, -1); }, 120s, 100ms))
      << "frames: " << NumberedFrames(frames).size() << context();
  ASSERT_EQ(ChromiumBelow(service, false).size(), 1u) << context();
  // Of a restart's time, what the page took from its navigation to its paint.
  const std::string started_log = service_->Stdout();
  if (const size_t at = started_log.find("page painted "); at != std::string::npos) {
    RecordProperty("first_paint_after_navigation_ms",
                   std::atoi(started_log.c_str() + at + std::strlen("page painted ")));
  }

  struct Fault {
    const char* name;
    int signal;
    bool renderers;      // to the renderers, else to the browser process
    bool new_browser;    // healed by another browser, else by the same one opening the page again
    const char* logged;  // the transcoder's line, passed on by the service
  };
  const Fault faults[] = {
      {"browser killed", SIGKILL, false, true, "browser restarted: the browser exited (signal: killed)"},
      {"renderers stopped", SIGSTOP, true, true, "browser restarted: the page did not answer within "},
      {"renderers killed", SIGKILL, true, false, "browser restarted: the page crashed"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    RecordDescendants(service, tree_);
    const std::vector<pid_t> old_browser = ChromiumBelow(service, false);
    ASSERT_EQ(old_browser.size(), 1u) << context();
    // Its own renderers only: those of a browser killed before may still be ending.
    const std::vector<pid_t> targets = f.renderers ? ChromiumBelow(old_browser[0], true) : old_browser;
    ASSERT_FALSE(targets.empty()) << context();
    const char* kind = f.renderers ? (f.signal == SIGSTOP ? "hung" : "crashed") : "killed";
    FirstPaintedAfter painted(frames, std::chrono::system_clock::now());
    const auto sent = std::chrono::steady_clock::now();
    for (pid_t pid : targets) kill(pid, f.signal);

    int replaced_at = -1;
    if (f.new_browser) {
      // Another browser takes over, and the broken one goes with all it started.
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            const auto now = ChromiumBelow(service, false);
            return now.size() == 1 && now[0] != old_browser[0];
          },
          30s, 20ms))
          << context();
      replaced_at = NewestFrame(frames);
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] {
            return std::none_of(targets.begin(), targets.end(), Running) && !Running(old_browser[0]);
          },
          10s))
          << context();
    } else {
      // The same browser shows the page again in a renderer of its own.
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            const auto now = ChromiumBelow(old_browser[0], true);
            return std::none_of(targets.begin(), targets.end(), Running) && !now.empty() &&
                   std::none_of(now.begin(), now.end(),
                                [&](pid_t p) { return std::find(targets.begin(), targets.end(), p) != targets.end(); });
          },
          30s, 20ms))
          << context();
      replaced_at = NewestFrame(frames);
    }
    // Frames captured after that show the page again.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LivePageAfter(frames, replaced_at + kFrameRate / 2); }, 30s, 50ms))
        << "newest frame " << NewestFrame(frames) << context();
    // From the signal to the first frame at the receiver of a page painted
    // after it, and how long that frame took from its paint to the receiver:
    // a measure only (the moving frames above are the check), -1 when no
    // frame read so.
    if (testsupport::WaitUntil([&] { return painted.Seen().has_value(); }, 10s)) {
      const auto [live_at, lag_ms] = *painted.Seen();
      RecordProperty(fmt::format("{}_to_live_ms", kind),
                     static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(live_at - sent).count()));
      RecordProperty(fmt::format("{}_frame_lag_ms", kind), lag_ms);
    } else {
      RecordProperty(fmt::format("{}_to_live_ms", kind), -1);
      std::printf("%s: no frame read as painted after the fault; the newest frames' paint times after it: %s\n",
                  f.name, painted.Newest(12).c_str());
    }
    // One stream all along: the same SSRC, sequence numbers and time stamps
    // going on, and the output still there.
    EXPECT_EQ(endpoint_->Ssrcs().size(), 1u);
    EXPECT_EQ(endpoint_->SeqBack(), 0u);
    EXPECT_LE(endpoint_->LargestSeqStep(), 20) << "packets lost or the numbering started anew";
    EXPECT_EQ(endpoint_->TimestampsBack(), 0u);
    EXPECT_TRUE(platform_->Calls(platform::kRemoveOutputSipTranslator).empty())
        << "the output was dropped" << context();
    if (!f.new_browser) {
      EXPECT_EQ(ChromiumBelow(service, false), old_browser) << context();
    }
    // Why, as the transcoder told it on its console (known only from there).
    EXPECT_TRUE(testsupport::WaitUntil([&] { return service_->Stdout().find(f.logged) != std::string::npos; }, 10s))
        << context();
    const std::string log = service_->Stdout();
    // What the restart itself took, as the transcoder saw it.
    if (const size_t at = log.rfind("page shown again after "); at != std::string::npos) {
      RecordProperty(fmt::format("{}_restart_ms", kind),
                     std::atoi(log.c_str() + at + std::strlen("page shown again after ")));
    }
  }
  const size_t packets = endpoint_->Packets();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return endpoint_->Packets() > packets + 5; }, 20s)) << context();
}

TEST_P(BrowserRecoveryTest, ABrowserFailingMoreOftenThanAllowedEndsTheOutput) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startSystem(c, "browser", ",-e,BROWSER_MAX_RESTARTS=1", {}));
  grpc::Status st = addOutput(c);
  ASSERT_TRUE(st.ok()) << st.error_message() << context();
  startKeeper(stub_.get());
  struct KeeperStop {
    std::function<void()> stop;
    ~KeeperStop() { stop(); }
  } keeper_stop{[this] { stopKeeper(); }};
  const pid_t service = service_->Pid();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return endpoint_->Packets() >= 10; }, 120s, 100ms)) << context();

  // The first failure is healed, the second is one too many.
  std::vector<pid_t> browser = ChromiumBelow(service, false);
  ASSERT_EQ(browser.size(), 1u) << context();
  kill(browser[0], SIGKILL);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const auto now = ChromiumBelow(service, false);
        return now.size() == 1 && now[0] != browser[0];
      },
      30s, 20ms))
      << context();
  browser = ChromiumBelow(service, false);
  ASSERT_EQ(browser.size(), 1u) << context();
  RecordDescendants(service, tree_);
  kill(browser[0], SIGKILL);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return !platform_->Calls(platform::kRemoveOutputSipTranslator).empty(); }, 60s, 50ms))
      << context();
  EXPECT_NE(service_->Stdout().find("the browser was restarted 1 times within 300 s and failed again"),
            std::string::npos)
      << context();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return StillRunning(tree_).empty(); }, 30s))
      << "left behind: " << fmt::format("{}", fmt::join(StillRunning(tree_), " ")) << context();
}

TEST_P(BrowserRecoveryTest, APageAnsweringNotFoundEndsTheOutputWithItsReason) {
  const Case& c = GetParam();
  platform::ConferencePage::Options page;
  page.status = 404;
  ASSERT_NO_FATAL_FAILURE(startSystem(c, "browser", ",-e,PAGE_LOAD_RETRIES=2,-e,PAGE_LOAD_BACKOFF_MS=100", page));
  grpc::Status st = addOutput(c);
  ASSERT_TRUE(st.ok()) << st.error_message() << context();
  // Kept live, so that only the page can end it.
  startKeeper(stub_.get());
  struct KeeperStop {
    std::function<void()> stop;
    ~KeeperStop() { stop(); }
  } keeper_stop{[this] { stopKeeper(); }};

  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        RecordDescendants(service_->Pid(), tree_);
        return !platform_->Calls(platform::kRemoveOutputSipTranslator).empty();
      },
      60s, 50ms))
      << context();
  const auto calls = platform_->Calls(platform::kRemoveOutputSipTranslator);
  EXPECT_EQ(calls[0].output_id, kOutputID);
  httplib::Client http("127.0.0.1", http_port_);
  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics) << context();
  EXPECT_NE(metrics->body.find("siptranslator_translators_ended_total{reason=\"page_load_failed\"} 1"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(service_->Stdout().find("transcoder ended: conference page load failed"), std::string::npos) << context();
  EXPECT_NE(service_->Stdout().find("HTTP 404 for " + page_->BaseURL() + kSlug), std::string::npos) << context();
  EXPECT_GE(page_->Served(), 3) << "the first load and two retries";
  EXPECT_EQ(endpoint_->Packets(), 0u) << "the error page was sent as video";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return StillRunning(tree_).empty(); }, 30s))
      << "left behind: " << fmt::format("{}", fmt::join(StillRunning(tree_), " ")) << context();
}

INSTANTIATE_TEST_SUITE_P(
    Chromium, BrowserRecoveryTest,
    testing::Values(Case{"VP8", siptranslator::VP8,
                         "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=96",
                         "rtpvp8depay ! vp8dec", "vp8enc", Vp8KeyFrameStart, false}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// --- the bitrate on a busy page --------------------------------------------------------

class BusyPageTest : public WholeSystemTest {};

TEST_P(BusyPageTest, DeliveredBitrateStaysNearTheRequested) {
  if (std::getenv("CHROMIUM_PATH") == nullptr && !ExecutableInPath("chromium")) {
    GTEST_SKIP() << "chromium is not installed";
  }
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startSystem(c, "browser", "", {.busy = true}));
  // H.263 takes only its standard sizes.
  const bool h263 = c.codec == siptranslator::H263;
  grpc::Status st = addOutput(c, h263 ? 352 : kWidth, h263 ? 288 : kHeight);
  ASSERT_TRUE(st.ok()) << st.error_message() << context();
  startKeeper(stub_.get());
  struct KeeperStop {
    std::function<void()> stop;
    ~KeeperStop() { stop(); }
  } keeper_stop{[this] { stopKeeper(); }};
  ASSERT_TRUE(testsupport::WaitUntil([&] { return endpoint_->Packets() >= 30; }, 120s, 100ms))
      << "packets: " << endpoint_->Packets() << context();
  const std::vector<pid_t> browser = ChromiumBelow(service_->Pid(), false);
  // A rate needs a window: the first key frame and the page's first paints
  // are left out, then four seconds are counted.
  std::this_thread::sleep_for(2s);
  const size_t bytes0 = endpoint_->Bytes();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  const size_t bytes1 = endpoint_->Bytes();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double kbit = static_cast<double>(bytes1 - bytes0) * 8 / secs / 1000;
  RecordProperty("delivered_kbit", static_cast<int>(kbit));
  EXPECT_GT(kbit, 0.0) << context();
  EXPECT_LE(kbit, 2.0 * kBitrateKbit) << "requested " << kBitrateKbit << " kbit/s" << context();
  // A page this busy still runs its scripts: it is not taken for a hung one.
  EXPECT_EQ(browser.size(), 1u) << context();
  EXPECT_EQ(ChromiumBelow(service_->Pid(), false), browser) << "the browser was restarted" << context();
}

INSTANTIATE_TEST_SUITE_P(
    EncoderFamilies, BusyPageTest,
    testing::Values(
        Case{"X264", siptranslator::H264, "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96",
             "rtph264depay ! h264parse ! avdec_h264", "x264enc", H264KeyFrameStart, true},
        Case{"Libvpx", siptranslator::VP8, "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=96",
             "rtpvp8depay ! vp8dec", "vp8enc", Vp8KeyFrameStart, true},
        Case{"Libavcodec", siptranslator::H263,
             "application/x-rtp,media=video,clock-rate=90000,encoding-name=H263,payload=96",
             "rtph263depay ! avdec_h263", "avenc_h263", [](std::span<const uint8_t>) { return false; }, true}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// --- the conference page -------------------------------------------------------------

TEST(ConferencePageTest, ShowsTheEscapedSlugAndWhetherTheCookieCame) {
  auto page = platform::ConferencePage::Start({.listen = "127.0.0.1:0", .cookie_name = "vc-refresh-token"});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ((*page)->BaseURL(), fmt::format("http://127.0.0.1:{}/", (*page)->Port()));
  httplib::Client cli("127.0.0.1", (*page)->Port());

  struct Row {
    std::string path;
    httplib::Headers headers;
    std::string shows;
    std::string hides;
  };
  const Row rows[] = {
      {"/weekly-sync", {}, "<div id=\"slug\">weekly-sync</div>", "refresh-token cookie received"},
      {"/a%3Cb%3E%22", {}, "<div id=\"slug\">a&lt;b&gt;&quot;</div>", "<b>"},
      {"/s", {{"Cookie", "other=1; vc-refresh-token=secret-value-77"}}, "refresh-token cookie received",
       "secret-value-77"},
      {"/s", {{"Cookie", "vc-refresh-token="}}, "no refresh-token cookie", "cookie received"},
      {"/", {}, "(no event)", "refresh-token cookie received"},
  };
  for (const Row& r : rows) {
    auto res = cli.Get(r.path, r.headers);
    ASSERT_TRUE(res) << r.path;
    EXPECT_EQ(res->status, 200) << r.path;
    EXPECT_NE(res->body.find(r.shows), std::string::npos) << r.path << ": " << res->body;
    EXPECT_EQ(res->body.find(r.hides), std::string::npos) << r.path;
    EXPECT_NE(res->body.find("requestAnimationFrame"), std::string::npos) << "something moves";
  }
  EXPECT_EQ((*page)->Served(), 5);
  (*page)->Stop();
  (*page)->Stop();
  EXPECT_FALSE(cli.Get("/again"));
}

TEST(ConferencePageTest, AnswersTheStatusItIsGiven) {
  auto page = platform::ConferencePage::Start({.status = 503});
  ASSERT_TRUE(page) << page.error().Message();
  httplib::Client cli("127.0.0.1", (*page)->Port());
  auto res = cli.Get("/weekly-sync");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body.find("weekly-sync"), std::string::npos) << "an error page, not the conference";
  (*page)->SetStatus(200);
  res = cli.Get("/weekly-sync");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<div id=\"slug\">weekly-sync</div>"), std::string::npos);
  EXPECT_EQ((*page)->Served(), 2);
}

}  // namespace
