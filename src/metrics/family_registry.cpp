#include "metrics/family_registry.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace metrics {
namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

common::Result<void> validateDesc(const Desc& d) {
  if (!IsValidMetricName(d.name)) return common::Failf("\"{}\" is not a valid metric name", d.name);
  std::set<std::string_view> seen;
  for (const auto& l : d.label_names) {
    if (!IsValidLabelName(l) || l == "le" || l == "quantile") {
      return common::Failf("\"{}\" is not a valid label name for metric \"{}\"", l, d.name);
    }
    if (!seen.insert(l).second) return common::Failf("duplicate label name \"{}\" for metric \"{}\"", l, d.name);
  }
  return {};
}

common::Result<void> checkLabelValues(const std::vector<std::string>& names, const std::vector<std::string>& values,
                                      std::string_view metric) {
  if (names.size() != values.size()) {
    return common::Failf("inconsistent label cardinality for \"{}\": expected {} label values but got {}", metric,
                         names.size(), values.size());
  }
  for (const auto& v : values) {
    if (!IsValidUTF8(v)) return common::Failf("label value for \"{}\" is not valid UTF-8", metric);
  }
  return {};
}

std::vector<Label> zipLabels(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  std::vector<Label> labels;
  labels.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) labels.push_back({names[i], values[i]});
  return labels;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isNameStart(c) || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isNameStart(c) || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

// ---- Registry ----

common::Result<void> Registry::Register(std::shared_ptr<const Collector> collector) {
  if (!collector) return common::Fail("nil collector");
  std::vector<Desc> descs = collector->Describe();
  for (const auto& d : descs) {
    if (auto r = validateDesc(d); !r) return r;
  }
  common::MutexLock lock(mu_);
  if (std::find(collectors_.begin(), collectors_.end(), collector) != collectors_.end()) {
    return std::unexpected(common::Error::Wrap(kErrAlreadyRegistered, kErrAlreadyRegistered.Message()));
  }
  std::set<std::string_view> own;
  for (const auto& d : descs) {
    if (names_.contains(d.name) || !own.insert(d.name).second) {
      return std::unexpected(common::Error::Wrap(
          kErrAlreadyRegistered, fmt::format("{}: metric \"{}\" is already registered", kErrAlreadyRegistered, d.name)));
    }
  }
  for (const auto& d : descs) names_.insert(d.name);
  collectors_.push_back(std::move(collector));
  return {};
}

bool Registry::Unregister(const std::shared_ptr<const Collector>& collector) {
  common::MutexLock lock(mu_);
  auto it = std::find(collectors_.begin(), collectors_.end(), collector);
  if (it == collectors_.end()) return false;
  for (const auto& d : (*it)->Describe()) names_.erase(d.name);
  collectors_.erase(it);
  return true;
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    common::MutexLock lock(mu_);
    collectors = collectors_;
  }
  std::vector<Family> out;
  for (const auto& c : collectors) c->Collect(out);
  std::erase_if(out, [](const Family& f) { return f.samples.empty(); });
  std::stable_sort(out.begin(), out.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
  return out;
}

// ---- Histogram ----

namespace {
std::vector<double> cleanBounds(std::vector<double> b) {
  std::erase_if(b, [](double v) { return !std::isfinite(v); });
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return b;
}
}  // namespace

Histogram::Histogram(std::vector<double> bounds) : bounds_(cleanBounds(std::move(bounds))), counts_(bounds_.size(), 0) {}

void Histogram::Observe(double v) {
  size_t idx = bounds_.size();
  if (!std::isnan(v)) idx = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  common::MutexLock lock(mu_);
  if (idx < counts_.size()) ++counts_[idx];
  ++count_;
  sum_ += v;
}

Sample Histogram::Read() const {
  Sample s;
  s.bucket_bounds = bounds_;
  common::MutexLock lock(mu_);
  s.bucket_counts.resize(counts_.size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    cumulative += counts_[i];
    s.bucket_counts[i] = cumulative;
  }
  s.count = count_;
  s.sum = sum_;
  return s;
}

// ---- MetricVec ----

template <typename Child>
common::Result<std::shared_ptr<Child>> MetricVec<Child>::GetMetricWithLabelValues(
    const std::vector<std::string>& values) const {
  if (auto r = checkLabelValues(desc_.label_names, values, desc_.name); !r) return std::unexpected(r.error());
  common::MutexLock lock(mu_);
  auto& child = children_[values];
  if (!child) child = make_();
  return child;
}

namespace {
void fillSample(Sample& s, const Gauge& g) { s.value = g.Value(); }
void fillSample(Sample& s, const Counter& c) { s.value = c.Value(); }
void fillSample(Sample& s, const Histogram& h) {
  Sample read = h.Read();
  read.labels = std::move(s.labels);
  s = std::move(read);
}
}  // namespace

template <typename Child>
void MetricVec<Child>::Collect(std::vector<Family>& out) const {
  Family f{desc_.name, desc_.help, desc_.type, {}};
  common::MutexLock lock(mu_);
  f.samples.reserve(children_.size());
  for (const auto& [values, child] : children_) {
    Sample s;
    s.labels = zipLabels(desc_.label_names, values);
    fillSample(s, *child);
    f.samples.push_back(std::move(s));
  }
  out.push_back(std::move(f));
}

template class MetricVec<Gauge>;
template class MetricVec<Counter>;
template class MetricVec<Histogram>;

