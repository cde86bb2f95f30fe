#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cpu_limits.h"
#include "common/error.h"
#include "common/mutex.h"
#include "eventloop/event_loop.h"
#include "metrics/metrics.h"
#include "siptranslator/siptranslator.pb.h"
#include "translators/output_count.h"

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

// What one output is expected to cost, in cores (browser, display, capture
// and encoder together):
//   cores = base[codec] + factor[codec] * width * height * fps / 1e6
// with the constants measured per codec (kCodecCosts in capacity.cpp); an
// unknown codec takes the largest base and the largest factor. Missing
// figures count as the reference output's (640x360 at 15 frames/s).
double OutputCores(const siptranslator::Output& out);
// The same for a codec and picture.
double OutputCores(siptranslator::VideoCodec codec, double width, double height, double fps);

// The reference output (H264, 640x360, 15 frames/s): the unit of headroom.
siptranslator::Output ReferenceOutput();

// Reference outputs that still fit below `ceiling` (load 0..1 of `cores`,
// 1 when <= 0) after `load` and `reservedCores` (outputs starting, not yet
// in the load); never negative, at most `outputsLeft` when that is >= 0.
int64_t HeadroomOutputs(double load, unsigned cores, double ceiling, double reservedCores, int64_t outputsLeft = -1);

// Admission control and the capacity signal of one instance. Safe for
// concurrent use. A sampler (Start/Stop), a timer on an event loop, reads the
// CPU use of the CPUs this instance may use every tick of the loop's clock;
// without it the load reads 0.
class Capacity {
 public:
  struct Options {
    int64_t maxOutputs = 0;   // <= 0: no limit
    double maxCpuLoad = 0;    // <= 0: off
    // The instance's output count (the registry's); required. Admit takes
    // its places there.
    std::shared_ptr<translators::OutputCount> outputs;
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
    Reservation(Reservation&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), place_(std::move(o.place_)), cores_(o.cores_) {}
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation();

   private:
    friend class Capacity;
    Reservation(Capacity* owner, translators::OutputCount::Place place, double cores)
        : owner_(owner), place_(std::move(place)), cores_(cores) {}
    Capacity* owner_ = nullptr;
    std::optional<translators::OutputCount::Place> place_;
    double cores_ = 0;
  };

  // Aborts without options.outputs: a program error, not a condition.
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

  // Samples now and then every tick on `loop`, which must outlive Stop.
  // Stop ends the sampling (waiting for a sample running on the loop);
  // idempotent. Neither restarts a stopped sampler.
  void Start(eventloop::EventLoop& loop);
  void Stop();

 private:
  void release(std::optional<translators::OutputCount::Place>& place, double cores);
  void sample();
  void refresh();  // reports a change of Serving()
  bool servingLocked(int64_t running) const REQUIRES(mu_);
  double projectedLoadLocked(double extraCores) const REQUIRES(mu_);

  const Options options_;  // cpu and cores filled in

  mutable common::Mutex mu_;
  double reservedCores_ GUARDED_BY(mu_) = 0;
  bool draining_ GUARDED_BY(mu_) = false;
  double load_ GUARDED_BY(mu_) = 0;
  std::deque<CpuTimes> samples_ GUARDED_BY(mu_);  // oldest first

  common::Mutex notifyMu_;  // serialises refresh(): the listener sees changes in order
  std::function<void(bool)> listener_ GUARDED_BY(notifyMu_);
  std::optional<bool> lastServing_ GUARDED_BY(notifyMu_);

  common::Mutex samplerMu_;
  bool stop_ GUARDED_BY(samplerMu_) = false;
  eventloop::EventLoop* loop_ GUARDED_BY(samplerMu_) = nullptr;     // set by Start
  eventloop::EventLoop::TimerId timer_ GUARDED_BY(samplerMu_) = 0;  // the next sample
};

}  // namespace control
