#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <grpcpp/support/status.h>

#include "common/error.h"

namespace common {

// The name of a status code as operators read it ("DeadlineExceeded",
// "Unavailable", ...); "Code(n)" for a number outside the known set.
std::string CodeName(grpc::StatusCode code);

// "rpc error: code = <name> desc = <message>".
std::string StatusText(const grpc::Status& status);

// A failed call's status as an error value carrying StatusText.
common::Error StatusError(const grpc::Status& status);

// The deadline `seconds` from now for a ClientContext. Zero or a negative count
// gives a deadline that has already passed (the call fails at once with
// DEADLINE_EXCEEDED); a count too large for the clock means no deadline.
std::chrono::system_clock::time_point DeadlineAfter(int64_t seconds);

}  // namespace common
