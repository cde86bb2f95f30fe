#include "translator/translator.h"

#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "transcoder/pipelines.h"

namespace translator {
namespace {

// How often a running translator looks whether its container has ended. The
// handler only raises a signal, and a timer polling it is far cheaper than a
// thread waiting on it per output.
constexpr auto kContainerCheckPeriod = std::chrono::milliseconds(500);

// The throttle's milliseconds, read from the translator's clock.
class timersClock final : public throttle::Clock {
 public:
  explicit timersClock(std::shared_ptr<timer::Clock> clock) : clock_(std::move(clock)) {}
  int64_t NowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  }

 private:
  const std::shared_ptr<timer::Clock> clock_;
};

// SSRCs are drawn from one generator seeded once per process.
int64_t DrawSSRC() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, 999999)(gen);
}

}  // namespace

std::string_view EndReasonText(EndReason reason) {
  switch (reason) {
    case EndReason::kPingTimeout:
      return "ping_timeout";
    case EndReason::kContainerEnded:
      return "container_ended";
    case EndReason::kRemoved:
      return "removed";
    case EndReason::kStartFailed:
      return "start_failed";
    case EndReason::kShutdown:
      return "shutdown";
  }
  return "removed";
}

Translator::Translator(Private, const Params& p)
    : config_(p.config),
      id_(p.id),
      eventID_(p.eventID),
      slug_(p.slug),
      logger_(p.logger),
      portGetter_(p.portGetter),
      maxPingTime_(p.config->SIPTranslator.MaxPingTimeSec),
      timers_(p.timers ? p.timers : timer::SharedTimers()),
      workers_(p.workers ? p.workers : timer::SharedWorkers()),
      throttleClock_(std::make_unique<timersClock>(timers_->GetClock())),
      mk_(p.mk) {}

Translator::~Translator() = default;

common::Result<std::shared_ptr<Translator>> NewSipTranslator(const Translator::Params& p) {
  const config::Config& cfg = *p.config;
  auto t = std::make_shared<Translator>(Translator::Private{}, p);

  auto transcoderPort = p.portGetter->GetFreePort();
  if (!transcoderPort) return std::unexpected(transcoderPort.error());
  t->transcoderPort_ = *transcoderPort;

  auto outVideoPort = p.portGetter->GetFreePort();
  if (!outVideoPort) {
    p.portGetter->DeletePort(t->transcoderPort_);
    return std::unexpected(outVideoPort.error());
  }
  t->outVideoPort_ = *outVideoPort;

  auto relay = rtp::NewRTPRetranslator(fmt::format(":{}", t->outVideoPort_), p.output.videoaddr(),
                                       cfg.SIPTranslator.VideoBufferSizeMs, t->logger_, p.relayEngine);
  if (!relay) {
    p.portGetter->DeletePort(t->outVideoPort_);
    p.portGetter->DeletePort(t->transcoderPort_);
    return std::unexpected(relay.error());
  }
  t->rtpRetranslator_ = *relay;

  const int64_t ssrc = DrawSSRC();
  std::string pipeline = transcoder::TranscoderSipGstreamerPipeline(
      cfg.Host, t->outVideoPort_, p.output.videopayload(), ssrc, p.output.videocodec(), p.output.quality());

  logger::Logger handlerLog = t->logger_.Named(fmt::format("{}Proc", cfg.Transcoder.ContainerManager));
  transcoder::Config containerCfg{
      .GRPCPort = t->transcoderPort_,
      .MaxPingTime = cfg.SIPTranslator.MaxPingTimeSec,
      .TranscoderType = "sip",
      .TranscoderArgs = std::move(pipeline),
      .BaseURL = cfg.Transcoder.Front.RecordURL,
      .Slug = p.slug,
      .FrontAccessToken = p.accessToken,
      .FrontRefreshToken = p.refreshToken,
      .CookieName = cfg.CAPI.CookieName,
      .CookieDomain = cfg.CAPI.CookieDomain,
      .IgnoreScreensharing = p.output.videotype() == siptranslator::FACES,
      .HideSessionID = p.output.hidesessionid(),
      .SessionID = p.sessionID,
      .LogLevel = 0,
      .ContainerManager = cfg.Transcoder.ContainerManager,
  };
  auto handler = p.containerHandlers ? p.containerHandlers(cfg, std::move(containerCfg), handlerLog)
                                     : NewTranscoderContainer(cfg, std::move(containerCfg), handlerLog);
  if (!handler) {
    t->rtpRetranslator_->Stop();
    p.portGetter->DeletePort(t->outVideoPort_);
    p.portGetter->DeletePort(t->transcoderPort_);
    return std::unexpected(handler.error());
  }
  t->transcoderHandler_ = *handler;

  // RTP_STRICT_SOURCE: the relay takes only this pipeline's SSRC, from the
  // sender that first sends it, and learns the sender again when the handler
  // restarts the container (the new one sends from another port).
  if (cfg.SIPTranslator.RTPStrictSource) {
    t->rtpRetranslator_->StrictSource(static_cast<uint32_t>(ssrc));
    t->transcoderHandler_->OnRestart([relay = std::weak_ptr(t->rtpRetranslator_)] {
      if (auto r = relay.lock()) r->ForgetSource();
    });
  }

  const timer::TimePoint now = t->timers_->Now();
  t->lastPing_.store(now.time_since_epoch().count());
  t->arm(&Translator::watchdogTimer_, now + t->maxPingTime_, &Translator::checkPing);

  const int64_t longAgo = t->throttleClock_->NowMs() - 1000000;
  t->regulativeRTCPtimeNack_.store(longAgo);
  t->regulativeRTCPtimePli_.store(longAgo);

  metrics::AddSipTranslator(t->eventID_);
  // Per-output relay statistics; the reader holds only a weak share so that a
  // scrape never keeps a stopped translator alive.
  auto published = metrics::AddRelayOutput(t->id_, t->eventID_, [weak = std::weak_ptr<Translator>(t)] {
    metrics::RelayCounters c;
    auto self = weak.lock();
    if (!self) return c;
    rtp::RelayStats s = self->rtpRetranslator_->Stats();
    c.DatagramsRelayed = s.DatagramsRelayed;
    c.BytesRelayed = s.BytesRelayed;
    c.MalformedDatagrams = s.MalformedDatagrams;
    c.NacksFound = s.NackFound;
    c.NacksMissing = s.NackMissing;
    c.PacketsResent = s.PacketsResent;
    c.BufferEntries = s.BufferEntries;
    c.ForeignDatagrams = s.ForeignDatagrams;
    c.KeyFrameRequestsForwarded = self->keyFramesForwarded_.load(std::memory_order_relaxed);
    c.KeyFrameRequestsRefused = self->keyFramesRefused_.load(std::memory_order_relaxed);
    return c;
  });
  if (published) {
    std::lock_guard lock(t->relayMetricsMutex_);
    t->relayMetrics_ = std::move(*published);
  } else {
    t->logger_.Warnf("relay statistics of output {} not published: {}", t->id_, published.error());
  }
  return t;
}

