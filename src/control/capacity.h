#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu_limits.h"
#include "common/error.h"
#include "metrics/metrics.h"
#include "siptranslator/siptranslator.pb.h"

namespace control {

// Why Admit refused; the wrapping error carries the full text.
inline const common::Error kErrNoCapacity{"no capacity"};
inline const common::Error kErrDraining{"draining"};

// Cumulative CPU time (any unit, both in the same one): the load over a span
// is the growth of busy over the growth of total.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
using CpuReader = std::function<std::optional<CpuTimes>()>;

// The "cpu" line of /proc/stat: total = user..steal, busy = total - idle - iowait.
std::optional<CpuTimes> ReadProcStat(const std::string& path = "/proc/stat");
// The same summed over the "cpuN" lines of the CPUs listed; nullopt when one
// of them is missing.
std::optional<CpuTimes> ReadProcStat(const std::vector<unsigned>& cpus, const std::string& path = "/proc/stat");

// Readings of how busy the CPUs this instance may use are. Where a cgroup
// quota is what limits it (and its cgroup's CPU time can be read), busy is
// that cgroup's CPU time and total the time passed (`nowNs`) times the quota,
// so other tenants of the same CPUs do not count; otherwise the per-CPU
// figures of `procStat` for the CPUs of the mask, with total scaled down to
// the quota when there is one.
CpuReader UsableCpuReader(const common::CpuLimits& limits, std::string procStat = "/proc/stat",
                          std::function<uint64_t()> nowNs = nullptr);

// What one output is expected to cost, in reference outputs (640x360 at 15
// frames/s = 1.0): width*height*fps / (640*360*15), at least 0.25. Missing
// figures count as the reference's.
double OutputCost(const siptranslator::Output& out);

// The share of one core a reference output uses (browser and encoder).
inline constexpr double kReferenceOutputCores = 0.8;

// Admission control and the capacity signal of one instance. Safe for
// concurrent use. A sampler thread (Start/Stop) reads the CPU use of the CPUs
// this instance may use every tick and publishes the figures to the gauges;
// without it the load reads 0.
class Capacity {
 public:
  struct Options {
    int64_t maxOutputs = 0;   // <= 0: no limit
    double maxCpuLoad = 0;    // <= 0: off
    std::function<size_t()> running;  // outputs registered now
    CpuReader cpu;            // empty: UsableCpuReader of this process's limits
    std::chrono::milliseconds tick{1000};
    size_t windowTicks = 5;   // the load is the use over the last this many ticks
    unsigned cores = 0;       // 0: the CPUs this process may use (CpuLimits::Usable)
  };

  // A place taken by an AddOutput in flight; given back when destroyed (by
  // then the output is registered or has failed).
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), cost_(o.cost_) {}
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation();

   private:
    friend class Capacity;
    Reservation(Capacity* owner, double cost) : owner_(owner), cost_(cost) {}
    Capacity* owner_ = nullptr;
    double cost_ = 0;
  };

  explicit Capacity(Options options);
  ~Capacity();  // stops the sampler
  Capacity(const Capacity&) = delete;
  Capacity& operator=(const Capacity&) = delete;

  // Takes a place for `out`, or fails wrapping kErrDraining ("draining") or
  // kErrNoCapacity ("no capacity: 12 of 12 outputs running", "no capacity: cpu
  // load 0.91 above 0.85"). Checks nothing else and touches nothing else.
  common::Result<Reservation> Admit(const siptranslator::Output& out);

  // From now on every Admit fails with kErrDraining; idempotent.
  void SetDraining();
  bool Draining() const;

  // Neither draining nor at a limit.
  bool Serving() const;
  metrics::CapacityFigures Figures() const;  // Cores: the core count the model works with

  // `fn(serving)` runs once now and then at every change of Serving(), from
  // the sampler, SetDraining or a released reservation; one call at a time.
  void OnServingChange(std::function<void(bool)> fn);

  // Starts / stops and joins the sampler thread; Stop is idempotent.
  void Start();
  void Stop();

 private:
  void release(double cost);
  void refresh();  // publishes the figures and reports a change of Serving()
  bool servingLocked(size_t running) const;
  double projectedLoadLocked(double extraCost) const;

  const Options options_;  // cpu and cores filled in

  mutable std::mutex mu_;
  int64_t reserved_ = 0;       // guarded by mu_
  double reservedCost_ = 0;    // guarded by mu_
  bool draining_ = false;      // guarded by mu_
  double load_ = 0;            // guarded by mu_
  std::deque<CpuTimes> samples_;  // guarded by mu_; oldest first

  std::mutex notifyMu_;  // serialises refresh(): the listener sees changes in order
  std::function<void(bool)> listener_;  // guarded by notifyMu_
  std::optional<bool> lastServing_;     // guarded by notifyMu_

  std::mutex threadMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;    // guarded by threadMu_
  std::thread sampler_;  // guarded by threadMu_ for start and join
};

}  // namespace control
