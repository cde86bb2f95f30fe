#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace version {

// The kind of deployment named by a version text: "prod...", a development
// stand ("dev...", "qa...", "test", "stage") or anything else.
using Stand = std::string;

// True when the stand text begins with "prod".
bool IsProductionStand(std::string_view stand);
// True when it begins with "dev" or "qa", or is exactly "test" or "stage".
bool IsDevelopmentStand(std::string_view stand);

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  // All three parts are 0.
  bool IsEmpty() const { return Major == 0 && Minor == 0 && Patch == 0; }
  // "Major.Minor.Patch", e.g. "5.22.0".
  std::string String() const;

  friend auto operator<=>(const Version&, const Version&) = default;
};

struct ServiceInfo {
  version::Stand Stand;
  version::Version Version;
  std::string RawVersion;

  // True unless `other` equals RawVersion byte for byte.
  bool IsVersionChanged(std::string_view other) const;
  // True when this service counts as older than `other`: never for a development
  // stand, by version order for a production stand, always for any other stand.
  bool VersionLessThen(const version::Version& other) const;
};

// Classifies a raw version text ("v1.2.3", "1-2-3-prod", "build-dev", ...);
// never fails: unknown texts give stand "unknown" and the empty version.
ServiceInfo NewServiceInfo(std::string_view raw);

}  // namespace version
