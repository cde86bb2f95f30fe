#include "common/cpu_limits.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace common {
namespace {

namespace fs = std::filesystem;

struct Mount {
  std::string root;   // the part of the hierarchy mounted there
  std::string point;  // where, as the process sees it
  std::string type;   // "cgroup" (v1) or "cgroup2"
  std::vector<std::string> options;  // super options: the v1 controllers among them
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// Mount points write a blank, tab, newline and backslash as \040 and the like.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<Mount> CgroupMounts(const fs::path& root) {
  std::vector<Mount> mounts;
  std::ifstream in(root / "proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // "id parent major:minor root point options [optional...] - type source super-options"
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string& type = *(dash + 1);
    if (type != "cgroup" && type != "cgroup2") continue;
    mounts.push_back({Unescape(f[3]), Unescape(f[4]), type, Split(*(dash + 3), ',')});
  }
  return mounts;
}

// The directory of the process's cgroup below a mount of its hierarchy.
// Without a cgroup namespace the path names the whole hierarchy while the
// mount may hold only a part of it (a container's view).
fs::path CgroupDir(const fs::path& root, const Mount& m, const std::string& path) {
  std::string rel = path;
  if (m.root != "/" && (rel == m.root || rel.starts_with(m.root + "/"))) rel = rel.substr(m.root.size());
  fs::path dir = root / fs::path(m.point).relative_path();
  for (const auto& part : Split(rel, '/')) {
    if (!part.empty() && part != "." && part != "..") dir /= part;
  }
  return dir;
}

std::optional<int64_t> ReadInt(const fs::path& p) {
  std::ifstream in(p);
  int64_t v = 0;
  if (!(in >> v)) return std::nullopt;
  return v;
}

struct Quota {
  double cpus;
  fs::path dir;  // the cgroup that sets it
  bool v2;
};

// From `dir` up to the top of its mount: a parent's quota limits its children too.
template <typename ReadOne>
void WalkUp(fs::path dir, const fs::path& top, bool v2, std::vector<Quota>& found, ReadOne&& readOne) {
  for (;;) {
    if (auto q = readOne(dir)) found.push_back({*q, dir, v2});
    if (dir == top || dir.native().size() <= top.native().size()) return;
    dir = dir.parent_path();
  }
}

// cgroup v2 "cpu.max": "max 100000" or "150000 100000".
std::optional<double> ReadCpuMax(const fs::path& dir) {
  std::ifstream in(dir / "cpu.max");
  std::string quota;
  int64_t period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  try {
    const int64_t q = std::stoll(quota);
    if (q <= 0) return std::nullopt;
    return static_cast<double>(q) / static_cast<double>(period);
  } catch (...) {
    return std::nullopt;
  }
}

// cgroup v1: cpu.cfs_quota_us is -1 without a quota.
std::optional<double> ReadCfsQuota(const fs::path& dir) {
  const auto quota = ReadInt(dir / "cpu.cfs_quota_us");
  const auto period = ReadInt(dir / "cpu.cfs_period_us");
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

bool HasOption(const Mount& m, const std::string& name) {
  return std::find(m.options.begin(), m.options.end(), name) != m.options.end();
}

}  // namespace

unsigned CpuLimits::Usable() const {
  unsigned n = cpus.empty() ? std::max(1u, std::thread::hardware_concurrency()) : static_cast<unsigned>(cpus.size());
  if (QuotaBinds()) n = static_cast<unsigned>(std::max(1.0, std::ceil(*quota)));
  return n;
}

bool CpuLimits::QuotaBinds() const {
  const size_t mask = cpus.empty() ? std::max(1u, std::thread::hardware_concurrency()) : cpus.size();
  return quota && std::ceil(*quota) < static_cast<double>(mask);
}

std::vector<unsigned> AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<unsigned> cpus;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (unsigned i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
    }
  }
  if (cpus.empty()) {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) cpus.push_back(i);
  }
  return cpus;
}

CpuLimits ReadCpuLimits() { return ReadCpuLimits(AffinityCpus(), "/"); }

CpuLimits ReadCpuLimits(std::vector<unsigned> cpus, const fs::path& root) {
  CpuLimits limits;
  limits.cpus = std::move(cpus);

  // "hierarchy:controllers:path"; v2 is hierarchy 0 with no controllers.
  std::map<std::string, std::string> v1;  // controller -> path
  std::optional<std::string> v2;
  {
    std::ifstream in(root / "proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      const size_t a = line.find(':');
      const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1);
      const std::string path = line.substr(b + 1);
      if (line.substr(0, a) == "0" && controllers.empty()) {
        v2 = path;
        continue;
      }
      for (const auto& c : Split(controllers, ',')) v1[c] = path;
    }
  }

  std::vector<Quota> found;
  std::optional<Mount> cpuMount, cpuacctMount;
  for (const Mount& m : CgroupMounts(root)) {
    const fs::path top = root / fs::path(m.point).relative_path();
    if (m.type == "cgroup2" && v2) {
      WalkUp(CgroupDir(root, m, *v2), top, true, found, ReadCpuMax);
    } else if (m.type == "cgroup") {
      if (HasOption(m, "cpuacct") && v1.contains("cpuacct")) cpuacctMount = m;
      if (HasOption(m, "cpu") && v1.contains("cpu")) {
        cpuMount = m;
        WalkUp(CgroupDir(root, m, v1["cpu"]), top, false, found, ReadCfsQuota);
      }
    }
  }
  if (found.empty()) return limits;
  const Quota& q = *std::min_element(found.begin(), found.end(),
                                     [](const Quota& a, const Quota& b) { return a.cpus < b.cpus; });
  limits.quota = q.cpus;

  std::error_code ec;
  if (q.v2) {
    if (fs::exists(q.dir / "cpu.stat", ec)) limits.usageFile = q.dir / "cpu.stat";
  } else if (fs::exists(q.dir / "cpuacct.usage", ec)) {
    // cpu and cpuacct mounted together, the usual case.
    limits.usageFile = q.dir / "cpuacct.usage";
  } else if (cpuMount && cpuacctMount && v1["cpu"] == v1["cpuacct"]) {
    // Mounted apart, with the process at the same place in both: the quota's
    // cgroup has its counterpart at the same place below cpuacct.
    const fs::path rel = q.dir.lexically_relative(root / fs::path(cpuMount->point).relative_path());
    const fs::path usage = root / fs::path(cpuacctMount->point).relative_path() / rel / "cpuacct.usage";
    if (!rel.empty() && fs::exists(usage, ec)) limits.usageFile = usage.lexically_normal();
  }
  return limits;
}

std::optional<uint64_t> ReadCgroupCpuUsageNs(const CpuLimits& limits) {
  if (limits.usageFile.empty()) return std::nullopt;
  std::ifstream in(limits.usageFile);
  if (limits.usageFile.filename() == "cpuacct.usage") {
    uint64_t ns = 0;
    if (!(in >> ns)) return std::nullopt;
    return ns;
  }
  for (std::string key; in >> key;) {
    uint64_t v = 0;
    if (!(in >> v)) return std::nullopt;
    if (key == "usage_usec") return v * 1000;
  }
  return std::nullopt;
}

}  // namespace common