void Translator::arm(timer::Timers::Id Translator::*slot, timer::TimePoint at, void (Translator::*callback)()) {
  // Under mu_ so that Stop, which raises Done before it collects the ids,
  // either finds this timer or makes this call arm nothing.
  std::lock_guard lock(mu_);
  if (done_.Raised()) return;
  this->*slot = timers_->ScheduleAt(at, [self = shared_from_this(), callback] { ((*self).*callback)(); });
}

void Translator::checkPing() {
  if (done_.Raised()) return;
  // A ping moves the deadline without touching the timer; the timer re-arms
  // itself at the moved deadline instead.
  const timer::TimePoint deadline = timer::TimePoint(timer::Duration(lastPing_.load())) + maxPingTime_;
  if (timers_->Now() < deadline) {
    arm(&Translator::watchdogTimer_, deadline, &Translator::checkPing);
    return;
  }
  logger_.Error("Remove siptranslator by ping!");
  Stop(true, EndReason::kPingTimeout);
}

void Translator::Ping() {
  if (done_.Raised()) return;
  const auto now = timers_->Now().time_since_epoch().count();
  // Never backwards, should pings race.
  auto last = lastPing_.load();
  while (last < now && !lastPing_.compare_exchange_weak(last, now)) {
  }
}

common::Result<void> Translator::Start() {
  rtpRetranslator_->Start();
  if (auto r = transcoderHandler_->Run(); !r) {
    logger_.Warn(r.error());
    return r;
  }
  const timer::TimePoint now = timers_->Now();
  arm(&Translator::containerPingTimer_, now + std::chrono::seconds(config_->Transcoder.PingTimeSec),
      &Translator::pingContainer);
  arm(&Translator::containerCheckTimer_, now + kContainerCheckPeriod, &Translator::checkContainer);
  return {};
}

void Translator::pingContainer() {
  if (done_.Raised()) return;
  // The ping is a control call that may take its whole 3 s deadline: it runs
  // on the worker pool, and the next period starts when it has returned.
  workers_->Post([self = shared_from_this()] {
    if (self->done_.Raised()) return;
    if (auto r = self->transcoderHandler_->Ping(); !r) {
      self->logger_.Warnf("error ping chrome container! err={}", r.error());
    }
    self->arm(&Translator::containerPingTimer_,
              self->timers_->Now() + std::chrono::seconds(self->config_->Transcoder.PingTimeSec),
              &Translator::pingContainer);
  });
}

void Translator::checkContainer() {
  if (done_.Raised()) return;
  if (transcoderHandler_->Done().Raised()) {
    logger_.Warn("Chrome transcoder end! will stop siptranslator!");
    Stop(true, EndReason::kContainerEnded);
    return;
  }
  arm(&Translator::containerCheckTimer_, timers_->Now() + kContainerCheckPeriod, &Translator::checkContainer);
}

void Translator::OnStopped(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_.Raised()) {
      onStopped_.push_back(std::move(fn));
      return;
    }
  }
  // The caller may hold locks that the callback takes (the registry does).
  std::thread(std::move(fn)).detach();
}

