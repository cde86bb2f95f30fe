#include "control/capacity.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace control {

std::optional<CpuTimes> ReadProcStat(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || !line.starts_with("cpu ")) return std::nullopt;
  std::istringstream fields(line.substr(4));
  // user nice system idle iowait irq softirq steal; guest time is already in user.
  uint64_t v[8] = {};
  for (auto& x : v) {
    if (!(fields >> x)) return std::nullopt;
  }
  CpuTimes t;
  for (uint64_t x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];
  return t;
}

std::optional<CpuTimes> ReadProcStat(const std::vector<unsigned>& cpus, const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<bool> wanted;
  for (unsigned c : cpus) {
    if (c >= wanted.size()) wanted.resize(c + 1);
    wanted[c] = true;
  }
  CpuTimes sum;
  size_t seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    unsigned cpu = 0;
    uint64_t v[8] = {};
    if (!(fields >> cpu) || cpu >= wanted.size() || !wanted[cpu]) continue;
    for (auto& x : v) {
      if (!(fields >> x)) return std::nullopt;
    }
    uint64_t total = 0;
    for (uint64_t x : v) total += x;
    sum.total += total;
    sum.busy += total - v[3] - v[4];
    ++seen;
  }
  if (seen != cpus.size() || seen == 0) return std::nullopt;
  return sum;
}

CpuReader UsableCpuReader(const common::CpuLimits& limits, std::string procStat, std::function<uint64_t()> nowNs) {
  if (!nowNs) {
    nowNs = [] {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
    };
  }
  if (limits.QuotaBinds() && common::ReadCgroupCpuUsageNs(limits)) {
    return [limits, nowNs, quota = *limits.quota]() -> std::optional<CpuTimes> {
      const auto used = common::ReadCgroupCpuUsageNs(limits);
      if (!used) return std::nullopt;
      return CpuTimes{.busy = *used, .total = static_cast<uint64_t>(static_cast<double>(nowNs()) * quota)};
    };
  }
  // Without the cgroup's own figure, every busy tick of the mask's CPUs
  // counts against the quota: rather early than late.
  const double scale =
      limits.QuotaBinds() && !limits.cpus.empty() ? *limits.quota / static_cast<double>(limits.cpus.size()) : 1.0;
  return [cpus = limits.cpus, procStat = std::move(procStat), scale]() -> std::optional<CpuTimes> {
    auto t = cpus.empty() ? ReadProcStat(procStat) : ReadProcStat(cpus, procStat);
    if (t && scale < 1.0) t->total = static_cast<uint64_t>(static_cast<double>(t->total) * scale);
    return t;
  };
}

namespace {
// The browser's own work does not shrink with the picture: no output costs
// less than this share of a reference output.
constexpr double kMinimumOutputCost = 0.25;

Capacity::Options Resolved(Capacity::Options o) {
  if (o.cpu && o.cores > 0) return o;
  const common::CpuLimits limits = common::ReadCpuLimits();
  if (!o.cpu) o.cpu = UsableCpuReader(limits);
  if (o.cores == 0) o.cores = limits.Usable();
  return o;
}
}  // namespace

double OutputCost(const siptranslator::Output& out) {
  constexpr double kReference = 640.0 * 360.0 * 15.0;
  const auto& q = out.quality();
  const double w = q.width() > 0 ? q.width() : 640;
  const double h = q.height() > 0 ? q.height() : 360;
  const double fps = q.framerate() > 0 ? q.framerate() : 15;
  return std::max(kMinimumOutputCost, w * h * fps / kReference);
}

Capacity::Reservation::~Reservation() {
  if (owner_ != nullptr) owner_->release(place_, cost_);
}

Capacity::Capacity(Options options) : options_(Resolved(std::move(options))) {
  if (!options_.outputs) {
    std::fputs("control::Capacity made without an output count\n", stderr);
    std::abort();
  }
}

Capacity::~Capacity() { Stop(); }

