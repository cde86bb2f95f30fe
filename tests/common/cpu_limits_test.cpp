// The usable CPU count from an affinity mask and cgroup files laid out under
// a temporary root as the kernel shows them.
#include "common/cpu_limits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The mountinfo lines of a host with cgroup v1 (cpu and cpuacct together, as
// most distributions mount them) and of one with cgroup v2 only.
constexpr char kV1Mounts[] =
    "30 25 0:26 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "35 30 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:13 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 30 0:32 / /sys/fs/cgroup/cpuset rw,nosuid shared:14 - cgroup cgroup rw,cpuset\n";
constexpr char kV2Mounts[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

// A layout of files and the result expected from it. The quota is the plain ratio of quota to
// period, before rounding and before the mask is applied, so it can differ from `usable`: 150000 /
// 100000 is 1.5 CPUs but 2 usable ones.
struct Case {
  const char* name;
  // A count; Mask turns it into CPU numbers.
  unsigned maskCpus;
  std::map<std::string, std::string> files;  // below the root
  unsigned usable;
  std::optional<double> quota;
  std::string usageFile;  // below the root; "" for none
};

// The CPUs are numbered from 0 without gaps: 3 gives {0, 1, 2}.
std::vector<unsigned> Mask(unsigned n) {
  std::vector<unsigned> cpus;
  for (unsigned i = 0; i < n; ++i) cpus.push_back(i);
  return cpus;
}

TEST(CpuLimitsTest, UsableCpusFromTheMaskAndTheQuota) {
  // A cgroup's directory is the mount point plus its path from proc/self/cgroup, less the root
  // given in mountinfo: with root /docker/abc and path /docker/abc the files lie directly at the
  // mount point. Mountinfo writes a blank as \040, so that mount is found under "cg two". Where a
  // parent sets the limit, the usage file is the parent's too, since the quota is shared by all
  // its children. Cases that write no usage file expect none, even with a quota.
  const Case cases[] = {
      {"no cgroup files at all", 6, {}, 6, std::nullopt, ""},
      {"v1 without a quota",
       6,
       {{"proc/self/mountinfo", kV1Mounts},
        {"proc/self/cgroup", "3:cpuset:/\n2:cpu,cpuacct:/svc\n0::/svc\n"},
        {"sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"}},
       6,
       std::nullopt,
       ""},
      {"v1 quota of two CPUs",
       6,
       {{"proc/self/mountinfo", kV1Mounts},
        {"proc/self/cgroup", "3:cpuset:/\n2:cpu,cpuacct:/svc\n"},
        {"sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/svc/cpuacct.usage", "123\n"}},
       2,
       2.0,
       "sys/fs/cgroup/cpu,cpuacct/svc/cpuacct.usage"},
      {"v2 max",
       4,
       {{"proc/self/mountinfo", kV2Mounts},
        {"proc/self/cgroup", "0::/system.slice/svc.service\n"},
        {"sys/fs/cgroup/system.slice/svc.service/cpu.max", "max 100000\n"}},
       4,
       std::nullopt,
       ""},
      {"v2 quota",
       8,
       {{"proc/self/mountinfo", kV2Mounts},
        {"proc/self/cgroup", "0::/system.slice/svc.service\n"},
        {"sys/fs/cgroup/system.slice/svc.service/cpu.max", "300000 100000\n"},
        {"sys/fs/cgroup/system.slice/svc.service/cpu.stat", "usage_usec 10\n"}},
       3,
       3.0,
       "sys/fs/cgroup/system.slice/svc.service/cpu.stat"},
      {"a fractional quota rounds up",
       8,
       {{"proc/self/mountinfo", kV2Mounts},
        {"proc/self/cgroup", "0::/svc\n"},
        {"sys/fs/cgroup/svc/cpu.max", "150000 100000\n"}},
       2,
       1.5,
       ""},
      {"less than one CPU is one",
       8,
       {{"proc/self/mountinfo", kV2Mounts},
        {"proc/self/cgroup", "0::/svc\n"},
        {"sys/fs/cgroup/svc/cpu.max", "20000 100000\n"}},
       1,
       0.2,
       ""},
      {"a quota above the mask leaves the mask",
       2,
       {{"proc/self/mountinfo", kV2Mounts},
        {"proc/self/cgroup", "0::/svc\n"},
        {"sys/fs/cgroup/svc/cpu.max", "400000 100000\n"}},
       2,
       4.0,
       ""},
      {"a parent's quota limits its children",
       16,
       {{"proc/self/mountinfo", kV2Mounts},
        {"proc/self/cgroup", "0::/limited.slice/svc.service\n"},
        {"sys/fs/cgroup/limited.slice/cpu.max", "500000 100000\n"},
        {"sys/fs/cgroup/limited.slice/cpu.stat", "usage_usec 10\n"},
        {"sys/fs/cgroup/limited.slice/svc.service/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/limited.slice/svc.service/cpu.stat", "usage_usec 5\n"}},
       5,
       5.0,
       "sys/fs/cgroup/limited.slice/cpu.stat"},
      {"a container's view: its own cgroup mounted as the top",
       12,
       {{"proc/self/mountinfo",
         "40 30 0:31 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n"},
        {"proc/self/cgroup", "2:cpu,cpuacct:/docker/abc\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpuacct.usage", "7\n"}},
       4,
       4.0,
       "sys/fs/cgroup/cpu,cpuacct/cpuacct.usage"},
      {"v1 cpu and cpuacct mounted apart",
       6,
       {{"proc/self/mountinfo",
         "35 30 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
         "36 30 0:32 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"},
        {"proc/self/cgroup", "2:cpuacct:/svc\n1:cpu:/svc\n"},
        {"sys/fs/cgroup/cpu/svc/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu/svc/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpuacct/svc/cpuacct.usage", "9\n"}},
       1,
       1.0,
       "sys/fs/cgroup/cpuacct/svc/cpuacct.usage"},
      {"a mount point with a blank in it",
       6,
       {{"proc/self/mountinfo", "30 25 0:26 / /sys/fs/cg\\040two rw - cgroup2 cgroup2 rw\n"},
        {"proc/self/cgroup", "0::/svc\n"},
        {"sys/fs/cg two/svc/cpu.max", "200000 100000\n"}},
       2,
       2.0,
       ""},
  };
  for (const Case& c : cases) {
    // A new directory per case, so files of one layout cannot be found by the next.
    const testsupport::TempDir root;
    for (const auto& [path, text] : c.files) {
      // The paths are several levels deep, such as proc/self/mountinfo, so the directories have to
      // exist before the file is written.
      fs::create_directories(fs::path(root.File(path)).parent_path());
      testsupport::WriteFile(root.File(path), text);
    }
    // The root stands in for "/", both for the proc files and for the mount points they name; the
    // mask is passed in, so the result does not depend on the machine running the test.
    const common::CpuLimits got = common::ReadCpuLimits(Mask(c.maskCpus), root.Path());
    EXPECT_EQ(got.Usable(), c.usable) << c.name;
    EXPECT_EQ(got.quota.has_value(), c.quota.has_value()) << c.name;
    // A mismatch in presence has been reported on the line before; the check keeps an empty
    // optional from being dereferenced here.
    if (got.quota && c.quota) {
      EXPECT_DOUBLE_EQ(*got.quota, *c.quota) << c.name;
    }
    // An empty expectation stands for no path at all, so it must not be joined to the root.
    EXPECT_EQ(got.usageFile, c.usageFile.empty() ? fs::path() : fs::path(root.File(c.usageFile))) << c.name;
  }
}

TEST(CpuLimitsTest, CgroupUsageInNanoseconds) {
  const testsupport::TempDir dir;
  common::CpuLimits l;
  // Without a usage file there is no reading, which is told apart from a reading of zero.
  EXPECT_FALSE(common::ReadCgroupCpuUsageNs(l));
  l.usageFile = dir.Write("cpu.stat", "usage_usec 1500\nuser_usec 1000\nsystem_usec 500\n");
  EXPECT_EQ(common::ReadCgroupCpuUsageNs(l), 1'500'000u);
  l.usageFile = dir.Write("cpuacct.usage", "987654321\n");
  EXPECT_EQ(common::ReadCgroupCpuUsageNs(l), 987'654'321u);
  // A cgroup can disappear while the process holds its path; a file that cannot be opened also
  // gives no value.
  l.usageFile = dir.File("gone/cpu.stat");
  EXPECT_FALSE(common::ReadCgroupCpuUsageNs(l));
}

// Reads the real system, whose mask and quota are unknown here, so just the bounds can be checked:
// at least one CPU and no more than the mask has.
TEST(CpuLimitsTest, ThisProcess) {
  const common::CpuLimits l = common::ReadCpuLimits();
  EXPECT_FALSE(l.cpus.empty());
  EXPECT_GE(l.Usable(), 1u);
  EXPECT_LE(l.Usable(), l.cpus.size());
}

}  // namespace
