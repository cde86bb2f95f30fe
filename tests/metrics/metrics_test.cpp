/*
 * Records values through metric objects and compares the exposition text that comes out. A
 * registry gathers families from its registered collectors, and Encode or Expose turns them into
 * text, so most cases register, record, then search the output. The service-level cases do the
 * same through ServiceMetrics, which has to have RegisterMetrics called before its families show.
 * Callback sources are read while gathering and live as long as their handles, so several cases
 * check what happens to the output once a handle is reset. Two cases update and scrape from
 * several threads at once, and the last one hands the text to promtool.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <map>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "metrics/family_registry.h"
#include "child.h"
#include "gunzip.h"
#include "ports.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using metrics::Format;

using testsupport::Gunzip;

// Gathers afresh on each call, so two calls around an update show the state before and after it.
std::string text(const metrics::Registry& r, Format f = Format::Text) { return metrics::Encode(r.Gather(), f); }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }


TEST(RegistryTest, DuplicateNamesAndCollectorsFail) {
  metrics::Registry r;
  auto a = std::make_shared<metrics::GaugeVec>("x_gauge", "help", std::vector<std::string>{"l"});
  // Differs from the gauge in type, help and labels but has the same name, and the name alone is
  // enough for a clash.
  auto b = std::make_shared<metrics::CounterVec>("x_gauge", "other help", std::vector<std::string>{});
  ASSERT_TRUE(r.Register(a));
  auto again = r.Register(a);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(metrics::kErrAlreadyRegistered));
  auto clash = r.Register(b);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(metrics::kErrAlreadyRegistered));
  // Unregistering reports whether the collector was there, so the second call fails. It also frees
  // the name, which lets the counter that clashed before register now.
  EXPECT_TRUE(r.Unregister(a));
  EXPECT_FALSE(r.Unregister(a));
  EXPECT_TRUE(r.Register(b));
}

// Building a vector with a bad name or label does not fail; the problem surfaces at Register. Its
// error must differ from the duplicate one, so that callers can tell the two apart.
TEST(RegistryTest, InvalidNamesFail) {
  metrics::Registry r;
  struct Case {
    std::string name;
    std::vector<std::string> labels;
  };
  // Covers a leading digit, a dash and an empty name, then labels that start with two underscores,
  // repeat, contain a dash, or are le, which histograms use for their bucket bounds.
  for (const Case& c : std::vector<Case>{{"1abc", {}},
                                         {"a-b", {}},
                                         {"", {}},
                                         {"ok_name", {"__reserved"}},
                                         {"ok_name", {"le"}},
                                         {"ok_name", {"a", "a"}},
                                         {"ok_name", {"bad-label"}}}) {
    auto g = std::make_shared<metrics::GaugeVec>(c.name, "h", c.labels);
    auto res = r.Register(g);
    EXPECT_FALSE(res) << c.name;
    if (!res) {
      EXPECT_FALSE(res.error().Is(metrics::kErrAlreadyRegistered));
    }
  }
  // A colon is allowed in a metric name and a single leading underscore in a label. That the
  // earlier ok_name attempts failed leaves nothing behind to clash with.
  EXPECT_TRUE(r.Register(std::make_shared<metrics::GaugeVec>("ok:name_1", "h", std::vector<std::string>{"_a1"})));
}

TEST(MetricVecTest, LabelValuesAreChecked) {
  metrics::GaugeVec g("g", "h", {"a", "b"});
  // The number of values must equal the number of label names: one is too few for a and b, and
  // three are too many.
  EXPECT_FALSE(g.GetMetricWithLabelValues({"x"}));
  EXPECT_FALSE(g.GetMetricWithLabelValues({"x", "y", "z"}));
  // These two bytes are not valid UTF-8, which label values must be; the ü below shows that
  // non-ASCII text as such is accepted.
  EXPECT_FALSE(g.GetMetricWithLabelValues({"x", std::string("\xff\xfe", 2)}));
  auto ok = g.GetMetricWithLabelValues({"x", "ü"});
  ASSERT_TRUE(ok);
  auto same = g.GetMetricWithLabelValues({"x", "ü"});
  // Equal label values give the same metric object, so updates made through separate lookups land
  // in one series.
  EXPECT_EQ(ok->get(), same->get());
}

TEST(HistogramTest, BucketsAreCumulativeWithUpperBoundsIncluded) {
  // The bounds come unsorted, with 5 twice and an explicit infinity. They are reduced to 1, 5, 10,
  // since the infinite bucket is implied by the total count.
  metrics::Histogram h({10, 1, 5, 5, INFINITY});
  for (double v : {0.0, 1.0, 1.5, 5.0, 10.0, 11.0, std::nan("")}) h.Observe(v);
  auto s = h.Read();
  ASSERT_EQ(s.bucket_bounds, (std::vector<double>{1, 5, 10}));
  // Bounds are inclusive and counts cumulative: 0 and 1 fall under 1, adding 1.5 and 5 gives 4
  // under 5, and adding 10 gives 5 under 10. The values 11 and NaN appear only in the count of 7,
  // and NaN makes the sum NaN too.
  EXPECT_EQ(s.bucket_counts, (std::vector<uint64_t>{2, 4, 5}));
  EXPECT_EQ(s.count, 7u);
  EXPECT_TRUE(std::isnan(s.sum));
}

TEST(ExpositionTest, TextFormatEscapesAndOrders) {
  metrics::Registry r;
  auto g = std::make_shared<metrics::GaugeVec>("b_gauge", "help with \\ and\nnewline \"q\"", std::vector<std::string>{"l"});
  auto c = std::make_shared<metrics::CounterVec>("a_total", "a counter", std::vector<std::string>{});
  auto empty = std::make_shared<metrics::GaugeVec>("c_empty", "no series yet", std::vector<std::string>{"l"});
  ASSERT_TRUE(r.Register(g));
  ASSERT_TRUE(r.Register(c));
  ASSERT_TRUE(r.Register(empty));
  (*g->GetMetricWithLabelValues({"quote\" back\\ nl\n"}))->Set(2.5);
  (*g->GetMetricWithLabelValues({"inf"}))->Set(INFINITY);
  (*c->GetMetricWithLabelValues({}))->Add(3);
  (*c->GetMetricWithLabelValues({}))->Add(-10);  // ignored
  // Families come out sorted by name and series by label value, not in the order they were added.
  // A family without series is left out. The negative Add leaves the counter at 3, because a
  // counter may not go down.
  EXPECT_EQ(text(r),
            "# HELP a_total a counter\n"
            "# TYPE a_total counter\n"
            "a_total 3\n"
            "# HELP b_gauge help with \\\\ and\\nnewline \"q\"\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge{l=\"inf\"} +Inf\n"
            "b_gauge{l=\"quote\\\" back\\\\ nl\\n\"} 2.5\n");
  // OpenMetrics differs in four visible ways: the counter's family drops the _total suffix while
  // its sample keeps it, the counter value is written as 3.0, quotes in help text are escaped, and
  // the text ends with an EOF line.
  EXPECT_EQ(text(r, Format::OpenMetrics100),
            "# HELP a a counter\n"
            "# TYPE a counter\n"
            "a_total 3.0\n"
            "# HELP b_gauge help with \\\\ and\\nnewline \\\"q\\\"\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge{l=\"inf\"} +Inf\n"
            "b_gauge{l=\"quote\\\" back\\\\ nl\\n\"} 2.5\n"
            "# EOF\n");
}

TEST(ExpositionTest, NegotiatesFormat) {
  struct Case {
    std::string accept;
    Format want;
  };
  // The supported type with the highest q wins wherever it stands in the list, so 0.9 beats an
  // earlier 0.5. A version that is not supported is passed over, which lets text with q=0.1 win,
  // and q=0 rules a type out. Names are compared without regard to case, a quoted version counts,
  // and a header with nothing usable gives plain text.
  for (const Case& c : std::vector<Case>{
           {"", Format::Text},
           {"*/*", Format::Text},
           {"text/plain", Format::Text},
           {"text/plain;version=0.0.4", Format::Text},
           {"application/openmetrics-text", Format::OpenMetrics100},
           {"application/openmetrics-text; version=0.0.1", Format::OpenMetrics001},
           {"application/openmetrics-text;version=2.0.0,text/plain;q=0.1", Format::Text},
           {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
            "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
            Format::OpenMetrics100},
           {"text/plain;q=0.5, application/openmetrics-text;q=0.9", Format::OpenMetrics100},
           {"application/openmetrics-text;q=0, text/plain", Format::Text},
           {"APPLICATION/OpenMetrics-Text; Version=\"1.0.0\"", Format::OpenMetrics100},
           {",,;;==,", Format::Text},
       }) {
    EXPECT_EQ(metrics::NegotiateFormat(c.accept), c.want) << c.accept;
  }
  EXPECT_EQ(metrics::ContentType(Format::Text), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metrics::ContentType(Format::OpenMetrics100), "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

TEST(ExpositionTest, GzipWhenAccepted) {
  struct Case {
    std::string header;
    bool want;
  };
  // The coding must be listed by its exact name, ignoring case and surrounding blanks. An explicit
  // q=0 refuses it, and x-gzip is not taken as another spelling.
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"gzip", true},
                                         {"deflate, gzip;q=0.5", true},
                                         {"gzip;q=0", false},
                                         {"br", false},
                                         {"x-gzip", false},
                                         {" GZIP ", true}}) {
    EXPECT_EQ(metrics::AcceptsGzip(c.header), c.want) << c.header;
  }
  metrics::Registry r;
  auto g = std::make_shared<metrics::GaugeVec>("z", "h", std::vector<std::string>{});
  ASSERT_TRUE(r.Register(g));
  (*g->GetMetricWithLabelValues({}))->Set(1);
  // The second argument is the accepted format and the third the accepted encoding; left empty,
  // they give uncompressed plain text to compare the zipped body with.
  auto plain = metrics::Expose(r, "", "");
  EXPECT_EQ(plain.content_encoding, "");
  auto zipped = metrics::Expose(r, "", "gzip");
  EXPECT_EQ(zipped.content_encoding, "gzip");
  EXPECT_EQ(Gunzip(zipped.body), plain.body);
}

