#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace metrics {

// Registration of a collector whose family names (or which itself) are already
// registered. Compare with err.Is(kErrAlreadyRegistered).
inline const common::Error kErrAlreadyRegistered{"duplicate metrics collector registration attempted"};

enum class MetricType { Counter, Gauge, Histogram, Untyped };

struct Label {
  std::string name;
  std::string value;
};

// One series of a family at collection time.
struct Sample {
  std::vector<Label> labels;
  double value = 0;  // counter, gauge, untyped

  // Histograms only: finite upper bounds in ascending order with the cumulative
  // count of observations <= each bound; `count` includes the +Inf bucket.
  std::vector<double> bucket_bounds;
  std::vector<uint64_t> bucket_counts;
  uint64_t count = 0;
  double sum = 0;
};

// One family as collected for an exposition.
struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::Untyped;
  std::vector<Sample> samples;
};

// What a collector promises to yield: one family per description.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::Untyped;
  std::vector<std::string> label_names;
};

// Something that yields families at scrape time. Collect must only yield
// families that Describe names. Implementations are safe for concurrent use.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

// A set of collectors whose family names are unique. Safe for concurrent use.
class Registry {
 public:
  // Fails with an error wrapping kErrAlreadyRegistered when the collector or one
  // of its family names is already registered, or with a plain error for an
  // invalid metric or label name; nothing is registered then.
  common::Result<void> Register(std::shared_ptr<const Collector> collector);
  // Removes the collector and frees its names; false when it was not registered.
  bool Unregister(const std::shared_ptr<const Collector>& collector);
  // Every non-empty family, sorted by name. An exception thrown by a collector
  // passes through unchanged.
  std::vector<Family> Gather() const;

 private:
  mutable common::Mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> names_ GUARDED_BY(mu_);
};

// Metric name: [a-zA-Z_:][a-zA-Z0-9_:]*. Label name: [a-zA-Z_][a-zA-Z0-9_]*, not "__"-prefixed.
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double v) { v_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { v_.fetch_sub(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Sub(1); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Counter {
 public:
  // Negative increments are ignored: a counter only goes up.
  void Add(double v) {
    if (v > 0) v_.fetch_add(v, std::memory_order_relaxed);
  }
  void Inc() { Add(1); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  // `bounds` are sorted, de-duplicated and cleared of non-finite values.
  explicit Histogram(std::vector<double> bounds);
  // A NaN observation only counts in the +Inf bucket (and makes the sum NaN).
  void Observe(double v);
  // A consistent copy of the counts, in the form of a histogram Sample.
  Sample Read() const;

 private:
  const std::vector<double> bounds_;
  mutable common::Mutex mu_;
  std::vector<uint64_t> counts_ GUARDED_BY(mu_);  // per bucket, non-cumulative
  uint64_t count_ GUARDED_BY(mu_) = 0;
  double sum_ GUARDED_BY(mu_) = 0;
};

// A family with one series per combination of label values; a series is
// created at its first use and kept.
template <typename Child>
class MetricVec : public Collector {
 public:
  // Fails when the number of values differs from the label names or a value is
  // not valid UTF-8.
  common::Result<std::shared_ptr<Child>> GetMetricWithLabelValues(const std::vector<std::string>& values) const;

  // Collector
  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<Family>& out) const override;

 protected:
  MetricVec(Desc desc, std::function<std::shared_ptr<Child>()> make) : desc_(std::move(desc)), make_(std::move(make)) {}

 private:
  const Desc desc_;
  const std::function<std::shared_ptr<Child>()> make_;
  mutable common::Mutex mu_;
  mutable std::map<std::vector<std::string>, std::shared_ptr<Child>> children_ GUARDED_BY(mu_);
};

class GaugeVec : public MetricVec<Gauge> {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names);
};

class CounterVec : public MetricVec<Counter> {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names);
};

class HistogramVec : public MetricVec<Histogram> {
 public:
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names, std::vector<double> bounds);
};

// Ends a CallbackCollector source: after Reset (or destruction) returns, the
// source's read function is not running and is never called again.
class SourceHandle {
 public:
  SourceHandle() = default;
  SourceHandle(SourceHandle&& other) noexcept;
  SourceHandle& operator=(SourceHandle&& other) noexcept;
  SourceHandle(const SourceHandle&) = delete;
  SourceHandle& operator=(const SourceHandle&) = delete;
  ~SourceHandle() { Reset(); }

  void Reset();
  bool Active() const { return !state_.expired(); }

 private:
  friend class CallbackCollector;
  struct State;
  SourceHandle(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

// Counter or gauge families whose values are read at scrape time from sources
// added at run time, each source giving one series per family under its own
// label values (for example one source per relayed output).
class CallbackCollector : public Collector {
 public:
  struct FamilyDesc {
    std::string name;
    std::string help;
    MetricType type = MetricType::Gauge;  // Counter or Gauge
  };
  // A source's read function: one value per family, in the families' order.
  using ReadFn = std::function<std::vector<double>()>;

  CallbackCollector(std::vector<FamilyDesc> families, std::vector<std::string> label_names);

  // Fails when the label values do not match the label names, are not valid
  // UTF-8, or are already used by another live source. `read` runs under the
  // collector's lock: it must be quick and must not call back into the collector.
  common::Result<SourceHandle> AddSource(std::vector<std::string> label_values, ReadFn read) const;

  // Collector
  std::vector<Desc> Describe() const override;
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::vector<FamilyDesc> families_;
  const std::vector<std::string> label_names_;
  std::shared_ptr<SourceHandle::State> state_;
};

// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds and process_threads, read from /proc at each scrape.
class ProcessCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override;
  void Collect(std::vector<Family>& out) const override;
};

// True when s is well-formed UTF-8.
bool IsValidUTF8(std::string_view s);

}  // namespace metrics
