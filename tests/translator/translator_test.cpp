// Translators and the registry in-process, against the stand-in platform, the
// local container manager and real UDP sockets.
#include "translator/translator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "clients/capi.h"
#include "clients/media_controller.h"
#include "metrics/metrics.h"
#include "platform/fake_platform.h"
#include "fixture.h"
#include "service.h"
#include "temp_dir.h"
#include "udp.h"
#include "wait.h"
#include "translators/registry.h"
#include "rtp/packet.h"

namespace {

using namespace std::chrono_literals;

using Udp = testsupport::UdpSocket;

std::vector<uint8_t> RtpPacket(uint16_t seq, uint32_t ts) {
  std::vector<uint8_t> p = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                            static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8),
                            static_cast<uint8_t>(ts), 0, 0, 0, 42};
  for (int i = 0; i < 20; ++i) p.push_back(static_cast<uint8_t>(seq + i));
  return p;
}

class TranslatorTest : public translatortest::TranslatorFixture {
 protected:
  void SetUp() override {
    // The "image": a container that stays up until it is killed.
    image_ = dir_.Write("idle-transcoder", "#!/bin/sh\nexec sleep 600\n", true);
    SetUpPlatform(20, [&](config::Config& cfg) {
      cfg.Transcoder.ContainerName = image_;
      cfg.Transcoder.ContainerManager = testsupport::BuildDir() + "/tools/containerd-local/siptranslator-localctr";
      cfg.Transcoder.PingTimeSec = 1;
      cfg.Transcoder.Front.RecordURL = "http://127.0.0.1:1/record";
    });
  }

  void TearDown() override {
    for (auto& t : started_) t->Stop(false)->Wait();
    // A translator that stopped by itself tears down on its own: its ports
    // come back once that has ended.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ports_->InUse() == 0; }, 60s)) << "a teardown did not end";
  }

  translator::Translator::Params Params(const std::string& id, const std::string& addr) {
    auto p = BaseParams(id, addr);
    p.accessToken = "secret-access";
    p.refreshToken = "secret-refresh";
    return p;
  }

  std::shared_ptr<translator::Translator> Started(const std::string& id, const std::string& addr) {
    auto t = translator::NewSipTranslator(Params(id, addr));
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) return nullptr;
    started_.push_back(*t);
    auto r = (*t)->Start();
    EXPECT_TRUE(r) << r.error().Message();
    return *t;
  }

  testsupport::TempDir dir_{"translator-test"};
  std::string image_;
  std::vector<std::shared_ptr<translator::Translator>> started_;
};

TEST_F(TranslatorTest, RelaysAndAnswersNacksInExpansionOrder) {
  Udp sip;
  auto t = Started("out-1", sip.Addr());
  ASSERT_TRUE(t);
  Udp transcoder;
  // Sequence numbers around the wrap: 65534, 65535, 0, 1.
  std::vector<std::vector<uint8_t>> sent;
  for (uint16_t seq : {uint16_t{65534}, uint16_t{65535}, uint16_t{0}, uint16_t{1}}) {
    sent.push_back(RtpPacket(seq, 1000u + seq));
    transcoder.SendTo(static_cast<uint16_t>(t->OutVideoPort()), sent.back());
    auto got = sip.Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sent.back());
  }

  // 65535 with bit 0: 65535 then 0 (modulo 65536).
  ASSERT_TRUE(t->WriteOneNack(65535, 0x0001));
  EXPECT_EQ(sip.Recv(), sent[1]);
  EXPECT_EQ(sip.Recv(), sent[2]);

  // Bitmask 0: the packet ID alone; missing ones are skipped, found ones sent.
  ASSERT_TRUE(t->WriteOneNack(1, 0));
  EXPECT_EQ(sip.Recv(), sent[3]);
  // 65533 is missing; bit 0 asks for 65534, bit 2 for 65536, that is 0.
  ASSERT_TRUE(t->WriteOneNack(65533, 0b101));
  EXPECT_EQ(sip.Recv(), sent[0]);
  EXPECT_EQ(sip.Recv(), sent[2]);

  auto none = t->WriteOneNack(500, 0xFFFF);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), translator::kErrNackNotFound);

  // The list form: low 16 bits of PacketID (70000 -> 4464 missing, 65536 -> 0 found).
  google::protobuf::RepeatedPtrField<siptranslator::NackPair> nacks;
  nacks.Add()->set_packetid(70000);
  auto* p = nacks.Add();
  p->set_packetid(65536);
  p->set_lostpackets(0x10000);  // only the low 16 bits count: no extra packets
  ASSERT_TRUE(t->WriteNacks(nacks));
  EXPECT_EQ(sip.Recv(), sent[2]);
  EXPECT_EQ(sink_->Count("nacks written (possibly partially)"), 1u);
  EXPECT_EQ(sink_->Count("key 4464 dosn't exist in buffer"), 1u);

  // Within the interval: refused without touching the buffer.
  auto again = t->WriteNacks(nacks);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "very often rtp requests");

  std::this_thread::sleep_for(150ms);
  google::protobuf::RepeatedPtrField<siptranslator::NackPair> empty;
  auto e = t->WriteNacks(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), translator::kErrAllNacksNotFound);
  // The empty list still used up the interval.
  EXPECT_EQ(t->WriteNacks(nacks).error().Message(), "very often rtp requests");
}

