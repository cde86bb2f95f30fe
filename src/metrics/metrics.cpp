#include "metrics/metrics.h"

#include <vector>

namespace metrics {

// The families are deliberately never destroyed: translator and control-call
// threads may still record while the process exits.

const std::shared_ptr<GaugeVec>& SipTranslatorsCount() {
  static const auto* vec =
      new std::shared_ptr<GaugeVec>(std::make_shared<GaugeVec>(std::string(kSipTranslatorsCountName), "show events info",
                                                               std::vector<std::string>{"event_id"}));
  return *vec;
}

const std::shared_ptr<HistogramVec>& RequestProcessingTime() {
  static const auto* vec = new std::shared_ptr<HistogramVec>(std::make_shared<HistogramVec>(
      std::string(kRequestProcessingTimeName), "Histogram of response time for handler in mseconds",
      std::vector<std::string>{"request"},
      std::vector<double>{1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000}));
  return *vec;
}

const std::shared_ptr<CounterVec>& TranslatorsEnded() {
  static const auto* vec = [] {
    auto* v = new std::shared_ptr<CounterVec>(std::make_shared<CounterVec>(
        std::string(kTranslatorsEndedName), "Translators ended, by the reason of their stop.",
        std::vector<std::string>{"reason"}));
    // Every reason is shown at zero, so that an alert on a rate sees the series
    // before the first translator ends.
    for (const char* reason :
         {"ping_timeout", "container_ended", "page_load_failed", "removed", "start_failed", "shutdown"}) {
      (void)(*v)->GetMetricWithLabelValues({reason});
    }
    return v;
  }();
  return *vec;
}

void TranslatorEnded(std::string_view reason) {
  if (auto c = TranslatorsEnded()->GetMetricWithLabelValues({std::string(reason)})) (*c)->Inc();
}

const std::shared_ptr<CallbackCollector>& RelayCollector() {
  using T = MetricType;
  static const auto* c = new std::shared_ptr<CallbackCollector>(std::make_shared<CallbackCollector>(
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
      std::vector<std::string>{"output_id", "event_id"}));
  return *c;
}

namespace {

// One unlabelled gauge; its single series exists from the start.
struct CapacityGauge {
  std::shared_ptr<GaugeVec> vec;
  std::shared_ptr<Gauge> gauge;
};

CapacityGauge MakeCapacityGauge(std::string name, std::string help) {
  auto vec = std::make_shared<GaugeVec>(std::move(name), std::move(help), std::vector<std::string>{});
  auto g = vec->GetMetricWithLabelValues({});
  return {vec, g ? *g : std::make_shared<Gauge>()};
}

struct CapacityGauges {
  CapacityGauge running = MakeCapacityGauge("siptranslator_outputs_running",
                                            "Outputs running or being started on this instance.");
  CapacityGauge capacity = MakeCapacityGauge("siptranslator_outputs_capacity",
                                             "Most outputs this instance accepts; 0 when unlimited.");
  CapacityGauge cpu = MakeCapacityGauge("siptranslator_cpu_load",
                                        "Use of the CPUs this instance may use over the recent window, 0 to 1.");
  CapacityGauge draining = MakeCapacityGauge("siptranslator_draining", "1 while the instance drains, else 0.");
  CapacityGauge cores = MakeCapacityGauge(
      "siptranslator_cpu_cores", "CPUs this instance may use: its affinity mask, capped by its cgroup CPU quota.");
};

const CapacityGauges& Capacity() {
  static const auto* g = new CapacityGauges;  // never destroyed, like the families above
  return *g;
}

std::shared_ptr<GaugeVec>* NewPlainGauge(std::string name, std::string help) {
  return new std::shared_ptr<GaugeVec>(
      std::make_shared<GaugeVec>(std::move(name), std::move(help), std::vector<std::string>{}));
}

}  // namespace

common::Result<void> RegisterCapacityMetrics() {
  const CapacityGauges& g = Capacity();
  for (const auto* c : {&g.running, &g.capacity, &g.cpu, &g.draining, &g.cores}) {
    if (auto r = DefaultRegistry().Register(c->vec); !r) return r;
  }
  return {};
}

void SetCapacity(const CapacityFigures& f) {
  const CapacityGauges& g = Capacity();
  g.running.gauge->Set(static_cast<double>(f.OutputsRunning));
  g.capacity.gauge->Set(static_cast<double>(f.OutputsCapacity));
  g.cpu.gauge->Set(f.CPULoad);
  g.draining.gauge->Set(f.Draining ? 1 : 0);
  g.cores.gauge->Set(static_cast<double>(f.Cores));
}

namespace {

int64_t portOutputs() {
  auto g = PortsCapacity()->GetMetricWithLabelValues({});
  return g ? static_cast<int64_t>((*g)->Value()) / 2 : 0;
}

}  // namespace

CapacityFigures CurrentCapacity() {
  const CapacityGauges& g = Capacity();
  return {.OutputsRunning = static_cast<int64_t>(g.running.gauge->Value()),
          .OutputsCapacity = static_cast<int64_t>(g.capacity.gauge->Value()),
          .CPULoad = g.cpu.gauge->Value(),
          .Draining = g.draining.gauge->Value() != 0,
          .Cores = static_cast<int64_t>(g.cores.gauge->Value()),
          .PortOutputs = portOutputs()};
}

const std::shared_ptr<GaugeVec>& PortsInUse() {
  static const auto* vec = NewPlainGauge("siptranslator_ports_in_use", "Transcoder ports reserved, quarantined included.");
  return *vec;
}

const std::shared_ptr<GaugeVec>& PortsQuarantined() {
  static const auto* vec = NewPlainGauge("siptranslator_ports_quarantined",
                                         "Transcoder ports kept back because their container may still run.");
  return *vec;
}

const std::shared_ptr<GaugeVec>& PortsCapacity() {
  static const auto* vec =
      NewPlainGauge("siptranslator_ports_capacity", "Transcoder ports of the configured range that can be handed out.");
  return *vec;
}

void SetPortGauges(int64_t inUse, int64_t quarantined, int64_t capacity) {
  if (auto g = PortsInUse()->GetMetricWithLabelValues({})) (*g)->Set(static_cast<double>(inUse));
  if (auto g = PortsQuarantined()->GetMetricWithLabelValues({})) (*g)->Set(static_cast<double>(quarantined));
  if (auto g = PortsCapacity()->GetMetricWithLabelValues({})) (*g)->Set(static_cast<double>(capacity));
}

namespace {

// The families RegisterMetrics adds, in its order.
std::vector<std::shared_ptr<const Collector>> serviceFamilies() {
  return {RequestProcessingTime(), SipTranslatorsCount(), RelayCollector(), TranslatorsEnded(),
          PortsInUse(),            PortsQuarantined(),    PortsCapacity()};
}

}  // namespace

common::Result<void> RegisterMetrics() {
  for (const auto& family : serviceFamilies()) {
    if (auto r = DefaultRegistry().Register(family); !r) return r;
  }
  return {};
}

void UnregisterMetrics() {
  for (const auto& family : serviceFamilies()) DefaultRegistry().Unregister(family);
}

void AddSipTranslator(std::string_view event_id) {
  if (auto g = SipTranslatorsCount()->GetMetricWithLabelValues({std::string(event_id)})) (*g)->Inc();
}

void RemoveSipTranslator(std::string_view event_id) {
  if (auto g = SipTranslatorsCount()->GetMetricWithLabelValues({std::string(event_id)})) (*g)->Dec();
}

void SetRequestTime(std::string_view method, double ms) {
  if (auto h = RequestProcessingTime()->GetMetricWithLabelValues({std::string(method)})) (*h)->Observe(ms);
}

common::Result<SourceHandle> AddRelayOutput(std::string_view output_id, std::string_view event_id,
                                            std::function<RelayCounters()> read) {
  if (!read) return common::Fail("nil read function");
  return RelayCollector()->AddSource(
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
