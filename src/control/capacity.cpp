#include "control/capacity.h"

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

// Fitted to bench/transcoder/cost_table.csv (scripts/bench-capacity.sh cost):
// one output per codec at 640x360 15 fps and 1280x720 30 fps (H.263 codecs:
// 352x288 and 704x576), the reference transcoder with Chromium, least squares
// of the relative error. The base is mostly the browser painting the page and
// the display, which differ little between codecs; the libavcodec H.263
// encoders' is higher. A higher frame rate costs somewhat more than its pixel
// rate (the browser paints at twice the output's rate): H.264 640x360 30 fps
// measured 22 % above its prediction, 720p15 13 % below.
struct CodecCost {
  siptranslator::VideoCodec codec;
  double baseCores;
  double coresPerMpxPerSecond;
};
constexpr CodecCost kCodecCosts[] = {
    {siptranslator::H264, 0.157, 0.0222},
    {siptranslator::H264HP, 0.134, 0.0190},
    {siptranslator::H265, 0.137, 0.0500},
    {siptranslator::VP8, 0.150, 0.0289},
    {siptranslator::VP9, 0.153, 0.0252},
    {siptranslator::H263, 0.233, 0.0244},
    {siptranslator::H263P, 0.223, 0.0244},
};

// Every output pays at least the smallest base.
constexpr double cheapestOutputCores() {
  double least = kCodecCosts[0].baseCores;
  for (const CodecCost& c : kCodecCosts) least = std::min(least, c.baseCores);
  return least;
}

Capacity::Options Resolved(Capacity::Options o) {
  if (o.cpu && o.cores > 0) return o;
  const common::CpuLimits limits = common::ReadCpuLimits();
  if (!o.cpu) o.cpu = UsableCpuReader(limits);
  if (o.cores == 0) o.cores = limits.Usable();
  return o;
}
}  // namespace

double OutputCores(siptranslator::VideoCodec codec, double width, double height, double fps) {
  // A codec the table does not know: rather refuse early than overload.
  CodecCost cost{codec, 0, 0};
  for (const CodecCost& c : kCodecCosts) {
    cost.baseCores = std::max(cost.baseCores, c.baseCores);
    cost.coresPerMpxPerSecond = std::max(cost.coresPerMpxPerSecond, c.coresPerMpxPerSecond);
  }
  for (const CodecCost& c : kCodecCosts) {
    if (c.codec == codec) cost = c;
  }
  return cost.baseCores + cost.coresPerMpxPerSecond * width * height * fps / 1e6;
}

double OutputCores(const siptranslator::Output& out) {
  const auto& q = out.quality();
  return OutputCores(out.videocodec(), q.width() > 0 ? q.width() : 640, q.height() > 0 ? q.height() : 360,
                     q.framerate() > 0 ? q.framerate() : 15);
}

siptranslator::Output ReferenceOutput() {
  siptranslator::Output out;
  out.set_videocodec(siptranslator::H264);
  out.mutable_quality()->set_width(640);
  out.mutable_quality()->set_height(360);
  out.mutable_quality()->set_framerate(15);
  return out;
}

int64_t HeadroomOutputs(double load, unsigned cores, double ceiling, double reservedCores, int64_t outputsLeft) {
  if (ceiling <= 0) ceiling = 1.0;
  const double freeCores = (ceiling - load) * static_cast<double>(cores) - reservedCores;
  const double each = OutputCores(ReferenceOutput());
  // The small epsilon keeps 2.9999999 from counting as 2.
  int64_t n = freeCores > 0 && each > 0 ? static_cast<int64_t>(freeCores / each + 1e-9) : 0;
  if (outputsLeft >= 0) n = std::min(n, outputsLeft);
  return std::max<int64_t>(0, n);
}

Capacity::Reservation::~Reservation() {
  if (owner_ != nullptr) owner_->release(place_, cores_);
}

Capacity::Capacity(Options options) : options_(Resolved(std::move(options))) {
  if (!options_.outputs) {
    std::fputs("control::Capacity made without an output count\n", stderr);
    std::abort();
  }
}

Capacity::~Capacity() { Stop(); }

common::Result<Capacity::Reservation> Capacity::Admit(const siptranslator::Output& out) {
  const double cores = OutputCores(out);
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
      const double projected = projectedLoadLocked(cores);
      if (projected > options_.maxCpuLoad) {
        return std::unexpected(common::Error::Wrap(
            kErrNoCapacity, fmt::format("no capacity: cpu load {:.2f} above {:.2f}", projected, options_.maxCpuLoad)));
      }
    }
    reservedCores_ += cores;
  }
  refresh();
  return Reservation(this, std::move(*place), cores);
}

void Capacity::release(std::optional<translators::OutputCount::Place>& place, double cores) {
  {
    common::MutexLock lock(mu_);
    place.reset();
    // Back to exactly 0 once no place is held, so that rounding never adds up.
    reservedCores_ = options_.outputs->InFlight() == 0 ? 0 : reservedCores_ - cores;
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

double Capacity::projectedLoadLocked(double extraCores) const {
  return load_ + (reservedCores_ + extraCores) / options_.cores;
}

bool Capacity::servingLocked(int64_t running) const {
  if (draining_) return false;
  if (options_.maxOutputs > 0 && running >= options_.maxOutputs) return false;
  // Serving only while the cheapest output would still be admitted: a probe
  // must not send work to an instance that refuses all of it.
  if (options_.maxCpuLoad > 0 && projectedLoadLocked(cheapestOutputCores()) > options_.maxCpuLoad) return false;
  return true;
}

bool Capacity::Serving() const {
  common::MutexLock lock(mu_);
  return servingLocked(options_.outputs->Running());
}

metrics::CapacityFigures Capacity::Figures() const {
  common::MutexLock lock(mu_);
  const int64_t taken = options_.outputs->Running();
  const int64_t left = options_.maxOutputs > 0 ? std::max<int64_t>(0, options_.maxOutputs - taken) : -1;
  return {.OutputsRunning = taken,
          .OutputsCapacity = std::max<int64_t>(0, options_.maxOutputs),
          .CPULoad = load_,
          .Draining = draining_,
          .Cores = options_.cores,
          .HeadroomOutputs =
              draining_ ? 0 : HeadroomOutputs(load_, options_.cores, options_.maxCpuLoad, reservedCores_, left)};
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

void Capacity::Start(eventloop::EventLoop& loop) {
  common::MutexLock lock(samplerMu_);
  if (loop_ != nullptr || stop_) return;
  loop_ = &loop;
  timer_ = loop.ScheduleAfter(std::chrono::milliseconds(0), [this] { sample(); });
}

// On the loop; reads a few small files and schedules the next sample.
void Capacity::sample() {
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
  common::MutexLock lock(samplerMu_);
  if (stop_) return;
  timer_ = loop_->ScheduleAfter(options_.tick, [this] { sample(); });
}

void Capacity::Stop() {
  eventloop::EventLoop* loop;
  eventloop::EventLoop::TimerId timer;
  {
    common::MutexLock lock(samplerMu_);
    stop_ = true;
    // Taken once: a later Stop (the destructor's) must not reach a loop that
    // may be gone by then.
    loop = std::exchange(loop_, nullptr);
    timer = timer_;
  }
  // Either the sample pending now is dropped, or the one running ends
  // without scheduling another (it sees stop_); Cancel waits for that.
  if (loop != nullptr) (void)loop->Cancel(timer);
}

}  // namespace control
