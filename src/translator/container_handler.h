#pragma once

// What a translator needs from the transcoder container that feeds it, so that
// the translator can be driven by another container (an in-process one in tests).

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/sync.h"
#include "config/config.h"
#include "logger/logger.h"
#include "transcoder/container_handler.h"

namespace translator {

// One transcoder container's lifecycle and control calls. Thread-safe.
class ContainerHandler {
 public:
  virtual ~ContainerHandler() = default;

  // Starts the container; fails at once when it cannot be started.
  virtual common::Result<void> Run() = 0;
  // Stops once and blocks until the container is gone. A later or concurrent
  // call (the teardown after the handler stopped itself) waits for the stop
  // in progress rather than returning at once: the caller frees the
  // container's ports next, and another output must not get them while the
  // container may still hold them.
  virtual void Stop() = 0;
  // Control calls, each bounded by its own deadline (they may block that long).
  virtual common::Result<void> Ping() = 0;
  virtual common::Result<void> InsertKeyFrame() = 0;
  virtual common::Result<void> ChangeBitrate(int64_t bitrate) = 0;
  // Raised once, when the container has ended for good or was stopped.
  virtual const common::StopSignal& Done() const = 0;
  // Whether the container is known gone; after Stop it can still be false
  // while a kill that timed out is being retried.
  virtual bool ContainerGone() const = 0;
  // Runs `fn` once the container is known gone (at once when it already is);
  // `fn` must not block.
  virtual void WhenContainerGone(std::function<void()> fn) = 0;
  // Runs `fn` whenever the container is started again after it ended, before
  // it runs; `fn` must not block. Set before Run. A container that is never
  // restarted need not keep it.
  virtual void OnRestart(std::function<void()> fn) { (void)fn; }
};

// Makes the handler of one translator's container from the service
// configuration, the container's own settings and the handler's logger.
using ContainerHandlerFactory = std::function<common::Result<std::shared_ptr<ContainerHandler>>(
    const config::Config& cfg, transcoder::Config container, logger::Logger log)>;

// The real transcoder container run by the configured container manager: image
// TRANSCODER_CONTAINER_NAME, CONTAINER_EXTRA_FLAGS, one restart within a second.
common::Result<std::shared_ptr<ContainerHandler>> NewTranscoderContainer(const config::Config& cfg,
                                                                        transcoder::Config container,
                                                                        logger::Logger log);

}  // namespace translator