TEST(CallbackCollectorTest, SourcesComeAndGo) {
  metrics::Registry r;
  // A source returns one value for each family described here, in the same order: {1, 10} means
  // cb_total 1 and cb_level 10.
  auto c = std::make_shared<metrics::CallbackCollector>(
      std::vector<metrics::CallbackCollector::FamilyDesc>{{"cb_total", "c", metrics::MetricType::Counter},
                                                          {"cb_level", "g", metrics::MetricType::Gauge}},
      std::vector<std::string>{"id"});
  ASSERT_TRUE(r.Register(c));
  // Counts the calls of the first source, so that the end of the test can show it is no longer
  // called.
  std::atomic<int> reads{0};
  auto h1 = c->AddSource({"one"}, [&] {
    ++reads;
    return std::vector<double>{1, 10};
  });
  ASSERT_TRUE(h1);
  EXPECT_FALSE(c->AddSource({"one"}, [] { return std::vector<double>{}; }));  // same labels
  // Two label values for a collector with the single label id.
  EXPECT_FALSE(c->AddSource({"a", "b"}, [] { return std::vector<double>{}; }));
  {
    // The handle owns the source: when this scope ends its destructor removes the source, and the
    // next gathering no longer shows two.
    auto h2 = c->AddSource({"two"}, [] { return std::vector<double>{2, 20}; });
    ASSERT_TRUE(h2);
    std::string out = text(r);
    EXPECT_TRUE(contains(out, "cb_total{id=\"one\"} 1\ncb_total{id=\"two\"} 2\n")) << out;
    EXPECT_TRUE(contains(out, "cb_level{id=\"one\"} 10\ncb_level{id=\"two\"} 20\n")) << out;
  }
  std::string out = text(r);
  EXPECT_FALSE(contains(out, "two")) << out;
  h1->Reset();
  int before = reads.load();
  EXPECT_EQ(text(r), "");  // empty families are left out
  // The count did not move during the last gathering, so the source was really dropped and not
  // merely hidden from the output.
  EXPECT_EQ(reads.load(), before);
  EXPECT_FALSE(h1->Active());
}

