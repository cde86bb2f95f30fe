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

#include "service.h"

namespace {

using namespace std::chrono_literals;
using siptranslator::Siptranslator;

using testsupport::AllGone;
using testsupport::Seq;
using testsupport::Service;
using testsupport::SipEndpoint;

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
  std::vector<std::vector<uint8_t>> received;
  for (int i = 0; i < 5; ++i) {
    auto d = sip.Recv();
    ASSERT_TRUE(d) << "no RTP relayed";
    received.push_back(*d);
  }
  EXPECT_EQ(received[0][0] >> 6, 2);
  EXPECT_EQ(received[0][1] & 0x7F, 96);

  // A NACK for a received packet: the same bytes arrive once more.
  const std::vector<uint8_t>& wanted = received[2];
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
  // A list beyond NACK_MAX_PAIRS (1024) is refused whole, one of that size is
  // answered; never a crash.
  std::this_thread::sleep_for(150ms);
  siptranslator::RequestNackRequest huge;
  huge.set_outputid("o1");
  for (int i = 0; i < 10000; ++i) huge.add_nacks()->set_packetid(static_cast<uint32_t>(i * 7));
  auto hs = svc.Call(&Siptranslator::Stub::RequestNack, huge);
  EXPECT_EQ(hs.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << hs.error_message();
  EXPECT_EQ(hs.error_message(), "too many nack pairs: 10000, at most 1024");
  huge.mutable_nacks()->DeleteSubrange(1024, 10000 - 1024);
  hs = svc.Call(&Siptranslator::Stub::RequestNack, huge);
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