GaugeVec::GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
    : MetricVec<Gauge>(Desc{std::move(name), std::move(help), MetricType::Gauge, std::move(label_names)},
                       [] { return std::make_shared<Gauge>(); }) {}

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
    : MetricVec<Counter>(Desc{std::move(name), std::move(help), MetricType::Counter, std::move(label_names)},
                         [] { return std::make_shared<Counter>(); }) {}

HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
                           std::vector<double> bounds)
    : MetricVec<Histogram>(Desc{std::move(name), std::move(help), MetricType::Histogram, std::move(label_names)},
                           [b = cleanBounds(std::move(bounds))] { return std::make_shared<Histogram>(b); }) {}

// ---- CallbackCollector ----

struct SourceHandle::State {
  common::Mutex mu;
  struct Source {
    std::vector<std::string> label_values;
    CallbackCollector::ReadFn read;
  };
  std::map<uint64_t, Source> sources GUARDED_BY(mu);  // in order of addition
  uint64_t next_id GUARDED_BY(mu) = 1;
};

SourceHandle::SourceHandle(SourceHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {
  other.state_.reset();
}

SourceHandle& SourceHandle::operator=(SourceHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    other.state_.reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void SourceHandle::Reset() {
  if (auto state = state_.lock()) {
    common::MutexLock lock(state->mu);
    state->sources.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

CallbackCollector::CallbackCollector(std::vector<FamilyDesc> families, std::vector<std::string> label_names)
    : families_(std::move(families)),
      label_names_(std::move(label_names)),
      state_(std::make_shared<SourceHandle::State>()) {}

common::Result<SourceHandle> CallbackCollector::AddSource(std::vector<std::string> label_values, ReadFn read) const {
  std::string_view metric = families_.empty() ? std::string_view("callback collector") : families_.front().name;
  if (auto r = checkLabelValues(label_names_, label_values, metric); !r) return std::unexpected(r.error());
  if (!read) return common::Fail("nil read function");
  common::MutexLock lock(state_->mu);
  for (const auto& [id, s] : state_->sources) {
    if (s.label_values == label_values) {
      return common::Failf("a source with the same label values is already collected for \"{}\"", metric);
    }
  }
  uint64_t id = state_->next_id++;
  state_->sources.emplace(id, SourceHandle::State::Source{std::move(label_values), std::move(read)});
  return SourceHandle(state_, id);
}

std::vector<Desc> CallbackCollector::Describe() const {
  std::vector<Desc> descs;
  for (const auto& f : families_) descs.push_back({f.name, f.help, f.type, label_names_});
  return descs;
}

void CallbackCollector::Collect(std::vector<Family>& out) const {
  std::vector<Family> fams;
  for (const auto& f : families_) fams.push_back({f.name, f.help, f.type, {}});
  {
    common::MutexLock lock(state_->mu);
    for (const auto& [id, src] : state_->sources) {
      std::vector<double> values = src.read();
      std::vector<Label> labels = zipLabels(label_names_, src.label_values);
      for (size_t i = 0; i < fams.size() && i < values.size(); ++i) {
        Sample s;
        s.labels = labels;
        s.value = values[i];
        fams[i].samples.push_back(std::move(s));
      }
    }
  }
  for (auto& f : fams) {
    std::sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) {
      return std::lexicographical_compare(
          a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
          [](const Label& x, const Label& y) { return std::tie(x.name, x.value) < std::tie(y.name, y.value); });
    });
    out.push_back(std::move(f));
  }
}

// ---- ProcessCollector ----

namespace {

struct ProcStat {
  double cpu_seconds = 0;
  double start_time_seconds = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  double threads = 0;
  bool ok = false;
};

double bootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double v = 0;
      in >> v;
      return v;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

ProcStat readProcStat() {
  ProcStat st;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return st;
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string s; fields >> s;) f.push_back(s);
  if (f.size() < 22) return st;
  auto num = [&](size_t field) { return std::strtod(f[field - 3].c_str(), nullptr); };
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (tick <= 0) tick = 100;
  st.cpu_seconds = (num(14) + num(15)) / tick;
  st.threads = num(20);
  st.start_time_seconds = bootTimeSeconds() + num(22) / tick;
  st.virtual_bytes = num(23);
  st.resident_bytes = num(24) * page;
  st.ok = true;
  return st;
}

double openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

double maxFds() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<double>::infinity();
  return static_cast<double>(rl.rlim_cur);
}

}  // namespace

std::vector<Desc> ProcessCollector::Describe() const {
  return {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter, {}},
      {"process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, {}},
      {"process_open_fds", "Number of open file descriptors.", MetricType::Gauge, {}},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, {}},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge, {}},
      {"process_threads", "Number of OS threads in the process.", MetricType::Gauge, {}},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, {}},
  };
}

void ProcessCollector::Collect(std::vector<Family>& out) const {
  ProcStat st = readProcStat();
  auto descs = Describe();
  auto emit = [&](size_t i, double v) {
    Sample s;
    s.value = v;
    out.push_back({descs[i].name, descs[i].help, descs[i].type, {s}});
  };
  if (st.ok) emit(0, st.cpu_seconds);
  emit(1, maxFds());
  emit(2, openFds());
  if (st.ok) {
    emit(3, st.resident_bytes);
    emit(4, st.start_time_seconds);
    emit(5, st.threads);
    emit(6, st.virtual_bytes);
  }
}

}  // namespace metrics
