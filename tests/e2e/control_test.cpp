// The service as a whole, driven over its control protocol: the stand-in
// platform, the local container manager and the reference transcoder are real
// child processes and servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/fake_platform.h"
#include "process.h"
#include "siptranslator/siptranslator.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using siptranslator::Siptranslator;

// The "SIP endpoint": a UDP socket on loopback.
struct SipEndpoint {
  int fd = -1;
  uint16_t port = 0;
  SipEndpoint() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SipEndpoint() { ::close(fd); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::optional<std::string> Recv() const {
    char buf[12000];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
};

uint16_t Seq(const std::string& rtp) {
  return static_cast<uint16_t>((static_cast<uint8_t>(rtp[2]) << 8) | static_cast<uint8_t>(rtp[3]));
}

// The service with its platform, started per test.
class Service {
 public:
  explicit Service(std::map<std::string, std::string> overrides = {}) {
    auto p = platform::FakePlatform::Start();
    if (!p) throw std::runtime_error(p.error().Message());
    platform = std::move(*p);
    env = testsupport::BaseServiceEnv();
    env["CAPI_GW_ADDRESSES"] = platform->Address();
    env["MK_GW_ADDRESSES"] = platform->Address();
    env["CONTAINER_MANAGER"] = testsupport::BuildDir() + "/tools/containerd-local/siptranslator-localctr";
    env["CONTAINER_EXTRA_FLAGS"] = "-e,TRANSCODER_SOURCE=videotestsrc";
    env["PING_TIME_SEC"] = "1";
    env["SIPTRANSLATOR_HOST"] = "127.0.0.1";
    env["LOG_LEVEL"] = "-1";
    // Room for exactly one translator (two ports, step 2) unless overridden.
    const int min = std::stoi(env["TRANSCODER_MIN_PORT"]);
    env["TRANSCODER_MAX_PORT"] = std::to_string(min + 3);
    for (auto& [k, v] : overrides) env[k] = v;
    child = std::make_unique<testsupport::Child>(std::vector<std::string>{testsupport::BuildDir() + "/siptranslator"},
                                                 env);
    if (!testsupport::WaitUntilCatches(child->Pid(), SIGTERM)) throw std::runtime_error("service did not start");
    stub = Siptranslator::NewStub(
        grpc::CreateChannel("127.0.0.1:" + env["GRPC_PORT"], grpc::InsecureChannelCredentials()));
  }

  ~Service() {
    if (child) {
      child->Signal(SIGTERM);
      child->Wait(60s);
    }
  }

  template <typename Req>
  grpc::Status Call(grpc::Status (Siptranslator::Stub::*method)(grpc::ClientContext*, const Req&,
                                                                google::protobuf::Empty*),
                    const Req& req, std::chrono::seconds deadline = 30s) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    google::protobuf::Empty resp;
    return (stub.get()->*method)(&ctx, req, &resp);
  }

  grpc::Status Add(const std::string& id, const std::string& addr, siptranslator::VideoCodec codec = siptranslator::H264) {
    return Call(&Siptranslator::Stub::AddOutput, AddRequest(id, addr, codec));
  }

  static siptranslator::AddOutputRequest AddRequest(const std::string& id, const std::string& addr,
                                                    siptranslator::VideoCodec codec = siptranslator::H264) {
    siptranslator::AddOutputRequest req;
    req.set_eventid("ev-" + id);
    req.set_sessionid("session");
    auto* out = req.mutable_output();
    out->set_id(id);
    out->set_videoaddr(addr);
    out->set_videocodec(codec);
    out->set_videopayload(96);
    out->mutable_quality()->set_width(160);
    out->mutable_quality()->set_height(120);
    out->mutable_quality()->set_bitratekbitsec(200);
    out->mutable_quality()->set_framerate(15);
    return req;
  }

  grpc::Status Remove(const std::string& id) {
    siptranslator::RemoveOutputRequest req;
    req.set_outputid(id);
    return Call(&Siptranslator::Stub::RemoveOutput, req);
  }

  // Every process below the service.
  std::set<pid_t> Descendants() const {
    std::set<pid_t> out;
    std::vector<pid_t> todo{child->Pid()};
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      for (pid_t c : testsupport::ChildrenOf(p)) {
        if (out.insert(c).second) todo.push_back(c);
      }
    }
    return out;
  }

