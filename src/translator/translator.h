#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "clients/media_controller.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/sync.h"
#include "config/config.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "portgetter/portgetter.h"
#include "rtp/retranslator.h"
#include "siptranslator/siptranslator.pb.h"
#include "timer/timer.h"
#include "timer/worker_pool.h"
#include "transcoder/container_handler.h"
#include "throttle/byte_budget.h"
#include "throttle/throttle.h"

namespace translator {

// No sequence number of one NACK pair was in the retransmission buffer.
inline const common::Error kErrNackNotFound{"nack not found in buffer"};
// No pair of a NACK list was answered (also for an empty list).
inline const common::Error kErrAllNacksNotFound{"all nacks not found in buffer"};
// A NACK list named more pairs than NACK_MAX_PAIRS; the error that says so
// wraps this one and has its own text.
inline const common::Error kErrTooManyNacks{"too many nack pairs"};

// An output's re-send budget in bytes per second: NACK_RESEND_BITRATE_PERCENT
// of its bitrate (Quality's BitrateKBitSec), at least NACK_RESEND_MIN_BYTES_PER_SEC.
int64_t ResendBytesPerSecond(const config::SIPTranslator& settings, const siptranslator::Output& output);

// Why a translator stopped, as counted in siptranslator_translators_ended_total.
enum class EndReason { kPingTimeout, kContainerEnded, kPageLoadFailed, kRemoved, kStartFailed, kShutdown };
// The metric's label text of a reason ("ping_timeout", ...).
std::string_view EndReasonText(EndReason reason);

class Translator;

// Makes the handler of one translator's container from the service
// configuration, the container's own settings and the handler's logger.
using ContainerHandlerFactory = std::function<common::Result<std::shared_ptr<transcoder::ContainerHandler>>(
    const config::Config& cfg, transcoder::Config container, logger::Logger log)>;

// The real transcoder container run by the configured container manager: image
// TRANSCODER_CONTAINER_NAME, CONTAINER_EXTRA_FLAGS, one restart within a second.
common::Result<std::shared_ptr<transcoder::ContainerHandler>> NewTranscoderContainer(const config::Config& cfg,
                                                                                    transcoder::Config container,
                                                                                    logger::Logger log,
                                                                                    transcoder::Runtime runtime);

// Told when a translator stopped on its own account (ping deadline, container
// end), on a thread that holds none of the owner's locks; not when the owner
// stopped it.
class StopListener {
 public:
  virtual ~StopListener() = default;
  virtual void OnTranslatorStopped(const std::shared_ptr<Translator>& translator) = 0;
};

// One output of one conference event: its ports, its RTP relay and its
// transcoder container, supervised by timers (a ping deadline, a periodic ping
// of the container) and told of the container's end by its handler. Shared:
// pending timers and the steps of a stop hold a share until they run, are
// cancelled or end.
class Translator : public transcoder::ContainerHandler::Listener, public std::enable_shared_from_this<Translator> {
  struct Private {};

 public:
  struct Params {
    std::string id;  // output ID
    std::shared_ptr<const config::Config> config;
    std::string eventID;
    std::string sessionID;
    std::string slug;
    siptranslator::Output output;
    std::shared_ptr<portgetter::FreePortGetter> portGetter;
    logger::Logger logger;
    std::shared_ptr<const clients::MK> mk;
    std::string accessToken;
    std::string refreshToken;
    // Where the supervision timers run and what time they read; required.
    std::shared_ptr<timer::Timers> timers;
    // Where blocking supervision calls (the container ping) run. Required.
    std::shared_ptr<timer::WorkerPool> workers;
    // Makes the container handler; null: the real transcoder container.
    ContainerHandlerFactory containerHandlers;
    // Serves the output's relay. Required.
    std::shared_ptr<rtp::RelayEngine> relayEngine;
    // Where the translator counts itself and publishes its relay statistics. Required.
    std::shared_ptr<metrics::ServiceMetrics> metrics;
    // What the real container's handler runs its processes and calls with.
    transcoder::Runtime containerRuntime;
    // Told when the translator stops on its own account.
    std::weak_ptr<StopListener> listener;
  };

  explicit Translator(Private, const Params& p);
  ~Translator() override;

  // Starts the relay, runs the container and its supervision (a ping every
  // PING_TIME_SEC, a check for its end). On error the caller stops the translator.
  common::Result<void> Start();

  // Stops once (later and concurrent calls return an empty handle): raises
  // Done, cancels the supervision timers, withdraws the relay statistics,
  // counts `reason`, then without blocking any thread notifies the media
  // controller when `notify` is set (an asynchronous call) and tears down
  // container, relay and ports, in that order, as steps on the handler's loop.
  // Never waits for them; the handle counts the notification and the teardown.
  common::WaitHandle Stop(bool notify, EndReason reason = EndReason::kRemoved);

  // transcoder::ContainerHandler::Listener
  void OnContainerEnded() override;
  void OnContainerRestarted() override;

  // Forwards a key-frame request to the container, at most once per
  // REGULATIVE_PLI_INTERVAL_MS.
  common::Result<void> RequestKeyFrame();
  common::Result<void> ChangeBitrate(int64_t bitrate);