// Reset must not return while a gathering is still inside the read function, because callers free
// what that function uses right afterwards. The scraper thread gathers without a pause so that
// many of the resets meet a running read.
TEST(CallbackCollectorTest, ResetWaitsForARunningRead) {
  metrics::Registry r;
  auto c = std::make_shared<metrics::CallbackCollector>(
      std::vector<metrics::CallbackCollector::FamilyDesc>{{"v", "g", metrics::MetricType::Gauge}},
      std::vector<std::string>{"id"});
  ASSERT_TRUE(r.Register(c));
  std::atomic<bool> stop{false};
  std::thread scraper([&] {
    while (!stop) (void)r.Gather();
  });
  for (int i = 0; i < 500; ++i) {
    auto value = std::make_unique<std::atomic<int>>(i);
    // The same label value is used in each round, so this also fails if Reset leaves the old
    // source registered.
    auto h = c->AddSource({"x"}, [v = value.get()] { return std::vector<double>{double(v->load())}; });
    ASSERT_TRUE(h);
    h->Reset();
    value.reset();  // after Reset the read function never touches it again
  }
  // Has to come before the join, as the scraper loops until it sees the flag.
  stop = true;
  scraper.join();
}

TEST(ProcessCollectorTest, ReportsThisProcess) {
  metrics::Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<metrics::ProcessCollector>()));
  auto fams = r.Gather();
  std::map<std::string, double> v;
  // Takes the first sample of each family; at() throws if a family was gathered without one.
  for (const auto& f : fams) v[f.name] = f.samples.at(0).value;
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds", "process_threads"}) {
    // Asked before the indexing below, because operator[] would add a missing name with the value
    // 0.
    EXPECT_TRUE(v.contains(name)) << name;
  }
  EXPECT_GT(v["process_resident_memory_bytes"], 0);
  EXPECT_GE(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  // Standard input, output and error are normally open, which makes at least three.
  EXPECT_GE(v["process_open_fds"], 3);
  EXPECT_GE(v["process_max_fds"], v["process_open_fds"]);
  EXPECT_GE(v["process_threads"], 1);
  double now = static_cast<double>(std::time(nullptr));
  // Two seconds of slack allow for rounding between the two clocks; the lower bound takes it that
  // the test process started within the last hour.
  EXPECT_LE(v["process_start_time_seconds"], now + 2);
  EXPECT_GT(v["process_start_time_seconds"], now - 3600);
}

