#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/completion_loop.h"
#include "common/error.h"
#include "config/config.h"
#include "mediacontroller/mediacontroller.grpc.pb.h"

namespace clients {

class MK;

// Builds the media-controller client from cfg.MK and
// cfg.GRPC.DefaultTimeoutSec. Never waits for the peer; fails only on unusable
// TLS files or addresses, or without `calls`, the loop that asynchronous calls
// complete on.
common::Result<MK> NewMKClient(const config::Config& cfg, std::shared_ptr<common::CompletionLoop> calls);

// Client of the platform's media controller (service
// "mediacontroller.mediacontroller"). Cheap to copy: copies share the stub and
// its channels. Safe for concurrent use.
class MK {
 public:
  // Tells the media controller that the output is gone, with a deadline of
  // the configured timeout from now, without waiting: `done` runs once with
  // the call's status as an error ("rpc error: code = ... desc = ...") or
  // success, on the client's call loop (it must not block); once that loop
  // has stopped, at once on the caller's thread with kErrCallLoopStopped.
  void RemoveSipTransaltorAsync(const std::string& event_id, const std::string& output_id,
                                std::function<void(common::Result<void>)> done) const;

 private:
  friend common::Result<MK> NewMKClient(const config::Config& cfg, std::shared_ptr<common::CompletionLoop> calls);
  MK(std::shared_ptr<mediacontroller::mediacontroller::StubInterface> client, int64_t grpc_timeout,
     std::shared_ptr<common::CompletionLoop> calls)
      : client_(std::move(client)), grpcTimeout_(grpc_timeout), calls_(std::move(calls)) {}

  std::shared_ptr<mediacontroller::mediacontroller::StubInterface> client_;
  int64_t grpcTimeout_ = 0;  // seconds
  std::shared_ptr<common::CompletionLoop> calls_;
};

}  // namespace clients