TEST_F(TranslatorTest, StopActsOnceUnderConcurrentCallers) {
  Udp sip;
  auto t = Started("out-2", sip.Addr());
  ASSERT_TRUE(t);
  EXPECT_EQ(GaugeOf("event-out-2"), 1);

  std::vector<common::WaitHandle> handles(8);
  std::vector<std::thread> stoppers;
  for (size_t i = 0; i < handles.size(); ++i) {
    stoppers.emplace_back([&, i] { handles[i] = t->Stop(true); });
  }
  for (auto& s : stoppers) s.join();
  for (auto& h : handles) h->Wait();

  EXPECT_TRUE(t->Done().Raised());
  EXPECT_EQ(GaugeOf("event-out-2"), 0);
  auto calls = platform_->Calls(platform::kRemoveOutputSipTranslator);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event_id, "event-out-2");
  EXPECT_EQ(calls[0].output_id, "out-2");
  EXPECT_EQ(t->Stop(true)->WaitFor(0s), true);  // already stopped: nothing started

  // The ports are free again: the whole range can be taken.
  std::vector<int64_t> taken;
  while (auto p = ports_->GetFreePort()) taken.push_back(*p);
  EXPECT_EQ(taken.size(), 10u);
  for (auto p : taken) ports_->DeletePort(p);
  // A ping after the stop returns at once.
  t->Ping();
}

TEST_F(TranslatorTest, StopWithoutNotifyDoesNotTellTheMediaController) {
  Udp sip;
  auto t = Started("out-3", sip.Addr());
  ASSERT_TRUE(t);
  t->Stop(false)->Wait();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(platform_->Calls(platform::kRemoveOutputSipTranslator).empty());
}

TEST_F(TranslatorTest, PingWatchdogExpiresAndNotifies) {
  cfg_->SIPTranslator.MaxPingTimeSec = 1;
  Udp sip;
  auto t = Started("out-4", sip.Addr());
  ASSERT_TRUE(t);
  // Pings keep it alive for a while...
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(300ms);
    t->Ping();
  }
  EXPECT_FALSE(t->Done().Raised());
  // ...then silence ends it.
  EXPECT_TRUE(t->Done().WaitFor(30s));
  EXPECT_TRUE(platform_->WaitForCalls(platform::kRemoveOutputSipTranslator, 1, 30000ms));
  EXPECT_EQ(sink_->Count("Remove siptranslator by ping!"), 1u);
}

TEST_F(TranslatorTest, ContainerEndStopsTheTranslatorWithNotification) {
  testsupport::WriteFile(image_, "#!/bin/sh\nexit 3\n", true);
  Udp sip;
  auto t = Started("out-5", sip.Addr());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Done().WaitFor(30s));
  EXPECT_TRUE(platform_->WaitForCalls(platform::kRemoveOutputSipTranslator, 1, 30000ms));
  EXPECT_EQ(sink_->Count("Chrome transcoder end! will stop siptranslator!"), 1u);
}