  // Answers a NACK list from the retransmission buffer, at most once per
  // REGULATIVE_NACK_INTERVAL_MS and within the output's re-send budget (both
  // refused with throttle::kErrVeryOftenRtpRequests); each sequence number is
  // re-sent at most once per list. A list longer than NACK_MAX_PAIRS is
  // refused whole (kErrTooManyNacks) before anything else; kErrAllNacksNotFound
  // when no pair was answered.
  common::Result<void> WriteNacks(const google::protobuf::RepeatedPtrField<siptranslator::NackPair>& nacks);
  // Re-sends the packet ID and each packet flagged in the bitmask (RFC 4585)
  // while the re-send budget lasts; kErrNackNotFound when none of them is
  // stored, kErrVeryOftenRtpRequests when the budget was spent before any was found.
  common::Result<void> WriteOneNack(uint16_t packetID, uint16_t bitmask);

  const std::string& RetranslatorOutputVideoAddr() const;
  // Records a ping: the translator lives MAX_PING_TIME_SEC from now on. Never
  // blocks; no effect after the stop.
  void Ping();
  // Raised once, when the translator stops.
  const common::StopSignal& Done() const { return done_; }

  const std::string& ID() const { return id_; }
  const std::string& EventID() const { return eventID_; }
  int64_t TranscoderPort() const { return transcoderPort_; }
  int64_t OutVideoPort() const { return outVideoPort_; }

 private:
  friend common::Result<std::shared_ptr<Translator>> NewSipTranslator(const Params& p);

  // Timer callbacks.
  void checkPing();
  void pingContainer();
  // Stops on the translator's own account and tells the listener.
  void stopByItself(EndReason reason);
  // Stops once; false when already stopped. `tellListener`: the stop is the
  // translator's own, and the listener is told before the teardown begins.
  bool stop(bool notify, EndReason reason, const common::WaitHandle& wg, bool tellListener);
  // Arms the timer in `slot` unless the translator has stopped; its callback
  // holds a share of the translator until it runs or is cancelled.
  void arm(timer::Timers::Id Translator::*slot, timer::TimePoint at, void (Translator::*callback)());
  static void teardown(const std::shared_ptr<rtp::RtpRetranslator>& relay, transcoder::ContainerHandler& handler,
                       const std::shared_ptr<portgetter::FreePortGetter>& portGetter, std::array<int64_t, 2> ports);

  // What became of the sequence numbers of NACK pairs answered together.
  struct NackRound;
  enum class NackOutcome { kAnswered, kNotFound, kOverBudget };
  NackOutcome answerNack(uint16_t packetID, uint16_t bitmask, NackRound& round);

  std::shared_ptr<const config::Config> config_;
  const std::string id_;
  const std::string eventID_;
  const std::string slug_;
  std::shared_ptr<rtp::RtpRetranslator> rtpRetranslator_;
  logger::Logger logger_;
  int64_t transcoderPort_ = 0;
  int64_t outVideoPort_ = 0;
  std::shared_ptr<portgetter::FreePortGetter> portGetter_;
  std::chrono::seconds maxPingTime_;
  common::StopSignal done_;
  std::shared_ptr<timer::Timers> timers_;
  std::shared_ptr<timer::WorkerPool> workers_;
  std::shared_ptr<metrics::ServiceMetrics> metrics_;
  std::unique_ptr<throttle::Clock> throttleClock_;  // the timers' clock, in milliseconds
  std::atomic<timer::Duration::rep> lastPing_{0};   // time of the last ping since the clock's epoch
  common::Mutex mu_;
  timer::Timers::Id watchdogTimer_ GUARDED_BY(mu_) = 0;
  timer::Timers::Id containerPingTimer_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;           // Start has run the container
  bool endedBeforeStart_ GUARDED_BY(mu_) = false;  // the container ended before Start returned
  std::weak_ptr<StopListener> listener_;
  std::shared_ptr<transcoder::ContainerHandler> transcoderHandler_;
  std::shared_ptr<const clients::MK> mk_;
  std::atomic<int64_t> regulativeRTCPtimeNack_{0};
  std::atomic<int64_t> regulativeRTCPtimePli_{0};

  throttle::ByteBudget resendBudget_;  // NACK re-sends, on throttleClock_

  std::atomic<uint64_t> keyFramesForwarded_{0};
  std::atomic<uint64_t> keyFramesRefused_{0};
  std::atomic<uint64_t> nackDuplicates_{0};
  std::atomic<uint64_t> nackRequestsTooLarge_{0};
  std::atomic<uint64_t> nackRequestsOverBudget_{0};
  std::atomic<uint64_t> nackResendsOverBudget_{0};
  metrics::SourceHandle relayMetrics_ GUARDED_BY(relayMetricsMutex_);  // published from construction until Stop
  common::Mutex relayMetricsMutex_;
};

// Takes two ports, opens the relay, builds the pipeline and the container
// handler and arms the ping deadline. On error everything taken is released.
common::Result<std::shared_ptr<Translator>> NewSipTranslator(const Translator::Params& p);

}  // namespace translator