TEST(ServiceMetricsTest, RegisterTwiceFails) {
  metrics::ServiceMetrics m;
  ASSERT_TRUE(m.RegisterMetrics());
  auto again = m.RegisterMetrics();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(metrics::kErrAlreadyRegistered));
  m.UnregisterMetrics();
  // Only the histogram clashes: the gauge is then not registered either.
  ASSERT_TRUE(m.Exposed().Register(m.RequestProcessingTime()));
  EXPECT_FALSE(m.RegisterMetrics());
  // Succeeds only if the failed RegisterMetrics left the gauge unregistered, so registration is
  // all or nothing.
  EXPECT_TRUE(m.Exposed().Register(m.SipTranslatorsCount()));
}

// Each instance is a registry of its own: what one records, another does not show.
TEST(ServiceMetricsTest, InstancesAreApart) {
  metrics::ServiceMetrics a, b;
  ASSERT_TRUE(a.RegisterMetrics());
  ASSERT_TRUE(b.RegisterMetrics());
  a.AddSipTranslator("only-a");
  EXPECT_TRUE(contains(text(a.Exposed()), "sip_translators_count{event_id=\"only-a\"} 1\n"));
  EXPECT_FALSE(contains(text(b.Exposed()), "only-a"));
  // Nothing was recorded in b, but the process families describe the running process and so appear
  // there too.
  EXPECT_TRUE(contains(text(b.Exposed()), "process_open_fds "));
}