TEST_F(TranslatorTest, FailedConstructionReleasesEverything) {
  // Unresolvable output address: no port stays taken, nothing is counted.
  auto bad = translator::NewSipTranslator(Params("bad", "host.invalid.:5000"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(GaugeOf("event-bad"), 0);

  // Allocator exhausted after the first port: that port is released.
  const int64_t only = ports_->GetFreePort().value();
  auto small = portgetter::NewFreePortGetter(only, only, 2);
  auto p = Params("small", "127.0.0.1:9");
  p.portGetter = small;
  auto r = translator::NewSipTranslator(p);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no free udp port in range"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(small->GetFreePort());

  std::vector<int64_t> taken;
  while (auto port = ports_->GetFreePort()) taken.push_back(*port);
  EXPECT_EQ(taken.size(), 9u);  // one was taken above for `small`
  for (const int64_t port : taken) ports_->DeletePort(port);
  ports_->DeletePort(only);
}

TEST_F(TranslatorTest, KeyFrameThrottle) {
  Udp sip;
  auto t = Started("out-6", sip.Addr());
  ASSERT_TRUE(t);
  // The idle container serves no control protocol: the first request passes
  // the throttle and fails at the container; the second is refused at once.
  auto first = t->RequestKeyFrame();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message(), "very often rtp requests");
  auto second = t->RequestKeyFrame();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "very often rtp requests");
}

TEST_F(TranslatorTest, RegistryRulesAndRemoval) {
  auto reg = NewRegistry();
  Udp a, b;
  siptranslator::Output out = Params("r1", a.Addr()).output;
  ASSERT_TRUE(reg->InitAndStartSipTranslator("ev", "s", out, {}));

  // Same ID and address: the address rule comes first, without a gateway call.
  size_t lookups = platform_->Calls(platform::kGetEventByID).size();
  auto dup = reg->InitAndStartSipTranslator("ev", "s", out, {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), translators::kErrOutputAddressAlreadyExist);
  EXPECT_EQ(platform_->Calls(platform::kGetEventByID).size(), lookups);

  auto sameID = out;
  sameID.set_videoaddr(b.Addr());
  auto dupID = reg->InitAndStartSipTranslator("ev", "s", sameID, {});
  ASSERT_FALSE(dupID);
  EXPECT_EQ(dupID.error(), translators::kErrAlreadyExist);

  // A different spelling of the same endpoint is a different address.
  auto other = Params("r2", "localhost:" + std::to_string(a.Port())).output;
  ASSERT_TRUE(reg->InitAndStartSipTranslator("ev", "s", other, {}));

  ASSERT_TRUE(reg->SipTranslatorByOutputID("r1"));
  ASSERT_TRUE(reg->StopSipTranslator("r1"));
  auto gone = reg->StopSipTranslator("nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), translators::kErrNotFound);

  // The entry disappears once the removal task has run.
  testsupport::WaitUntil([&] { return !reg->SipTranslatorByOutputID("r1"); });
  EXPECT_FALSE(reg->SipTranslatorByOutputID("r1"));

  reg->KillAllContainers();
  EXPECT_EQ(sink_->Count("KillAllContainers done"), 1u);
  // From then on nothing new is started.
  auto late = reg->InitAndStartSipTranslator("ev", "s", Params("r3", "127.0.0.1:9").output, {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), translators::kErrShuttingDown);
  // r2 was notified at shutdown; r1 (removed by request) was not.
  auto calls = platform_->Calls(platform::kRemoveOutputSipTranslator);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].output_id, "r2");
}

TEST_F(TranslatorTest, ConcurrentAddsToOneAddressNeverBothSucceed) {
  Udp a;
  for (int round = 0; round < 3; ++round) {
    // KillAllContainers ends a registry's life: a fresh one per round.
    auto reg = NewRegistry();
    std::atomic<int> ok{0};
    std::vector<std::thread> adders;
    for (int i = 0; i < 4; ++i) {
      adders.emplace_back([&, i] {
        auto out = Params(fmt::format("c{}-{}", round, i), a.Addr()).output;
        if (reg->InitAndStartSipTranslator("ev", "s", out, {})) ++ok;
      });
    }
    for (auto& t : adders) t.join();
    EXPECT_EQ(ok.load(), 1);
    reg->KillAllContainers();
    testsupport::WaitUntil([&] {
      for (int i = 0; i < 4; ++i) {
        if (reg->SipTranslatorByOutputID(fmt::format("c{}-{}", round, i))) return false;
      }
      return true;
    });
  }
}

}  // namespace
