#include "version/version.h"

#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace version {
namespace {

// A whole signed decimal number in the int64 range; one optional leading sign.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

Version checkVersionParts(const std::vector<std::string_view>& parts) {
  if (parts.size() < 3) return {};
  auto major = parseInt(parts[0]);
  auto minor = parseInt(parts[1]);
  auto patch = parseInt(parts[2]);
  if (!major || !minor || !patch) return {};
  return {*major, *minor, *patch};
}

Version parseVersion(std::string_view raw, char sep) {
  if (raw.starts_with('v')) raw.remove_prefix(1);
  return checkVersionParts(split(raw, sep));
}

}  // namespace

bool IsProductionStand(std::string_view stand) { return stand.starts_with("prod"); }

bool IsDevelopmentStand(std::string_view stand) {
  return stand.starts_with("dev") || stand.starts_with("qa") || stand == "test" || stand == "stage";
}

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

bool ServiceInfo::IsVersionChanged(std::string_view other) const { return other != RawVersion; }

bool ServiceInfo::VersionLessThen(const version::Version& other) const {
  if (IsDevelopmentStand(Stand)) return false;
  if (IsProductionStand(Stand)) return Version < other;
  return true;
}

ServiceInfo NewServiceInfo(std::string_view raw) {
  if (Version v = parseVersion(raw, '.'); !v.IsEmpty()) {
    return {"prod", v, std::string(raw)};
  }
  std::string_view last = split(raw, '-').back();
  if (IsProductionStand(last)) {
    if (Version v = parseVersion(raw, '-'); !v.IsEmpty()) {
      return {std::string(last), v, std::string(raw)};
    }
  }
  if (IsDevelopmentStand(last)) return {std::string(last), {}, std::string(raw)};
  return {"unknown", {}, std::string(raw)};
}

}  // namespace version