// The port and capacity gauges show what their sources give at each scrape,
// nothing before a source is set.
TEST(ServiceMetricsTest, SourceGaugesReadAtEachScrape) {
  metrics::ServiceMetrics m;
  ASSERT_TRUE(m.RegisterMetrics());
  EXPECT_FALSE(contains(text(m.Exposed()), "siptranslator_ports_in_use"));
  std::atomic<int64_t> inUse{4};
  m.SetPortSource([&] { return metrics::PortFigures{.InUse = inUse.load(), .Quarantined = 2, .Capacity = 50}; });
  std::atomic<int64_t> running{3};
  ASSERT_TRUE(m.RegisterCapacityMetrics([&] {
    return metrics::CapacityFigures{.OutputsRunning = running.load(), .OutputsCapacity = 12, .CPULoad = 0.5,
                                    .Draining = true, .Cores = 8};
  }));
  // A second source is refused and the first stays in effect: the loop below still finds its 12
  // outputs and 8 cores, not zeros.
  auto again = m.RegisterCapacityMetrics([] { return metrics::CapacityFigures{}; });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(metrics::kErrAlreadyRegistered));
  // The first round expects 4 ports in use and 3 outputs running. The values are then changed
  // without another call on the metrics object, and the second round must show 6 and 0.
  for (int round = 0; round < 2; ++round) {
    const std::string out = text(m.Exposed());
    for (const std::string& line :
         {"siptranslator_ports_in_use " + std::to_string(inUse.load()) + "\n", std::string("siptranslator_ports_quarantined 2\n"),
          std::string("siptranslator_ports_capacity 50\n"),
          "siptranslator_outputs_running " + std::to_string(running.load()) + "\n",
          std::string("siptranslator_outputs_capacity 12\n"), std::string("siptranslator_cpu_load 0.5\n"),
          std::string("siptranslator_draining 1\n"), std::string("siptranslator_cpu_cores 8\n")}) {
      EXPECT_TRUE(contains(out, line)) << line << out;
    }
    inUse = 6;
    running = 0;
  }
}

TEST(ServiceMetricsTest, TranslatorGaugePerEvent) {
  metrics::ServiceMetrics m;
  ASSERT_TRUE(m.RegisterMetrics());
  m.AddSipTranslator("E");
  m.AddSipTranslator("E");
  m.AddSipTranslator("F");
  std::string out = text(m.Exposed());
  EXPECT_TRUE(contains(out,
                       "# HELP sip_translators_count show events info\n"
                       "# TYPE sip_translators_count gauge\n"
                       "sip_translators_count{event_id=\"E\"} 2\n"
                       "sip_translators_count{event_id=\"F\"} 1\n"))
      << out;
  m.RemoveSipTranslator("E");
  m.RemoveSipTranslator("E");
  m.RemoveSipTranslator("F");
  out = text(m.Exposed());
  // Removing the last translator of an event takes its series to 0 and does not delete it.
  EXPECT_TRUE(contains(out, "sip_translators_count{event_id=\"E\"} 0\nsip_translators_count{event_id=\"F\"} 0\n"))
      << out;
}

// Each known reason has its series from the start. A reason that has not occurred yet reads as 0
// instead of being absent, so its first occurrence shows as an increase.
TEST(ServiceMetricsTest, TranslatorsEndedByReasonFromZero) {
  metrics::ServiceMetrics m;
  ASSERT_TRUE(m.RegisterMetrics());
  std::string out = text(m.Exposed());
  EXPECT_TRUE(contains(out,
                       "# HELP siptranslator_translators_ended_total Translators ended, by the reason of their stop.\n"
                       "# TYPE siptranslator_translators_ended_total counter\n"
                       "siptranslator_translators_ended_total{reason=\"container_ended\"} 0\n"
                       "siptranslator_translators_ended_total{reason=\"page_load_failed\"} 0\n"
                       "siptranslator_translators_ended_total{reason=\"ping_timeout\"} 0\n"
                       "siptranslator_translators_ended_total{reason=\"removed\"} 0\n"
                       "siptranslator_translators_ended_total{reason=\"shutdown\"} 0\n"
                       "siptranslator_translators_ended_total{reason=\"start_failed\"} 0\n"))
      << out;
  m.TranslatorEnded("ping_timeout");
  m.TranslatorEnded("ping_timeout");
  m.TranslatorEnded("shutdown");
  out = text(m.Exposed());
  EXPECT_TRUE(contains(out, "siptranslator_translators_ended_total{reason=\"ping_timeout\"} 2\n")) << out;
  EXPECT_TRUE(contains(out, "siptranslator_translators_ended_total{reason=\"shutdown\"} 1\n")) << out;
}