  bool LogHas(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return child->WaitForOutput(text, timeout);
  }

  std::unique_ptr<platform::FakePlatform> platform;
  std::map<std::string, std::string> env;
  std::unique_ptr<testsupport::Child> child;
  std::unique_ptr<Siptranslator::Stub> stub;
};

bool Alive(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

bool AllGone(const std::set<pid_t>& pids, std::chrono::seconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool any = false;
    for (pid_t p : pids) any |= Alive(p);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(ControlTest, AnswersOfTheSummaryTable) {
  Service svc;
  // Incomplete AddOutput requests: "nil input", no gateway call.
  std::vector<siptranslator::AddOutputRequest> incomplete(6, Service::AddRequest("x", "127.0.0.1:9"));
  incomplete[0].clear_output();
  incomplete[1].mutable_output()->clear_quality();
  incomplete[2].mutable_output()->set_videopayload(0);
  incomplete[3].mutable_output()->set_videopayload(-1);
  incomplete[4].mutable_output()->set_id("");
  incomplete[5].mutable_output()->set_videoaddr("");
  for (const auto& req : incomplete) {
    auto st = svc.Call(&Siptranslator::Stub::AddOutput, req);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << req.ShortDebugString();
    EXPECT_EQ(st.error_message(), "nil input");
  }
  EXPECT_TRUE(svc.platform->Calls(platform::kGetTechUser).empty());
  EXPECT_TRUE(svc.LogHas(R"("level":"[ERROR]")"));
  EXPECT_TRUE(svc.LogHas(R"("logger":"[AddOutput]")"));
  EXPECT_TRUE(svc.LogHas(R"("msg":"nil input","rid":")"));

  // Unknown outputs.
  siptranslator::RemoveOutputRequest rm;
  rm.set_outputid("nope");
  siptranslator::RequestKeyFrameRequest kf;
  kf.set_outputid("nope");
  siptranslator::SetBitrateRequest br;
  br.set_outputid("nope");
  siptranslator::RequestNackRequest nack;
  nack.set_outputid("nope");
  siptranslator::SetOutputLiveRequest live;
  live.set_outputid("nope");
  for (const auto& st : {svc.Call(&Siptranslator::Stub::RemoveOutput, rm),
                         svc.Call(&Siptranslator::Stub::RequestKeyFrame, kf),
                         svc.Call(&Siptranslator::Stub::SetBitrate, br), svc.Call(&Siptranslator::Stub::RequestNack, nack),
                         svc.Call(&Siptranslator::Stub::SetOutputLive, live)}) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "not found");
  }
  EXPECT_TRUE(svc.LogHas("Method '/siptranslator.Siptranslator/RemoveOutput' error,err='rpc error: code = NotFound "
                         "desc = not found', request='OutputID: \\\"nope\\\"', response='<nil>', time='"));

  // Not served.
  siptranslator::VideoOutputParamsRequest params;
  EXPECT_EQ(svc.Call(&Siptranslator::Stub::SetVideoOutputParams, params).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(svc.LogHas("Method '/siptranslator.Siptranslator/SetVideoOutputParams' error,err='rpc error: code = "
                         "Unimplemented"));

  // The gateway refuses the token request.
  svc.platform->SetReply(platform::kGetTechUser, {grpc::StatusCode::UNAVAILABLE, "down"});
  auto st = svc.Add("o1", "127.0.0.1:9");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "capi err: rpc error: code = Unavailable desc = down");
  EXPECT_TRUE(svc.LogHas(R"("logger":"[AddOutput.capiClient.Client.GetTechUser]")"));
  svc.platform->SetReply(platform::kGetTechUser, {});

  // An address that does not resolve: INTERNAL, and nothing is left behind
  // (the single translator's worth of ports is still free below).
  st = svc.Add("o2", "host.invalid.:5000");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  SipEndpoint sip;
  st = svc.Add("o3", sip.Addr());
  EXPECT_TRUE(st.ok()) << st.error_message();

  // Outputs of any bytes are answered, never crash the service.
  auto odd = Service::AddRequest(std::string("\xff\x00\n\"", 4), std::string("\x01:\xfe", 3));
  odd.mutable_output()->set_videocodec(static_cast<siptranslator::VideoCodec>(99));
  st = svc.Call(&Siptranslator::Stub::AddOutput, odd);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(svc.Remove("o3").ok());
  EXPECT_EQ(svc.child->Wait(1ms), std::nullopt);
}

TEST(ControlTest, ZeroGatewayTimeoutFailsTheTokenRequestAtOnce) {
  Service svc(std::map<std::string, std::string>{{"GRPC_DEFAULT_TIMEOUT_SEC", ""}});
  auto st = svc.Add("o1", "127.0.0.1:9");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("capi err: ", 0), 0u) << st.error_message();
}

