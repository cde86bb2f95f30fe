#pragma once

#include <grpcpp/support/status.h>

#include "common/error.h"

namespace control {

// Refusals of a request's content before anything is done for it; an error
// wrapping kErrInvalidInput carries its own text.
inline const common::Error kErrNilInput{"nil input"};
inline const common::Error kErrInvalidInput{"invalid input"};

// The status a control call answers with when it fails with `err`; the message
// is always the error's own text. By the shared value it is or wraps:
//   kErrNilInput, kErrInvalidInput,
//   translator::kErrTooManyNacks                         INVALID_ARGUMENT
//   translators::kErrNotFound                            NOT_FOUND
//   translators::kErrAlreadyExist,
//   translators::kErrOutputAddressAlreadyExist           ALREADY_EXISTS
//   kErrDraining                                         UNAVAILABLE
//   kErrNoCapacity                                       RESOURCE_EXHAUSTED
//   anything else                                        INTERNAL
grpc::Status ToStatus(const common::Error& err);

}  // namespace control
