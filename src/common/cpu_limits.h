#pragma once

// How much CPU this process may use: the CPUs of its affinity mask, capped by
// the CPU quota of its cgroup (a container's or a service manager's limit).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace common {

struct CpuLimits {
  // The CPUs the process may run on (sched_getaffinity), ascending.
  std::vector<unsigned> cpus;
  // The tightest CPU quota of the process's cgroup and its ancestors, in CPUs
  // (quota / period, e.g. 1.5); none when no quota is set.
  std::optional<double> quota;
  // The cumulative CPU time of the cgroup whose quota that is: cgroup v2
  // "cpu.stat" (usage_usec) or v1 "cpuacct.usage" (ns). Empty when there is
  // no quota or the file was not found.
  std::filesystem::path usageFile;

  // The CPUs this process can keep busy: the mask's size, or the quota
  // rounded up when that is smaller; at least 1.
  unsigned Usable() const;
  // Whether the quota, not the mask, sets Usable().
  bool QuotaBinds() const;
};

// The limits of this process: its affinity mask, and the cgroup CPU quota
// found through /proc/self/cgroup and /proc/self/mountinfo (v2 "cpu.max", v1
// "cpu.cfs_quota_us" / "cpu.cfs_period_us"). Files the process cannot read
// count as no limit.
CpuLimits ReadCpuLimits();
// The same with the mask given and every file looked up under `root`
// (root/proc/self/cgroup, and the mount points it names below root).
CpuLimits ReadCpuLimits(std::vector<unsigned> cpus, const std::filesystem::path& root);

// The process's affinity mask; every CPU the host reports when it cannot be read.
std::vector<unsigned> AffinityCpus();

// The CPU time the cgroup of `limits.usageFile` has used so far, in
// nanoseconds; nullopt when there is none or it cannot be read.
std::optional<uint64_t> ReadCgroupCpuUsageNs(const CpuLimits& limits);

}  // namespace common
