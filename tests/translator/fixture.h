#pragma once

// What translator tests share: the stand-in platform and its clients, a
// reserved block of relay ports, a log capture, the output a test asks for,
// and what the translators run on and record into (each test its own).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clients/capi.h"
#include "clients/media_controller.h"
#include "config/config.h"
#include "log_sink.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "platform/fake_platform.h"
#include "portgetter/portgetter.h"
#include "ports.h"
#include "process/supervisor.h"
#include "rtp/retranslator.h"
#include "timer/timer.h"
#include "timer/worker_pool.h"
#include "translator/translator.h"
#include "translators/registry.h"

namespace translatortest {

using testsupport::MemorySink;

class TranslatorFixture : public ::testing::Test {
 protected:
  // After the tests' own teardown: the loops are joined before the last
  // shares of what runs on them can be dropped there.
  ~TranslatorFixture() override {
    supervisor_->Stop();
    steadyTimers_->Stop();
  }

  // Starts the platform and its clients; relay ports come from a reserved
  // block of `ports` (every second one a candidate), outside the ephemeral
  // range that connections use. `configure` adjusts the settings first.
  void SetUpPlatform(int ports, const std::function<void(config::Config&)>& configure) {
    auto p = platform::FakePlatform::Start();
    ASSERT_TRUE(p) << p.error().Message();
    platform_ = std::move(*p);

    auto cfg = std::make_shared<config::Config>();
    cfg->Host = "127.0.0.1";
    cfg->GRPC.DefaultTimeoutSec = 5;
    cfg->SIPTranslator.MaxPingTimeSec = 30;
    cfg->SIPTranslator.VideoBufferSizeMs = 30000;
    cfg->SIPTranslator.RegulativePLIIntervalMs = 1000;
    cfg->SIPTranslator.RegulativeNackIntervalMs = 100;
    cfg->CAPI.Addresses = {platform_->Address()};
    cfg->MK.MKAdresses = {platform_->Address()};
    cfg->CAPI.CookieName = "vc-refresh-token";
    cfg->CAPI.CookieDomain = "localhost";
    configure(*cfg);
    cfg_ = cfg;

    auto mk = clients::NewMKClient(*cfg_, calls_);
    ASSERT_TRUE(mk);
    mk_ = std::make_shared<const clients::MK>(*mk);
    auto capi = clients::NewCapiClient(*cfg_);
    ASSERT_TRUE(capi);
    capi_ = std::make_shared<const clients::Capi>(*capi);
    block_ = std::make_unique<testsupport::PortBlock>(ports);
    ports_ = portgetter::NewFreePortGetter(block_->Min(), block_->Min() + ports - 1, 2);
    log_ = logger::NewLoggerForSinks(-1, {sink_});
  }

  // An H.264 output of 320x240 at 10 fps and 300 kbit/s.
  static siptranslator::Output Output(const std::string& id, const std::string& addr) {
    siptranslator::Output out;
    out.set_id(id);
    out.set_videoaddr(addr);
    out.set_videocodec(siptranslator::H264);
    out.set_videopayload(96);
    out.mutable_quality()->set_width(320);
    out.mutable_quality()->set_height(240);
    out.mutable_quality()->set_bitratekbitsec(300);
    out.mutable_quality()->set_framerate(10);
    return out;
  }

  // The settings of a translator for `id` with this fixture's platform, ports and log.
  translator::Translator::Params BaseParams(const std::string& id, const std::string& addr) const {
    return {.id = id,
            .config = cfg_,
            .eventID = "event-" + id,
            .sessionID = "session",
            .slug = "slug",
            .output = Output(id, addr),
            .portGetter = ports_,
            .logger = log_,
            .mk = mk_,
            .timers = steadyTimers_,
            .workers = workerPool_,
            .relayEngine = relayEngine_,
            .metrics = metrics_,
            .containerRuntime = {.supervisor = supervisor_, .calls = calls_}};
  }

  // The registry's options with this fixture's timers, pool, engine and metrics.
  translators::Options RegistryOptions() const {
    return {.timers = steadyTimers_,
            .workers = workerPool_,
            .relayEngine = relayEngine_,
            .metrics = metrics_,
            .containerRuntime = {.supervisor = supervisor_, .calls = calls_}};
  }

  // A registry with RegistryOptions().
  std::shared_ptr<translators::SipTranslatorService> NewRegistry() const {
    auto reg = translators::NewSipTranslatorService(cfg_, log_, capi_, mk_, ports_, RegistryOptions());
    EXPECT_TRUE(reg) << reg.error().Message();
    return reg ? *reg : nullptr;
  }

  // sip_translators_count of the event; -1 when the series cannot be made.
  double GaugeOf(const std::string& eventID) const {
    auto g = metrics_->SipTranslatorsCount()->GetMetricWithLabelValues({eventID});
    return g ? (*g)->Value() : -1;
  }

  std::shared_ptr<metrics::ServiceMetrics> metrics_ = std::make_shared<metrics::ServiceMetrics>();
  std::shared_ptr<common::CompletionLoop> calls_ = common::CompletionLoop::Start().value();
  std::shared_ptr<rtp::RelayEngine> relayEngine_ = rtp::RelayEngine::Create(1, "test-relay").value();
  std::shared_ptr<timer::WorkerPool> workerPool_ = std::make_shared<timer::WorkerPool>(2);
  std::unique_ptr<platform::FakePlatform> platform_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<const clients::MK> mk_;
  std::shared_ptr<const clients::Capi> capi_;
  std::unique_ptr<testsupport::PortBlock> block_;
  std::shared_ptr<portgetter::FreePortGetter> ports_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  logger::Logger log_;
  // The translators' supervision timers, on the steady clock.
  std::shared_ptr<timer::Timers> steadyTimers_ = std::make_shared<timer::Timers>(timer::SteadyClock());
  // What the real containers' handlers run their processes on.
  std::shared_ptr<process::Supervisor> supervisor_ = process::Supervisor::New().value();
};

}  // namespace translatortest