TEST(ControlTest, OutputLifecycle) {
  Service svc;
  SipEndpoint sip;
  ASSERT_TRUE(svc.Add("o1", sip.Addr()).ok());
  EXPECT_EQ(svc.platform->Calls(platform::kGetEventByID).size(), 1u);

  // Video arrives from the transcoder through the relay.
  std::vector<std::string> received;
  for (int i = 0; i < 5; ++i) {
    auto d = sip.Recv();
    ASSERT_TRUE(d) << "no RTP relayed";
    received.push_back(*d);
  }
  EXPECT_EQ(static_cast<uint8_t>(received[0][0]) >> 6, 2);
  EXPECT_EQ(static_cast<uint8_t>(received[0][1]) & 0x7F, 96);

  // A NACK for a received packet: the same bytes arrive once more.
  const std::string& wanted = received[2];
  siptranslator::RequestNackRequest nack;
  nack.set_outputid("o1");
  nack.add_nacks()->set_packetid(Seq(wanted) + 65536u * 3);  // only the low 16 bits count
  ASSERT_TRUE(svc.Call(&Siptranslator::Stub::RequestNack, nack).ok());
  bool again = false;
  for (int i = 0; i < 500 && !again; ++i) {
    auto d = sip.Recv();
    ASSERT_TRUE(d);
    again = *d == wanted;
  }
  EXPECT_TRUE(again) << "NACKed packet not re-sent";
  // Within the interval the next list is refused.
  auto refused = svc.Call(&Siptranslator::Stub::RequestNack, nack);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused.error_message(), "very often rtp requests");
  // A huge list is answered, never a crash.
  std::this_thread::sleep_for(150ms);
  siptranslator::RequestNackRequest huge;
  huge.set_outputid("o1");
  for (int i = 0; i < 10000; ++i) huge.add_nacks()->set_packetid(static_cast<uint32_t>(i * 7));
  auto hs = svc.Call(&Siptranslator::Stub::RequestNack, huge);
  EXPECT_TRUE(hs.ok() || hs.error_code() == grpc::StatusCode::INTERNAL) << hs.error_message();

  // Key frames and bitrate reach the transcoder; key frames are throttled.
  siptranslator::RequestKeyFrameRequest kf;
  kf.set_outputid("o1");
  auto first = svc.Call(&Siptranslator::Stub::RequestKeyFrame, kf);
  EXPECT_TRUE(first.ok()) << first.error_message();
  auto second = svc.Call(&Siptranslator::Stub::RequestKeyFrame, kf);
  EXPECT_EQ(second.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(second.error_message(), "very often rtp requests");
  EXPECT_TRUE(svc.LogHas("pli written"));
  EXPECT_TRUE(svc.LogHas("key frame requested"));
  siptranslator::SetBitrateRequest br;
  br.set_outputid("o1");
  br.set_bitrate(150);
  EXPECT_TRUE(svc.Call(&Siptranslator::Stub::SetBitrate, br).ok());
  EXPECT_TRUE(svc.LogHas("bitrate changed"));

  siptranslator::SetOutputLiveRequest live;
  live.set_outputid("o1");
  live.set_eventid("ev-o1");
  EXPECT_TRUE(svc.Call(&Siptranslator::Stub::SetOutputLive, live).ok());
  EXPECT_TRUE(svc.LogHas("Output o1 get ping from external service event=ev-o1"));

  // Duplicates: the address rule first, without a gateway lookup of the slug.
  auto dup = svc.Add("o1", sip.Addr());
  EXPECT_EQ(dup.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(dup.error_message(), "output address already exist");
  SipEndpoint other;
  dup = svc.Add("o1", other.Addr());
  EXPECT_EQ(dup.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(dup.error_message(), "already exist");
  dup = svc.Add("o2", sip.Addr());
  EXPECT_EQ(dup.error_message(), "output address already exist");
  EXPECT_EQ(svc.platform->Calls(platform::kGetEventByID).size(), 2u);  // only the same-ID case looked it up
  EXPECT_EQ(svc.platform->Calls(platform::kGetTechUser).size(), 4u);   // every AddOutput asks for tokens

  // No room for a second translator while the first holds its ports.
  auto full = svc.Add("o2", other.Addr());
  EXPECT_EQ(full.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(full.error_message().find("no free udp port in range"), std::string::npos) << full.error_message();

  // RemoveOutput: the container is killed, the media controller not told, the ports come back.
  auto containers = svc.Descendants();
  ASSERT_TRUE(svc.Remove("o1").ok());
  EXPECT_TRUE(svc.LogHas(" kill "));
  EXPECT_TRUE(AllGone(containers));
  std::optional<grpc::Status> readded;
  for (int i = 0; i < 100; ++i) {
    readded = svc.Add("o2", other.Addr());
    if (readded->ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(readded && readded->ok()) << readded->error_message();
  EXPECT_TRUE(svc.platform->Calls(platform::kRemoveOutputSipTranslator).empty());
}

TEST(ControlTest, PingExpiryNotifiesAndFreesThePorts) {
  Service svc(std::map<std::string, std::string>{{"SIP_TRANSLATOR_MAX_PING_TIME_SEC", "2"}});
  SipEndpoint sip;
  ASSERT_TRUE(svc.Add("o1", sip.Addr()).ok());
  ASSERT_TRUE(svc.platform->WaitForCalls(platform::kRemoveOutputSipTranslator, 1, 60s));
  auto calls = svc.platform->Calls(platform::kRemoveOutputSipTranslator);
  EXPECT_EQ(calls[0].event_id, "ev-o1");
  EXPECT_EQ(calls[0].output_id, "o1");
  EXPECT_TRUE(svc.LogHas("Remove siptranslator by ping!"));
  EXPECT_TRUE(svc.LogHas(" kill "));
  // The ports are handed out again.
  SipEndpoint other;
  std::optional<grpc::Status> st;
  for (int i = 0; i < 100; ++i) {
    st = svc.Add("o2", other.Addr());
    if (st->ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(st && st->ok()) << st->error_message();
}

TEST(ControlTest, ContainerEndStopsTheOutputWithNotification) {
  Service svc;
  SipEndpoint sip;
  ASSERT_TRUE(svc.Add("o1", sip.Addr()).ok());
  ASSERT_TRUE(sip.Recv());  // running, and past the restart window soon
  std::this_thread::sleep_for(1500ms);
  for (pid_t p : svc.Descendants()) ::kill(p, SIGKILL);
  ASSERT_TRUE(svc.platform->WaitForCalls(platform::kRemoveOutputSipTranslator, 1, 60s));
  EXPECT_TRUE(svc.LogHas("Chrome transcoder end! will stop siptranslator!"));
}

TEST(ControlTest, SigtermStopsAndNotifiesEveryOutput) {
  Service svc(std::map<std::string, std::string>{{"TRANSCODER_MAX_PORT", "0"}});
  SipEndpoint a, b;
  ASSERT_TRUE(svc.Add("o1", a.Addr()).ok());
  ASSERT_TRUE(svc.Add("o2", b.Addr()).ok());
  ASSERT_TRUE(a.Recv());
  ASSERT_TRUE(b.Recv());
  auto processes = svc.Descendants();
  EXPECT_FALSE(processes.empty());
  svc.child->Signal(SIGTERM);
  svc.child->Signal(SIGTERM);  // a second signal does not cut the shutdown short
  EXPECT_EQ(svc.child->Wait(60s), 0);
  EXPECT_EQ(svc.platform->Calls(platform::kRemoveOutputSipTranslator).size(), 2u);
  EXPECT_TRUE(svc.child->Stdout().find("KillAllContainers done") != std::string::npos);
  EXPECT_TRUE(AllGone(processes));
}

}  // namespace
