#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "metrics/family_registry.h"

namespace metrics {

inline constexpr std::string_view kSipTranslatorsCountName = "sip_translators_count";
inline constexpr std::string_view kRequestProcessingTimeName = "siptranslator_request_processing_time_ms";
inline constexpr std::string_view kTranslatorsEndedName = "siptranslator_translators_ended_total";

// One relayed output's statistics, read at each scrape.
struct RelayCounters {
  uint64_t DatagramsRelayed = 0;           // siptranslator_relay_datagrams_total
  uint64_t BytesRelayed = 0;               // siptranslator_relay_bytes_total
  uint64_t MalformedDatagrams = 0;         // siptranslator_relay_malformed_datagrams_total
  uint64_t NacksFound = 0;                 // siptranslator_relay_nack_found_total
  uint64_t NacksMissing = 0;               // siptranslator_relay_nack_missing_total
  uint64_t PacketsResent = 0;              // siptranslator_relay_resent_packets_total
  uint64_t KeyFrameRequestsForwarded = 0;  // siptranslator_relay_keyframe_requests_forwarded_total
  uint64_t KeyFrameRequestsRefused = 0;    // siptranslator_relay_keyframe_requests_refused_total
  uint64_t BufferEntries = 0;              // siptranslator_relay_buffer_entries (gauge)
  uint64_t OversizedDatagrams = 0;         // siptranslator_relay_oversized_datagrams_total
  uint64_t BytesResent = 0;                // siptranslator_relay_resent_bytes_total
  uint64_t NackDuplicates = 0;             // siptranslator_relay_nack_duplicates_total
  uint64_t NackRequestsTooLarge = 0;       // siptranslator_relay_nack_requests_too_large_total
  uint64_t NackRequestsOverBudget = 0;     // siptranslator_relay_nack_requests_over_budget_total
  uint64_t NackResendsOverBudget = 0;      // siptranslator_relay_nack_resends_over_budget_total
  uint64_t BufferBytes = 0;                // siptranslator_relay_buffer_bytes (gauge)
  uint64_t BufferBudgetEvictions = 0;      // siptranslator_relay_buffer_budget_evictions_total
  uint64_t ForeignDatagrams = 0;           // siptranslator_relay_foreign_datagrams_total
};

// The instance's capacity as a fleet scheduler reads it.
struct CapacityFigures {
  int64_t OutputsRunning = 0;   // siptranslator_outputs_running (in flight included)
  int64_t OutputsCapacity = 0;  // siptranslator_outputs_capacity; 0 when unlimited
  double CPULoad = 0;           // siptranslator_cpu_load, use 0..1 of the CPUs below over the recent window
  bool Draining = false;        // siptranslator_draining (1 or 0)
  int64_t Cores = 0;            // siptranslator_cpu_cores, the CPUs this instance may use (0: not known yet)
  // Outputs the transcoder port range holds: siptranslator_ports_capacity
  // counts blocks of two port numbers, and an output takes two blocks.
  int64_t PortOutputs = 0;
  // siptranslator_headroom_outputs: reference outputs (H264 640x360 15 fps)
  // the predicted cost model still admits; 0 while draining.
  int64_t HeadroomOutputs = 0;
};

// The port allocator's state as siptranslator_ports_in_use (reserved,
// quarantined included), siptranslator_ports_quarantined (kept from a
// container that may still run) and siptranslator_ports_capacity (ports it
// can hand out) show it.
struct PortFigures {
  int64_t InUse = 0;
  int64_t Quarantined = 0;
  int64_t Capacity = 0;
};

// The service's own metric families and the registry that "/metrics" exposes.
// The application makes one and hands it to every component that records into
// it; each test makes its own. The families exist from construction and are
// recorded into at once; RegisterMetrics adds them to the registry. Safe for
// concurrent use.
class ServiceMetrics {
 public:
  // The registry holds the process collector from the start.
  ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // What the exposition reads.
  Registry& Exposed() { return registry_; }

  // Registers the request-time histogram, then the translator gauge, then the
  // per-output relay families, the ended-translators counter and the port
  // gauges. Fails (wrapping kErrAlreadyRegistered) when called a second time;
  // the gauge is not registered when the histogram fails.
  common::Result<void> RegisterMetrics();
  // Removes what RegisterMetrics added (for a process that registers again).
  void UnregisterMetrics();

  // sip_translators_count{event_id} += 1 / -= 1.
  void AddSipTranslator(std::string_view event_id);
  void RemoveSipTranslator(std::string_view event_id);

  // siptranslator_translators_ended_total{reason} += 1. The reasons are
  // "ping_timeout", "container_ended", "removed", "start_failed" and
  // "shutdown"; each of them is exposed from the start, at zero.
  void TranslatorEnded(std::string_view reason);

  // One observation (milliseconds) of siptranslator_request_processing_time_ms{request=method}.
  void SetRequestTime(std::string_view method, double ms);

  // The port gauges read `read` at each scrape (under a lock: it must only
  // load values); without a source they show nothing.
  void SetPortSource(std::function<PortFigures()> read);

  // Publishes one output's relay statistics labelled {output_id, event_id}
  // until the returned handle is reset or destroyed (after which `read` is
  // never called again). `read` runs at every scrape under a lock: it must
  // only load values. Fails when the same output and event IDs are already
  // published or a value is not valid UTF-8.
  common::Result<SourceHandle> AddRelayOutput(std::string_view output_id, std::string_view event_id,
                                              std::function<RelayCounters()> read);

  // Registers the six capacity gauges, which read `read` at each scrape
  // (it must be quick and must not record into these metrics). Separate from
  // RegisterMetrics: only the running service publishes them. Fails like
  // RegisterMetrics on a second call, and then keeps the first `read`.
  common::Result<void> RegisterCapacityMetrics(std::function<CapacityFigures()> read);

  // The families themselves (registered by RegisterMetrics).
  const std::shared_ptr<GaugeVec>& SipTranslatorsCount() const { return sipTranslatorsCount_; }
  const std::shared_ptr<HistogramVec>& RequestProcessingTime() const { return requestProcessingTime_; }
  const std::shared_ptr<CounterVec>& TranslatorsEnded() const { return translatorsEnded_; }
  const std::shared_ptr<CallbackCollector>& RelayCollector() const { return relay_; }

 private:
  struct ReadGauges;

  Registry registry_;
  const std::shared_ptr<GaugeVec> sipTranslatorsCount_;
  const std::shared_ptr<HistogramVec> requestProcessingTime_;
  const std::shared_ptr<CounterVec> translatorsEnded_;
  const std::shared_ptr<CallbackCollector> relay_;
  const std::shared_ptr<ReadGauges> ports_;
  const std::shared_ptr<ReadGauges> capacity_;
};

}  // namespace metrics
