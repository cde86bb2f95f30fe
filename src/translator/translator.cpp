#include "translator/translator.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <random>

#include "transcoder/pipelines.h"

namespace translator {
namespace {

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

common::Result<std::shared_ptr<transcoder::ContainerHandler>> NewTranscoderContainer(const config::Config& cfg,
                                                                                    transcoder::Config container,
                                                                                    logger::Logger log,
                                                                                    transcoder::Runtime runtime) {
  auto h = transcoder::NewTransHandler(std::move(container), cfg.Transcoder.ContainerName,
                                       cfg.Transcoder.ContainerExtraFlags, std::move(log), 1, std::chrono::seconds(1),
                                       std::move(runtime));
  if (!h) return std::unexpected(h.error());
  return std::shared_ptr<transcoder::ContainerHandler>(std::move(*h));
}

std::string_view EndReasonText(EndReason reason) {
  switch (reason) {
    case EndReason::kPingTimeout:
      return "ping_timeout";
    case EndReason::kContainerEnded:
      return "container_ended";
    case EndReason::kPageLoadFailed:
      return "page_load_failed";
    case EndReason::kRemoved:
      return "removed";
    case EndReason::kStartFailed:
      return "start_failed";
    case EndReason::kShutdown:
      return "shutdown";
  }
  return "removed";
}

int64_t ResendBytesPerSecond(const config::SIPTranslator& settings, const siptranslator::Output& output) {
  const double bytesPerSecond = std::max(output.quality().bitratekbitsec(), 0) * 1000.0 / 8;
  const auto percent = static_cast<double>(std::max<int64_t>(settings.NackResendBitratePercent, 0));
  const double share = std::min(bytesPerSecond * percent / 100, 1e15);
  return std::max(settings.NackResendMinBytesPerSec, static_cast<int64_t>(share));
}

Translator::Translator(Private, const Params& p)
    : config_(p.config),
      id_(p.id),
      eventID_(p.eventID),
      slug_(p.slug),
      logger_(p.logger),
      portGetter_(p.portGetter),
      maxPingTime_(p.config->SIPTranslator.MaxPingTimeSec),
      timers_(p.timers),
      workers_(p.workers),
      metrics_(p.metrics),
      throttleClock_(std::make_unique<timersClock>(timers_->GetClock())),
      listener_(p.listener),
      mk_(p.mk),
      resendBudget_(ResendBytesPerSecond(p.config->SIPTranslator, p.output), *throttleClock_) {}

Translator::~Translator() = default;

common::Result<std::shared_ptr<Translator>> NewSipTranslator(const Translator::Params& p) {
  if (!p.workers) return common::Fail("nil worker pool");
  if (!p.relayEngine) return common::Fail("nil relay engine");
  if (!p.metrics) return common::Fail("nil metrics");
  if (!p.timers) return common::Fail("nil timers");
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

  const rtp::BufferLimits limits{
      .windowMs = cfg.SIPTranslator.VideoBufferSizeMs,
      .maxBytes = static_cast<size_t>(std::max<int64_t>(cfg.SIPTranslator.VideoBufferMaxBytes, 0)),
      .maxPacketBytes = static_cast<size_t>(std::max<int64_t>(cfg.SIPTranslator.VideoBufferMaxPacketBytes, 0))};
  auto relay = rtp::NewRTPRetranslator(rtp::RelayListenAddress(cfg.Host, static_cast<uint16_t>(t->outVideoPort_)),
                                       p.output.videoaddr(), limits,
                                       t->logger_, p.relayEngine);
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
                                     : NewTranscoderContainer(cfg, std::move(containerCfg), handlerLog, p.containerRuntime);
  if (!handler) {
    t->rtpRetranslator_->Stop();
    p.portGetter->DeletePort(t->outVideoPort_);
    p.portGetter->DeletePort(t->transcoderPort_);
    return std::unexpected(handler.error());
  }
  t->transcoderHandler_ = *handler;
  t->transcoderHandler_->SetListener(std::weak_ptr<transcoder::ContainerHandler::Listener>(t));

  // RTP_STRICT_SOURCE: the relay takes only this pipeline's SSRC, from the
  // sender that first sends it, and learns the sender again when the handler
  // restarts the container (OnContainerRestarted).
  if (cfg.SIPTranslator.RTPStrictSource) t->rtpRetranslator_->StrictSource(static_cast<uint32_t>(ssrc));

  const timer::TimePoint now = t->timers_->Now();
  t->lastPing_.store(now.time_since_epoch().count());
  t->arm(&Translator::watchdogTimer_, now + t->maxPingTime_, &Translator::checkPing);

  const int64_t longAgo = t->throttleClock_->NowMs() - 1000000;
  t->regulativeRTCPtimeNack_.store(longAgo);
  t->regulativeRTCPtimePli_.store(longAgo);

  t->metrics_->AddSipTranslator(t->eventID_);
  // Per-output relay statistics; the reader holds only a weak share so that a
  // scrape never keeps a stopped translator alive.
  auto published = t->metrics_->AddRelayOutput(t->id_, t->eventID_, [weak = std::weak_ptr<Translator>(t)] {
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
    c.OversizedDatagrams = s.OversizedDatagrams;
    c.BytesResent = s.BytesResent;
    c.BufferBytes = s.BufferBytes;
    c.BufferBudgetEvictions = s.BufferBudgetEvictions;
    c.ForeignDatagrams = s.ForeignDatagrams;
    c.KeyFrameRequestsForwarded = self->keyFramesForwarded_.load(std::memory_order_relaxed);
    c.KeyFrameRequestsRefused = self->keyFramesRefused_.load(std::memory_order_relaxed);
    c.NackDuplicates = self->nackDuplicates_.load(std::memory_order_relaxed);
    c.NackRequestsTooLarge = self->nackRequestsTooLarge_.load(std::memory_order_relaxed);
    c.NackRequestsOverBudget = self->nackRequestsOverBudget_.load(std::memory_order_relaxed);
    c.NackResendsOverBudget = self->nackResendsOverBudget_.load(std::memory_order_relaxed);
    return c;
  });
  if (published) {
    common::MutexLock lock(t->relayMetricsMutex_);
    t->relayMetrics_ = std::move(*published);
  } else {
    t->logger_.Warnf("relay statistics of output {} not published: {}", t->id_, published.error());
  }
  return t;
}

void Translator::arm(timer::Timers::Id Translator::*slot, timer::TimePoint at, void (Translator::*callback)()) {
  // Under mu_ so that Stop, which raises Done before it collects the ids,
  // either finds this timer or makes this call arm nothing.
  common::MutexLock lock(mu_);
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
  stopByItself(EndReason::kPingTimeout);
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
  bool endedAlready = false;
  {
    common::MutexLock lock(mu_);
    started_ = true;
    endedAlready = endedBeforeStart_;
  }
  arm(&Translator::containerPingTimer_, timers_->Now() + std::chrono::seconds(config_->Transcoder.PingTimeSec),
      &Translator::pingContainer);
  if (endedAlready) OnContainerEnded();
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

void Translator::OnContainerEnded() {
  {
    // Before Start has returned, its caller learns of the failure and stops
    // the translator itself; a container that ended right after a good start
    // is handled once Start has returned.
    common::MutexLock lock(mu_);
    if (!started_) {
      endedBeforeStart_ = true;
      return;
    }
  }
  if (done_.Raised()) return;
  logger_.Warn("Chrome transcoder end! will stop siptranslator!");
  const auto why = transcoderHandler_->ErrorOnStop();
  if (why) logger_.Warnf("transcoder ended: {}", why->Message());
  stopByItself(why && why->Is(transcoder::kErrPageLoadFailed) ? EndReason::kPageLoadFailed
                                                               : EndReason::kContainerEnded);
}

void Translator::OnContainerRestarted() {
  // The new container sends from another port: its first datagram with this
  // output's SSRC teaches the relay again.
  if (config_->SIPTranslator.RTPStrictSource) rtpRetranslator_->ForgetSource();
}

void Translator::stopByItself(EndReason reason) { stop(true, reason, std::make_shared<common::WaitGroup>(), true); }

common::WaitHandle Translator::Stop(bool notify, EndReason reason) {
  auto wg = std::make_shared<common::WaitGroup>();
  stop(notify, reason, wg, false);
  return wg;
}

bool Translator::stop(bool notify, EndReason reason, const common::WaitHandle& wg, bool tellListener) {
  if (!done_.Raise()) return false;

  std::vector<timer::Timers::Id> timers;
  {
    common::MutexLock lock(mu_);
    timers = {watchdogTimer_, containerPingTimer_};
  }
  // Releases the shares the pending callbacks hold; a callback running now
  // finds Done raised and arms nothing more.
  for (timer::Timers::Id id : timers) timers_->Cancel(id);
  metrics_->TranslatorEnded(EndReasonText(reason));
  // Withdrawn now rather than after the teardown: an output added again
  // under the same ID while this one is torn down publishes its own series.
  {
    common::MutexLock lock(relayMetricsMutex_);
    relayMetrics_ = metrics::SourceHandle();
  }

  auto self = shared_from_this();
  // The owner forgets the translator before its teardown begins.
  if (tellListener) {
    if (auto listener = listener_.lock()) listener->OnTranslatorStopped(self);
  }
  if (notify) {
    wg->Add();
    mk_->RemoveSipTransaltorAsync(eventID_, id_, [wg](const common::Result<void>&) { wg->Done(); });
  }
  wg->Add();
  transcoderHandler_->Stop([relay = rtpRetranslator_, handler = transcoderHandler_.get(), portGetter = portGetter_,
                            ports = std::array<int64_t, 2>{transcoderPort_, outVideoPort_}, wg] {
    teardown(relay, *handler, portGetter, ports);
    wg->Done();
  });

  metrics_->RemoveSipTranslator(eventID_);
  return true;
}

// Runs once the container's stop has ended, on the handler's loop. It holds
// what it frees rather than a share of the translator: the handler keeps it
// until then, and a share would tie the two together should the stop never
// end (a supervisor stopped first).
void Translator::teardown(const std::shared_ptr<rtp::RtpRetranslator>& relay, transcoder::ContainerHandler& handler,
                          const std::shared_ptr<portgetter::FreePortGetter>& portGetter,
                          std::array<int64_t, 2> ports) {
  // Ports go back to the allocator only after the container is gone and the
  // relay's sockets are closed, so they are never handed out while in use.
  relay->Stop();
  // A container whose kill timed out may still run and use both ports (and
  // send its video to the relay's port): they stay out of the allocator until
  // the handler knows it is gone.
  if (!handler.ContainerGone()) {
    for (const int64_t port : ports) portGetter->Quarantine(port);
  }
  handler.WhenContainerGone([portGetter, ports] {
    for (const int64_t port : ports) portGetter->DeletePort(port);
  });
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

struct Translator::NackRound {
  // A sequence number is looked up once per request; a later pair naming it
  // takes the first answer.
  std::bitset<rtp::kMaxBufferEntries> asked;
  std::bitset<rtp::kMaxBufferEntries> found;
  uint64_t overBudget = 0;  // sequence numbers left unanswered for the budget
};

common::Result<void> Translator::WriteNacks(const google::protobuf::RepeatedPtrField<siptranslator::NackPair>& nacks) {
  // Both refusals come before the throttle, so that they use up no interval.
  const int64_t maxPairs = config_->SIPTranslator.NackMaxPairs;
  if (nacks.size() > maxPairs) {
    nackRequestsTooLarge_.fetch_add(1, std::memory_order_relaxed);
    auto err = common::Error::Wrap(kErrTooManyNacks,
                                   fmt::format("too many nack pairs: {}, at most {}", nacks.size(), maxPairs));
    logger_.Error(err);
    return std::unexpected(err);
  }
  if (!resendBudget_.Available()) {
    nackRequestsOverBudget_.fetch_add(1, std::memory_order_relaxed);
    logger_.Error(throttle::kErrVeryOftenRtpRequests);
    return std::unexpected(throttle::kErrVeryOftenRtpRequests);
  }
  uint64_t unanswered = 0;
  auto r = throttle::RunWithTimeRegulate(
      regulativeRTCPtimeNack_, config_->SIPTranslator.RegulativeNackIntervalMs, [&]() -> common::Result<void> {
        // 16 KiB, on this call's own stack.
        NackRound round;
        bool answered = false, overBudget = false;
        for (const auto& pair : nacks) {
          const NackOutcome one = answerNack(static_cast<uint16_t>(pair.packetid() & 0xFFFF),
                                             static_cast<uint16_t>(pair.lostpackets() & 0xFFFF), round);
          answered = answered || one == NackOutcome::kAnswered;
          overBudget = overBudget || one == NackOutcome::kOverBudget;
        }
        unanswered = round.overBudget;
        if (answered) return {};
        if (overBudget) {
          nackRequestsOverBudget_.fetch_add(1, std::memory_order_relaxed);
          return std::unexpected(throttle::kErrVeryOftenRtpRequests);
        }
        return std::unexpected(kErrAllNacksNotFound);
      },
      *throttleClock_);
  if (!r) {
    logger_.Error(r.error());
    return r;
  }
  if (unanswered > 0) logger_.Warnf("nack re-send budget spent: {} sequence numbers not answered", unanswered);
  logger_.Info("nacks written (possibly partially)");
  return {};
}

common::Result<void> Translator::WriteOneNack(uint16_t packetID, uint16_t bitmask) {
  NackRound round;
  switch (answerNack(packetID, bitmask, round)) {
    case NackOutcome::kAnswered:
      return {};
    case NackOutcome::kOverBudget:
      return std::unexpected(throttle::kErrVeryOftenRtpRequests);
    case NackOutcome::kNotFound:
      break;
  }
  return std::unexpected(kErrNackNotFound);
}

Translator::NackOutcome Translator::answerNack(uint16_t packetID, uint16_t bitmask, NackRound& round) {
  bool found = false;
  uint64_t skipped = 0;
  auto answer = [&](uint16_t seq) {
    if (round.asked[seq]) {
      nackDuplicates_.fetch_add(1, std::memory_order_relaxed);
      found = found || round.found[seq];
      return;
    }
    // Checked before the lookup, which copies the packet: once the budget is
    // spent, what is left of the request costs next to nothing.
    if (!resendBudget_.Available()) {
      ++skipped;
      return;
    }
    round.asked[seq] = true;
    auto pkt = rtpRetranslator_->GetFromBuffer(seq);
    if (!pkt) {
      logger_.Warn(pkt.error());
      return;
    }
    // A concurrent request may have spent what was left meanwhile.
    if (!resendBudget_.Spend(static_cast<int64_t>(rtp::SerializedSize(**pkt)))) {
      round.asked[seq] = false;
      ++skipped;
      return;
    }
    round.found[seq] = true;
    found = true;
    (void)rtpRetranslator_->WriteOneNack(**pkt);
  };
  answer(packetID);
  for (int i = 0; i < 16; ++i) {
    if (bitmask & (1u << i)) answer(static_cast<uint16_t>(packetID + i + 1));
  }
  if (skipped > 0) {
    nackResendsOverBudget_.fetch_add(skipped, std::memory_order_relaxed);
    round.overBudget += skipped;
  }
  if (found) return NackOutcome::kAnswered;
  return skipped > 0 ? NackOutcome::kOverBudget : NackOutcome::kNotFound;
}

const std::string& Translator::RetranslatorOutputVideoAddr() const {
  return rtpRetranslator_->RetranslatorOutputVideoAddr();
}

}  // namespace translator
