/*
 * Turns the errors of control calls into gRPC statuses through one table that pairs shared error
 * values with status codes.
 */
#include "control/status.h"

#include <utility>

#include "control/capacity.h"
#include "translator/translator.h"
#include "translators/registry.h"

namespace control {

// The table is built on the first call and holds references, so the shared errors must outlive
// every later call.
grpc::Status ToStatus(const common::Error& err) {
  // Looked up by identity, so a wrapped refusal keeps its code and its own text.
  static const std::pair<const common::Error&, grpc::StatusCode> kTable[] = {
      {kErrNilInput, grpc::StatusCode::INVALID_ARGUMENT},
      {kErrInvalidInput, grpc::StatusCode::INVALID_ARGUMENT},
      {translator::kErrTooManyNacks, grpc::StatusCode::INVALID_ARGUMENT},
      {translators::kErrNotFound, grpc::StatusCode::NOT_FOUND},
      {translators::kErrAlreadyExist, grpc::StatusCode::ALREADY_EXISTS},
      {translators::kErrOutputAddressAlreadyExist, grpc::StatusCode::ALREADY_EXISTS},
      {kErrDraining, grpc::StatusCode::UNAVAILABLE},
      {translators::kErrShuttingDown, grpc::StatusCode::UNAVAILABLE},
      {common::kErrOutOfResources, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {kErrNoCapacity, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  // Rows are tried top down: an error matching two of them would get the upper one's code.
  for (const auto& [shared, code] : kTable) {
    if (err.Is(shared)) return {code, err.Message()};
  }
  // A shared error without a row ends here, so a new refusal needs its own row to be told apart
  // from an internal failure.
  return {grpc::StatusCode::INTERNAL, err.Message()};
}

}  // namespace control
