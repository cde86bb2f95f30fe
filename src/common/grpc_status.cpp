#include "common/grpc_status.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace common {

std::string CodeName(grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",      "Canceled",           "Unknown",     "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange",    "Unimplemented",    "Internal",    "Unavailable",     "DataLoss",         "Unauthenticated"};
  const int n = static_cast<int>(code);
  if (n >= 0 && static_cast<size_t>(n) < kNames.size()) return std::string(kNames[static_cast<size_t>(n)]);
  return fmt::format("Code({})", n);
}

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message());
}

common::Error StatusError(const grpc::Status& status) { return common::Error(StatusText(status)); }

std::chrono::system_clock::time_point DeadlineAfter(int64_t seconds) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point now = Clock::now();
  if (seconds <= 0) return now;
  // Seconds that still fit between now and the clock's end, kept well clear of it.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count() / 2;
  if (seconds >= room) return Clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

}  // namespace common