TEST(ServiceMetricsTest, RequestTimeHistogram) {
  metrics::ServiceMetrics mm;
  ASSERT_TRUE(mm.RegisterMetrics());
  const std::string m = "/siptranslator.Siptranslator/RequestNack";
  // The frame cuts durations to whole milliseconds: 0.9 ms -> 0, 1.9 ms -> 1.
  mm.SetRequestTime(m, 0);
  mm.SetRequestTime(m, 1);
  mm.SetRequestTime(m, 12000);
  std::string out = text(mm.Exposed());
  std::string want =
      "# HELP siptranslator_request_processing_time_ms Histogram of response time for handler in mseconds\n"
      "# TYPE siptranslator_request_processing_time_ms histogram\n";
  // The observations 0 and 1 both lie within the first bound and are carried up through the
  // cumulative buckets. 12000 exceeds the largest finite bound of 10000, so it shows only under
  // +Inf, and the sum is 0 + 1 + 12000 = 12001.
  for (auto [le, n] : std::vector<std::pair<std::string, int>>{{"1", 2},
                                                               {"5", 2},
                                                               {"10", 2},
                                                               {"50", 2},
                                                               {"100", 2},
                                                               {"200", 2},
                                                               {"500", 2},
                                                               {"1000", 2},
                                                               {"5000", 2},
                                                               {"10000", 2},
                                                               {"+Inf", 3}}) {
    // The le label is written after the metric's own labels.
    want += "siptranslator_request_processing_time_ms_bucket{request=\"" + m + "\",le=\"" + le + "\"} " +
            std::to_string(n) + "\n";
  }
  want += "siptranslator_request_processing_time_ms_sum{request=\"" + m + "\"} 12001\n";
  want += "siptranslator_request_processing_time_ms_count{request=\"" + m + "\"} 3\n";
  EXPECT_TRUE(contains(out, want)) << out;
}

TEST(ServiceMetricsTest, RelayOutputSeriesEndWithTheirOutput) {
  metrics::ServiceMetrics m;
  ASSERT_TRUE(m.RegisterMetrics());
  // Read by the callback at scrape time: it is 0 when the output is added, and the text must show
  // the 3 stored afterwards.
  std::atomic<uint64_t> datagrams{0};
  auto h = m.AddRelayOutput("out-1", "ev-1", [&] {
    metrics::RelayCounters c;
    c.DatagramsRelayed = datagrams.load();
    c.BytesRelayed = 1200;
    c.BufferEntries = 7;
    c.KeyFrameRequestsRefused = 1;
    c.ForeignDatagrams = 5;
    return c;
  });
  ASSERT_TRUE(h);
  // The same output and event are already registered, so the second source is refused while the
  // first handle is live.
  EXPECT_FALSE(m.AddRelayOutput("out-1", "ev-1", [] { return metrics::RelayCounters{}; }));
  datagrams = 3;
  std::string out = text(m.Exposed());
  // The callback does not set the missing-packet counter, and it still appears, as 0. The buffer
  // entries are a gauge, unlike the totals, since their number can fall.
  for (const char* line : {"siptranslator_relay_datagrams_total{output_id=\"out-1\",event_id=\"ev-1\"} 3\n",
                           "siptranslator_relay_bytes_total{output_id=\"out-1\",event_id=\"ev-1\"} 1200\n",
                           "siptranslator_relay_buffer_entries{output_id=\"out-1\",event_id=\"ev-1\"} 7\n",
                           "siptranslator_relay_keyframe_requests_refused_total{output_id=\"out-1\",event_id=\"ev-1\"} 1\n",
                           "siptranslator_relay_nack_missing_total{output_id=\"out-1\",event_id=\"ev-1\"} 0\n",
                           "siptranslator_relay_foreign_datagrams_total{output_id=\"out-1\",event_id=\"ev-1\"} 5\n",
                           "# TYPE siptranslator_relay_buffer_entries gauge\n"}) {
    EXPECT_TRUE(contains(out, line)) << line << out;
  }
  // Ends the series with the output; otherwise each finished output would leave its label values
  // in later scrapes.
  h->Reset();
  EXPECT_FALSE(contains(text(m.Exposed()), "out-1"));
}

