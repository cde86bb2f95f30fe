#include "metrics/metrics.h"

#include <vector>

#include "common/mutex.h"

namespace metrics {
// Unlabelled gauges whose values come from a function set after
// construction, read at each scrape; without the function they show nothing.
struct ServiceMetrics::ReadGauges final : Collector {
  explicit ReadGauges(std::vector<Desc> d) : descs(std::move(d)) {}

  std::vector<Desc> Describe() const override { return descs; }
  void Collect(std::vector<Family>& out) const override {
    std::vector<double> values;
    {
      common::MutexLock lock(mu);
      if (read) values = read();
    }
    for (size_t i = 0; i < descs.size(); ++i) {
      Family f{descs[i].name, descs[i].help, MetricType::Gauge, {}};
      if (i < values.size()) {
        Sample sample;
        sample.value = values[i];
        f.samples.push_back(std::move(sample));
      }
      out.push_back(std::move(f));
    }
  }
  void Set(std::function<std::vector<double>()> fn) {
    common::MutexLock lock(mu);
    read = std::move(fn);
  }

  const std::vector<Desc> descs;
  mutable common::Mutex mu;
  std::function<std::vector<double>()> read GUARDED_BY(mu);
};

namespace {

std::shared_ptr<CounterVec> makeTranslatorsEnded() {
  auto v = std::make_shared<CounterVec>(std::string(kTranslatorsEndedName),
                                        "Translators ended, by the reason of their stop.",
                                        std::vector<std::string>{"reason"});
  // Every reason is shown at zero, so that an alert on a rate sees the series
  // before the first translator ends.
  for (const char* reason : {"ping_timeout", "container_ended", "page_load_failed", "removed", "start_failed", "shutdown"}) {
    (void)v->GetMetricWithLabelValues({reason});
  }
  return v;
}

std::shared_ptr<CallbackCollector> makeRelayCollector() {
  using T = MetricType;
  return std::make_shared<CallbackCollector>(
      std::vector<CallbackCollector::FamilyDesc>{
          {"siptranslator_relay_datagrams_total", "RTP datagrams relayed to the output.", T::Counter},
          {"siptranslator_relay_bytes_total", "Bytes of RTP datagrams relayed to the output.", T::Counter},
          {"siptranslator_relay_malformed_datagrams_total", "Received datagrams that did not parse as RTP.",
           T::Counter},
          {"siptranslator_relay_nack_found_total", "NACKed sequence numbers found in the retransmission buffer.",
           T::Counter},
          {"siptranslator_relay_nack_missing_total", "NACKed sequence numbers missing from the retransmission buffer.",
           T::Counter},
          {"siptranslator_relay_resent_packets_total", "Packets re-sent in answer to NACKs.", T::Counter},
          {"siptranslator_relay_keyframe_requests_forwarded_total", "Key-frame requests forwarded to the transcoder.",
           T::Counter},
          {"siptranslator_relay_keyframe_requests_refused_total",
           "Key-frame requests refused because they came too often.", T::Counter},
          {"siptranslator_relay_buffer_entries", "Packets held in the retransmission buffer.", T::Gauge},
          {"siptranslator_relay_oversized_datagrams_total",
           "RTP datagrams relayed but not stored, longer than VIDEO_BUFFER_MAX_PACKET_BYTES.", T::Counter},
          {"siptranslator_relay_resent_bytes_total", "Bytes of the packets re-sent in answer to NACKs.", T::Counter},
          {"siptranslator_relay_nack_duplicates_total",
           "NACKed sequence numbers named again within one request, answered once.", T::Counter},
          {"siptranslator_relay_nack_requests_too_large_total",
           "NACK requests refused for naming more pairs than NACK_MAX_PAIRS.", T::Counter},
          {"siptranslator_relay_nack_requests_over_budget_total",
           "NACK requests refused because the output's re-send budget was spent.", T::Counter},
          {"siptranslator_relay_nack_resends_over_budget_total",
           "NACKed sequence numbers left unanswered once the output's re-send budget was spent.", T::Counter},
          {"siptranslator_relay_buffer_bytes", "Memory the retransmission buffer holds, in bytes.", T::Gauge},
          {"siptranslator_relay_buffer_budget_evictions_total",
           "Packets evicted early to keep the retransmission buffer within VIDEO_BUFFER_MAX_BYTES.", T::Counter},
          {"siptranslator_relay_foreign_datagrams_total",
           "Received datagrams dropped as not from the output's transcoder (RTP_STRICT_SOURCE).", T::Counter},
      },
      std::vector<std::string>{"output_id", "event_id"});
}

}  // namespace

ServiceMetrics::ServiceMetrics()
    : sipTranslatorsCount_(std::make_shared<GaugeVec>(std::string(kSipTranslatorsCountName), "show events info",
                                                      std::vector<std::string>{"event_id"})),
      requestProcessingTime_(std::make_shared<HistogramVec>(
          std::string(kRequestProcessingTimeName), "Histogram of response time for handler in mseconds",
          std::vector<std::string>{"request"}, std::vector<double>{1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000})),
      translatorsEnded_(makeTranslatorsEnded()),
      relay_(makeRelayCollector()),
      ports_(std::make_shared<ReadGauges>(std::vector<Desc>{
          {"siptranslator_ports_in_use", "Transcoder ports reserved, quarantined included.", MetricType::Gauge, {}},
          {"siptranslator_ports_quarantined", "Transcoder ports kept back because their container may still run.",
           MetricType::Gauge, {}},
          {"siptranslator_ports_capacity", "Transcoder ports of the configured range that can be handed out.",
           MetricType::Gauge, {}}})),
      capacity_(std::make_shared<ReadGauges>(std::vector<Desc>{
          {"siptranslator_outputs_running", "Outputs running or being started on this instance.", MetricType::Gauge,
           {}},
          {"siptranslator_outputs_capacity", "Most outputs this instance accepts; 0 when unlimited.",
           MetricType::Gauge, {}},
          {"siptranslator_cpu_load", "Use of the CPUs this instance may use over the recent window, 0 to 1.",
           MetricType::Gauge, {}},
          {"siptranslator_draining", "1 while the instance drains, else 0.", MetricType::Gauge, {}},
          {"siptranslator_cpu_cores",
           "CPUs this instance may use: its affinity mask, capped by its cgroup CPU quota.", MetricType::Gauge,
           {}},
          {"siptranslator_headroom_outputs",
           "Reference outputs (H264 640x360 15 fps) the predicted cost model still admits; 0 while draining.",
           MetricType::Gauge,
           {}}})) {
  (void)registry_.Register(std::make_shared<ProcessCollector>());
}

void ServiceMetrics::TranslatorEnded(std::string_view reason) {
  if (auto c = translatorsEnded_->GetMetricWithLabelValues({std::string(reason)})) (*c)->Inc();
}

common::Result<void> ServiceMetrics::RegisterCapacityMetrics(std::function<CapacityFigures()> read) {
  if (!read) return common::Fail("nil capacity figures");
  if (auto r = registry_.Register(capacity_); !r) return r;
  capacity_->Set([read = std::move(read)] {
    const CapacityFigures f = read();
    return std::vector<double>{static_cast<double>(f.OutputsRunning), static_cast<double>(f.OutputsCapacity),
                               f.CPULoad, f.Draining ? 1.0 : 0.0, static_cast<double>(f.Cores),
                               static_cast<double>(f.HeadroomOutputs)};
  });
  return {};
}

void ServiceMetrics::SetPortSource(std::function<PortFigures()> read) {
  if (!read) {
    ports_->Set(nullptr);
    return;
  }
  ports_->Set([read = std::move(read)] {
    const PortFigures f = read();
    return std::vector<double>{static_cast<double>(f.InUse), static_cast<double>(f.Quarantined),
                               static_cast<double>(f.Capacity)};
  });
}

common::Result<void> ServiceMetrics::RegisterMetrics() {
  for (const auto& family : std::vector<std::shared_ptr<const Collector>>{
           requestProcessingTime_, sipTranslatorsCount_, relay_, translatorsEnded_, ports_}) {
    if (auto r = registry_.Register(family); !r) return r;
  }
  return {};
}

void ServiceMetrics::UnregisterMetrics() {
  for (const auto& family : std::vector<std::shared_ptr<const Collector>>{
           requestProcessingTime_, sipTranslatorsCount_, relay_, translatorsEnded_, ports_}) {
    registry_.Unregister(family);
  }
}

void ServiceMetrics::AddSipTranslator(std::string_view event_id) {
  if (auto g = sipTranslatorsCount_->GetMetricWithLabelValues({std::string(event_id)})) (*g)->Inc();
}

void ServiceMetrics::RemoveSipTranslator(std::string_view event_id) {
  if (auto g = sipTranslatorsCount_->GetMetricWithLabelValues({std::string(event_id)})) (*g)->Dec();
}

void ServiceMetrics::SetRequestTime(std::string_view method, double ms) {
  if (auto h = requestProcessingTime_->GetMetricWithLabelValues({std::string(method)})) (*h)->Observe(ms);
}

common::Result<SourceHandle> ServiceMetrics::AddRelayOutput(std::string_view output_id, std::string_view event_id,
                                                            std::function<RelayCounters()> read) {
  if (!read) return common::Fail("nil read function");
  return relay_->AddSource(
      {std::string(output_id), std::string(event_id)}, [read = std::move(read)] {
        RelayCounters c = read();
        auto d = [](uint64_t v) { return static_cast<double>(v); };
        return std::vector<double>{d(c.DatagramsRelayed),          d(c.BytesRelayed),
                                   d(c.MalformedDatagrams),        d(c.NacksFound),
                                   d(c.NacksMissing),              d(c.PacketsResent),
                                   d(c.KeyFrameRequestsForwarded), d(c.KeyFrameRequestsRefused),
                                   d(c.BufferEntries),             d(c.OversizedDatagrams),
                                   d(c.BytesResent),               d(c.NackDuplicates),
                                   d(c.NackRequestsTooLarge),      d(c.NackRequestsOverBudget),
                                   d(c.NackResendsOverBudget),     d(c.BufferBytes),
                                   d(c.BufferBudgetEvictions),     d(c.ForeignDatagrams)};
      });
}

}  // namespace metrics