common::WaitHandle Translator::Stop(bool notify, EndReason reason) {
  auto wg = std::make_shared<common::WaitGroup>();
  if (!done_.Raise()) return wg;

  std::vector<timer::Timers::Id> timers;
  std::vector<std::function<void()>> onStopped;
  {
    std::lock_guard lock(mu_);
    timers = {watchdogTimer_, containerPingTimer_, containerCheckTimer_};
    onStopped.swap(onStopped_);
  }
  // Releases the shares the pending callbacks hold; a callback running now
  // finds Done raised and arms nothing more.
  for (timer::Timers::Id id : timers) timers_->Cancel(id);
  metrics::TranslatorEnded(EndReasonText(reason));

  // The notification and the teardown stay short-lived threads rather than
  // jobs on a pool: a teardown blocks for the container's shutdown and kill (up
  // to seconds), and at shutdown hundreds of them must run side by side, not
  // queue behind a few workers.
  auto self = shared_from_this();
  if (notify) {
    wg->Add();
    std::thread([self, wg] {
      (void)self->mk_->RemoveSipTransaltor(self->eventID_, self->id_);
      wg->Done();
    }).detach();
  }
  wg->Add();
  std::thread([self, wg, onStopped = std::move(onStopped)] {
    for (const auto& fn : onStopped) fn();
    self->teardown();
    wg->Done();
  }).detach();

  metrics::RemoveSipTranslator(eventID_);
  return wg;
}

void Translator::teardown() {
  // Ports go back to the allocator only after the container is gone and the
  // relay's sockets are closed, so they are never handed out while in use.
  transcoderHandler_->Stop();
  rtpRetranslator_->Stop();
  // A container whose kill timed out may still run and use both ports (and
  // send its video to the relay's port): they stay out of the allocator until
  // the handler knows it is gone.
  const std::array<int64_t, 2> ports{transcoderPort_, outVideoPort_};
  if (!transcoderHandler_->ContainerGone()) {
    for (const int64_t port : ports) portGetter_->Quarantine(port);
  }
  transcoderHandler_->WhenContainerGone([portGetter = portGetter_, ports] {
    for (const int64_t port : ports) portGetter->DeletePort(port);
  });
  std::lock_guard lock(relayMetricsMutex_);
  relayMetrics_ = metrics::SourceHandle();
}

common::Result<void> Translator::RequestKeyFrame() {
  auto r = throttle::RunWithTimeRegulate(regulativeRTCPtimePli_, config_->SIPTranslator.RegulativePLIIntervalMs,
                                         [this] { return transcoderHandler_->InsertKeyFrame(); }, *throttleClock_);
  if (!r) {
    if (r.error() == throttle::kErrVeryOftenRtpRequests) keyFramesRefused_.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn(r.error());
    return r;
  }
  keyFramesForwarded_.fetch_add(1, std::memory_order_relaxed);
  logger_.Info("pli written");
  return {};
}

common::Result<void> Translator::ChangeBitrate(int64_t bitrate) {
  if (auto r = transcoderHandler_->ChangeBitrate(bitrate); !r) {
    logger_.Warn(r.error());
    return r;
  }
  logger_.Info("bitrate changed");
  return {};
}

common::Result<void> Translator::WriteNacks(const google::protobuf::RepeatedPtrField<siptranslator::NackPair>& nacks) {
  auto r = throttle::RunWithTimeRegulate(
      regulativeRTCPtimeNack_, config_->SIPTranslator.RegulativeNackIntervalMs, [&]() -> common::Result<void> {
        int failed = 0;
        for (const auto& pair : nacks) {
          auto one = WriteOneNack(static_cast<uint16_t>(pair.packetid() & 0xFFFF),
                                  static_cast<uint16_t>(pair.lostpackets() & 0xFFFF));
          if (!one) ++failed;
        }
        if (failed == nacks.size()) return std::unexpected(kErrAllNacksNotFound);
        return {};
      },
      *throttleClock_);
  if (!r) {
    logger_.Error(r.error());
    return r;
  }
  logger_.Info("nacks written (possibly partially)");
  return {};
}

common::Result<void> Translator::WriteOneNack(uint16_t packetID, uint16_t bitmask) {
  int lookups = 0, missing = 0;
  auto answer = [&](uint16_t seq) {
    ++lookups;
    auto pkt = rtpRetranslator_->GetFromBuffer(seq);
    if (!pkt) {
      logger_.Warn(pkt.error());
      ++missing;
      return;
    }
    (void)rtpRetranslator_->WriteOneNack(**pkt);
  };
  answer(packetID);
  for (int i = 0; i < 16; ++i) {
    if (bitmask & (1u << i)) answer(static_cast<uint16_t>(packetID + i + 1));
  }
  if (missing == lookups) return std::unexpected(kErrNackNotFound);
  return {};
}

const std::string& Translator::RetranslatorOutputVideoAddr() const {
  return rtpRetranslator_->RetranslatorOutputVideoAddr();
}

}  // namespace translator