TEST(ServiceMetricsTest, ConcurrentUpdatesAddUp) {
  metrics::ServiceMetrics m;
  ASSERT_TRUE(m.RegisterMetrics());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 1000; ++i) {
        m.AddSipTranslator("conc");
        m.SetRequestTime("/siptranslator.Siptranslator/Conc", t);
        // Follows an Add of the same iteration, so a thread never removes more than it has added.
        if (i % 2 == 0) m.RemoveSipTranslator("conc");
      }
    });
  }
  std::thread scraper([&m] {
    // Scrapes while the writers run, to exercise gathering and compression against concurrent
    // updates; the result itself is not looked at.
    for (int i = 0; i < 50; ++i) (void)metrics::Expose(m.Exposed(), "", "gzip");
  });
  for (auto& t : threads) t.join();
  scraper.join();
  auto g = m.SipTranslatorsCount()->GetMetricWithLabelValues({"conc"});
  // Eight threads add 1000 each and remove on the 500 even rounds: 8000 - 4000 = 4000. A lost
  // update would change this number.
  EXPECT_EQ((*g)->Value(), 4000);
  auto h = m.RequestProcessingTime()->GetMetricWithLabelValues({"/siptranslator.Siptranslator/Conc"});
  EXPECT_EQ((*h)->Read().count, 8000u);
}

// promtool parses the whole default exposition; its only remarks may be the
// naming-style ones about the two fixed family names.
TEST(PromtoolTest, ExpositionPassesCheckMetrics) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  metrics::ServiceMetrics m;
  ASSERT_TRUE(m.RegisterMetrics());
  // Quotes, a backslash and a line feed in a label value make promtool check the escaping as well.
  m.AddSipTranslator("ev \"quoted\" \\ back\nslash");
  m.AddSipTranslator("d2a0e5c6-7a0c-4a43-9c1b-5d0f6f0b7c11");
  m.SetRequestTime("/siptranslator.Siptranslator/AddOutput", 3);
  auto h = m.AddRelayOutput("o", "e", [] { return metrics::RelayCounters{1, 2, 3, 4, 5, 6, 7, 8, 9}; });
  ASSERT_TRUE(h);
  testsupport::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the child opens the file.
  std::ofstream(dir.Path() + "/metrics.txt") << text(m.Exposed());
  // A shell is needed because promtool reads the metrics from standard input. With exec it takes
  // the shell's place, so the exit code waited for is its own.
  auto proc = testsupport::Child::Start(
      {.argv = {"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < '" + dir.Path() + "/metrics.txt'"},
       .env = {"PATH=/usr/bin:/bin"},
       .stdout_path = dir.Path() + "/out",
       .stderr_path = dir.Path() + "/err"});
  ASSERT_TRUE(proc);
  auto rc = (*proc)->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(rc);
  std::string out = (*proc)->Stdout() + (*proc)->Stderr();
  h->Reset();
  // promtool exits with 3 when the text parses but it has style remarks, so both codes mean that
  // parsing succeeded.
  EXPECT_TRUE(*rc == 0 || *rc == 3) << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // The comparison is with the whole line, so a remark about another family, or a different one
    // about these two, fails the test.
    EXPECT_TRUE(line == "siptranslator_request_processing_time_ms metric names should not contain abbreviated units" ||
                line == "sip_translators_count non-histogram and non-summary metrics should not have \"_count\" suffix")
        << out;
  }
}

}  // namespace
