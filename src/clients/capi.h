#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api_client/api_client.grpc.pb.h"
#include "common/error.h"
#include "config/config.h"

namespace clients {

// Client of the platform's API gateway (service "proto.ApiClients"). Cheap to
// copy: copies share the stub and its channels. Safe for concurrent use.
struct Capi {
  // The gateway stub. Callers that use it directly set their own deadline, e.g.
  //   grpc::ClientContext ctx; ctx.set_deadline(common::DeadlineAfter(capi.GrpcTimeout));
  //   grpc::Status st = capi.Client->GetTechUser(&ctx, request, &response);
  std::shared_ptr<proto::ApiClients::StubInterface> Client;
  // Seconds allowed for each call (GRPC_DEFAULT_TIMEOUT_SEC).
  int64_t GrpcTimeout = 0;

  // The slug of the event, asked with a deadline of GrpcTimeout seconds from
  // now. An answer without an event gives an empty slug. A failed call returns
  // the status as an error ("rpc error: code = ... desc = ...").
  common::Result<std::string> GetSlugByEventID(const std::string& event_id) const;
};

// Builds the gateway client from cfg.CAPI and cfg.GRPC.DefaultTimeoutSec.
// Never waits for the gateway; fails only on unusable TLS files or addresses.
common::Result<Capi> NewCapiClient(const config::Config& cfg);

}  // namespace clients