common::Result<Capacity::Reservation> Capacity::Admit(const siptranslator::Output& out) {
  const double cost = OutputCost(out);
  std::optional<translators::OutputCount::Place> place;
  {
    common::MutexLock lock(mu_);
    if (draining_) return std::unexpected(kErrDraining);
    // The count checks and takes in one step; a refusal below gives the
    // place back.
    translators::OutputCount::Reserved reserved = options_.outputs->Reserve(options_.maxOutputs);
    if (!reserved.place) {
      return std::unexpected(common::Error::Wrap(
          kErrNoCapacity, fmt::format("no capacity: {} of {} outputs running", reserved.running, options_.maxOutputs)));
    }
    place.emplace(std::move(*reserved.place));
    if (options_.maxCpuLoad > 0) {
      // Outputs still starting do not show in the measured load yet: count
      // them, and this one, at their expected cost.
      const double projected = projectedLoadLocked(cost);
      if (projected > options_.maxCpuLoad) {
        return std::unexpected(common::Error::Wrap(
            kErrNoCapacity, fmt::format("no capacity: cpu load {:.2f} above {:.2f}", projected, options_.maxCpuLoad)));
      }
    }
    reservedCost_ += cost;
  }
  refresh();
  return Reservation(this, std::move(*place), cost);
}

void Capacity::release(std::optional<translators::OutputCount::Place>& place, double cost) {
  {
    common::MutexLock lock(mu_);
    place.reset();
    // Back to exactly 0 once no place is held, so that rounding never adds up.
    reservedCost_ = options_.outputs->InFlight() == 0 ? 0 : reservedCost_ - cost;
  }
  refresh();
}

void Capacity::SetDraining() {
  {
    common::MutexLock lock(mu_);
    if (draining_) return;
    draining_ = true;
  }
  refresh();
}

bool Capacity::Draining() const {
  common::MutexLock lock(mu_);
  return draining_;
}

double Capacity::projectedLoadLocked(double extraCost) const {
  return load_ + (reservedCost_ + extraCost) * kReferenceOutputCores / options_.cores;
}

bool Capacity::servingLocked(int64_t running) const {
  if (draining_) return false;
  if (options_.maxOutputs > 0 && running >= options_.maxOutputs) return false;
  // Serving only while the smallest output would still be admitted: a probe
  // must not send work to an instance that refuses all of it.
  if (options_.maxCpuLoad > 0 && projectedLoadLocked(kMinimumOutputCost) > options_.maxCpuLoad) return false;
  return true;
}

bool Capacity::Serving() const {
  common::MutexLock lock(mu_);
  return servingLocked(options_.outputs->Running());
}

metrics::CapacityFigures Capacity::Figures() const {
  common::MutexLock lock(mu_);
  return {.OutputsRunning = options_.outputs->Running(),
          .OutputsCapacity = std::max<int64_t>(0, options_.maxOutputs),
          .CPULoad = load_,
          .Draining = draining_,
          .Cores = options_.cores};
}

void Capacity::OnServingChange(std::function<void(bool)> fn) {
  {
    common::MutexLock lock(notifyMu_);
    listener_ = std::move(fn);
    lastServing_.reset();
  }
  refresh();
}

void Capacity::refresh() {
  common::MutexLock notify(notifyMu_);
  bool serving = false;
  {
    common::MutexLock lock(mu_);
    serving = servingLocked(options_.outputs->Running());
  }
  if (listener_ && lastServing_ != serving) listener_(serving);
  lastServing_ = serving;
}

void Capacity::Start() {
  common::MutexLock lock(threadMu_);
  if (sampler_.joinable() || stop_) return;
  sampler_ = std::thread([this] {
    (void)::pthread_setname_np(::pthread_self(), "cpu-sampler");
    for (;;) {
      if (auto t = options_.cpu ? options_.cpu() : std::nullopt) {
        common::MutexLock lock(mu_);
        samples_.push_back(*t);
        while (samples_.size() > options_.windowTicks + 1) samples_.pop_front();
        const CpuTimes& first = samples_.front();
        if (samples_.size() > 1 && t->total > first.total && t->busy >= first.busy) {
          load_ = std::clamp(static_cast<double>(t->busy - first.busy) / static_cast<double>(t->total - first.total),
                             0.0, 1.0);
        }
      }
      refresh();
      common::MutexLock lock(threadMu_);
      if (stopCv_.WaitFor(threadMu_, options_.tick, [this]() REQUIRES(threadMu_) { return stop_; })) return;
    }
  });
}

void Capacity::Stop() {
  std::thread t;
  {
    common::MutexLock lock(threadMu_);
    stop_ = true;
    t = std::move(sampler_);
  }
  stopCv_.NotifyAll();
  if (t.joinable()) t.join();
}

}  // namespace control
