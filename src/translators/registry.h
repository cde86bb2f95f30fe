#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clients/capi.h"
#include "clients/media_controller.h"
#include "common/error.h"
#include "config/config.h"
#include "logger/logger.h"
#include "portgetter/portgetter.h"
#include "rtp/retranslator.h"
#include "siptranslator/siptranslator.pb.h"
#include "translator/translator.h"
#include "translators/output_count.h"

namespace translators {

inline const common::Error kErrNotFound{"not found"};
inline const common::Error kErrAlreadyExist{"already exist"};
inline const common::Error kErrOutputAddressAlreadyExist{"output address already exist"};
// New outputs are refused once the service has begun to stop.
inline const common::Error kErrShuttingDown{"the service is shutting down: no new outputs"};

// The technical user's token pair. Secrets: never logged, never on a command line.
struct TechUserTokensDTO {
  std::string AccessKey;
  std::string RefreshKey;
};

// The table of running translators, keyed by output ID, with at most one
// translator per output ID and per output video address.
class SipTranslatorService {
 public:
  virtual ~SipTranslatorService() = default;

  // Builds and starts a translator for `output`. kErrOutputAddressAlreadyExist
  // or kErrAlreadyExist for duplicates, counting outputs still being built;
  // other errors pass through unchanged. Other calls do not wait for it.
  virtual common::Result<void> InitAndStartSipTranslator(const std::string& eventID, const std::string& sessionID,
                                                         const siptranslator::Output& output,
                                                         TechUserTokensDTO tokens) = 0;
  // From now on InitAndStartSipTranslator refuses with kErrShuttingDown; one
  // being built or started now is registered first (and so stopped by
  // KillAllContainers). Idempotent.
  virtual void StopAccepting() = 0;
  // False once StopAccepting (or KillAllContainers) has been called.
  virtual bool Accepting() = 0;
  // Stops accepting, then stops every registered translator (notifying the
  // media controller) and returns when all their teardowns and notifications
  // have finished.
  virtual void KillAllContainers() = 0;
  // The registered translator, or kErrNotFound. For an ID still being built
  // and started it waits for that build (and only that one) to end first.
  virtual common::Result<std::shared_ptr<translator::Translator>> SipTranslatorByOutputID(
      const std::string& outputID) = 0;
  // How many translators are registered: started, or stopping and not yet gone.
  virtual size_t Count() = 0;
  // The instance's output count: Count() and the places admitted outputs hold.
  virtual const std::shared_ptr<OutputCount>& Outputs() = 0;
  // The registered translators, by output ID.
  virtual std::vector<std::shared_ptr<translator::Translator>> Translators() = 0;
  // Stops the translator without notification and without waiting; kErrNotFound.
  virtual common::Result<void> StopSipTranslator(const std::string& outputID) = 0;
};

// What the registry hands to every translator besides the configuration.
// The timers, the worker pool, the relay engine and the metrics are required;
// a null containerHandlers takes the translator's default (the real
// transcoder container).
struct Options {
  std::shared_ptr<timer::Timers> timers;
  std::shared_ptr<timer::WorkerPool> workers;
  translator::ContainerHandlerFactory containerHandlers;
  // Serves the outputs' relays.
  std::shared_ptr<rtp::RelayEngine> relayEngine;
  std::shared_ptr<metrics::ServiceMetrics> metrics;
  // What the real containers' handlers run their processes and calls with.
  transcoder::Runtime containerRuntime;
};

// Fails when a required option is missing.
common::Result<std::shared_ptr<SipTranslatorService>> NewSipTranslatorService(
    std::shared_ptr<const config::Config> config, logger::Logger logger, std::shared_ptr<const clients::Capi> capi,
    std::shared_ptr<const clients::MK> mk, std::shared_ptr<portgetter::FreePortGetter> portGetter, Options options);

}  // namespace translators
