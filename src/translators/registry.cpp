#include "translators/registry.h"

#include <atomic>
#include <vector>

#include "common/mutex.h"
#include "common/sync.h"

namespace translators {
namespace {

// No slow step runs under mutex_: an output is built and started outside it
// (one at a time, under buildMutex_), with its ID and address reserved in
// building_ so that the duplicate rules hold while it is. mutex_ is never held
// while the port allocator's lock is taken. The registry removes an entry itself
// when it stops the translator; a translator that stops on its own account
// tells it through StopListener from a timer or the supervisor, which hold no
// registry lock. No translator is stopped under mutex_ (a stop cancels timers,
// and a timer callback may be waiting for mutex_), and no lock is held while
// waiting for a wait handle.
class sipTranslatorService final : public SipTranslatorService,
                                   public translator::StopListener,
                                   public std::enable_shared_from_this<sipTranslatorService> {
 public:
  sipTranslatorService(std::shared_ptr<const config::Config> config, logger::Logger logger,
                       std::shared_ptr<const clients::Capi> capi, std::shared_ptr<const clients::MK> mk,
                       std::shared_ptr<portgetter::FreePortGetter> portGetter, Options options)
      : config_(std::move(config)),
        logger_(std::move(logger)),
        capi_(std::move(capi)),
        mk_(std::move(mk)),
        portGetter_(std::move(portGetter)),
        options_(std::move(options)) {}

  common::Result<void> InitAndStartSipTranslator(const std::string& eventID, const std::string& sessionID,
                                                 const siptranslator::Output& output,
                                                 TechUserTokensDTO tokens) override {
    if (isVideoAddrAlreadyInUse(output.videoaddr())) return std::unexpected(kErrOutputAddressAlreadyExist);

    auto slug = capi_->GetSlugByEventID(eventID);
    if (!slug) return std::unexpected(slug.error());
    // The slug becomes an argument and environment of the container manager,
    // which end at a NUL byte: refuse it rather than open another page.
    if (slug->find('\0') != std::string::npos) return common::Fail("invalid slug: contains a NUL byte");

    {
      common::MutexLock lock(mutex_);
      if (!accepting_) return std::unexpected(kErrShuttingDown);
      if (sipTranslators_.contains(output.id()) || building_.contains(output.id())) {
        return std::unexpected(kErrAlreadyExist);
      }
      if (videoAddrInUseLocked(output.videoaddr())) return std::unexpected(kErrOutputAddressAlreadyExist);
      building_.emplace(output.id(), output.videoaddr());
    }
    // From here the ID and the address are held by the reservation, so the
    // slow steps (the address's name lookup, the sockets, the container's
    // start) run without the lock and every other output's calls go on.
    Reservation reservation(*this, output.id());
    common::UniqueLock build(buildMutex_);

    auto tr = translator::NewSipTranslator({.id = output.id(),
                                            .config = config_,
                                            .eventID = eventID,
                                            .sessionID = sessionID,
                                            .slug = *slug,
                                            .output = output,
                                            .portGetter = portGetter_,
                                            .logger = logger_.Named(eventID),
                                            .mk = mk_,
                                            .accessToken = std::move(tokens.AccessKey),
                                            .refreshToken = std::move(tokens.RefreshKey),
                                            .timers = options_.timers,
                                            .workers = options_.workers,
                                            .containerHandlers = options_.containerHandlers,
                                            .relayEngine = options_.relayEngine,
                                            .metrics = options_.metrics,
                                            .containerRuntime = options_.containerRuntime,
                                            .listener = weak_from_this()});
    if (!tr) return std::unexpected(tr.error());

    if (auto started = (*tr)->Start(); !started) {
      build.Unlock();
      (*tr)->Stop(false, translator::EndReason::kStartFailed);
      return std::unexpected(started.error());
    }
    reservation.Register(*tr);
    return {};
  }

  void StopAccepting() override {
    common::MutexLock lock(mutex_);
    accepting_ = false;
  }

  bool Accepting() override { return accepting_.load(); }

  void KillAllContainers() override {
    // The table is taken once the outputs being built and started now are
    // registered (or have failed); none is added afterwards. Stop never
    // waits, so the teardowns run side by side.
    std::map<std::string, std::shared_ptr<translator::Translator>> all;
    {
      common::MutexLock lock(mutex_);
      accepting_ = false;
      buildDone_.Wait(mutex_, [this]() REQUIRES(mutex_) { return building_.empty(); });
      all.swap(sipTranslators_);
    }
    std::vector<common::WaitHandle> handles;
    handles.reserve(all.size());
    for (const auto& [id, tr] : all) handles.push_back(tr->Stop(true, translator::EndReason::kShutdown));
    for (const auto& h : handles) h->Wait();
    logger_.Info("KillAllContainers done");
  }

  // translator::StopListener
  void OnTranslatorStopped(const std::shared_ptr<translator::Translator>& tr) override { forget(tr); }

  common::Result<std::shared_ptr<translator::Translator>> SipTranslatorByOutputID(
      const std::string& outputID) override {
    common::MutexLock lock(mutex_);
    // A call for an output still being built waits for its build, as it
    // would have found it at the end: a RemoveOutput that overtakes its
    // AddOutput must not answer not found and leave the output running.
    buildDone_.Wait(mutex_, [&]() REQUIRES(mutex_) { return !building_.contains(outputID); });
    auto it = sipTranslators_.find(outputID);
    if (it == sipTranslators_.end()) return std::unexpected(kErrNotFound);
    return it->second;
  }

  size_t Count() override {
    common::MutexLock lock(mutex_);
    return sipTranslators_.size();
  }

  const std::shared_ptr<OutputCount>& Outputs() override { return outputs_; }
  // Once, by NewSipTranslatorService.
  void SetOutputs(std::shared_ptr<OutputCount> outputs) { outputs_ = std::move(outputs); }

  std::vector<std::shared_ptr<translator::Translator>> Translators() override {
    common::MutexLock lock(mutex_);
    std::vector<std::shared_ptr<translator::Translator>> out;
    out.reserve(sipTranslators_.size());
    for (const auto& [id, tr] : sipTranslators_) out.push_back(tr);
    return out;
  }

  common::Result<void> StopSipTranslator(const std::string& outputID) override {
    auto tr = SipTranslatorByOutputID(outputID);
    if (!tr) return std::unexpected(tr.error());
    // Forgotten first, as after any stop: the entry is gone before the
    // teardown begins.
    forget(*tr);
    (*tr)->Stop(false, translator::EndReason::kRemoved);
    return {};
  }

 private:
  bool isVideoAddrAlreadyInUse(const std::string& addr) {
    common::MutexLock lock(mutex_);
    return videoAddrInUseLocked(addr);
  }

  // Registered translators and those being built count alike.
  bool videoAddrInUseLocked(const std::string& addr) const REQUIRES(mutex_) {
    for (const auto& [id, tr] : sipTranslators_) {
      if (tr->RetranslatorOutputVideoAddr() == addr) return true;
    }
    for (const auto& [id, reserved] : building_) {
      if (reserved == addr) return true;
    }
    return false;
  }

  // Holds an output's ID and address in building_ while its translator is
  // built and started; ends by registering the translator or, on any other
  // way out, by releasing both.
  class Reservation {
   public:
    Reservation(sipTranslatorService& registry, std::string id) : registry_(registry), id_(std::move(id)) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { end(nullptr); }

    void Register(const std::shared_ptr<translator::Translator>& tr) { end(tr); }

   private:
    void end(const std::shared_ptr<translator::Translator>& tr) {
      if (ended_) return;
      ended_ = true;
      common::MutexLock lock(registry_.mutex_);
      registry_.building_.erase(id_);
      // A translator that stopped on its own account during its start told
      // forget() before it was in the table: Done is raised before the
      // listener is called, so it is seen here or forget() comes after.
      if (tr && !tr->Done().Raised()) registry_.sipTranslators_[id_] = tr;
      registry_.buildDone_.NotifyAll();
    }

    sipTranslatorService& registry_;
    const std::string id_;
    bool ended_ = false;
  };

  // Drops the entry of a stopped translator unless another one has taken its
  // place.
  void forget(const std::shared_ptr<translator::Translator>& tr) {
    common::MutexLock lock(mutex_);
    auto it = sipTranslators_.find(tr->ID());
    if (it != sipTranslators_.end() && it->second == tr) sipTranslators_.erase(it);
  }

  const std::shared_ptr<const config::Config> config_;
  const logger::Logger logger_;
  const std::shared_ptr<const clients::Capi> capi_;
  const std::shared_ptr<const clients::MK> mk_;
  std::map<std::string, std::shared_ptr<translator::Translator>> sipTranslators_ GUARDED_BY(mutex_);
  const std::shared_ptr<portgetter::FreePortGetter> portGetter_;
  const Options options_;
  // Output ID to video address of each translator being built and started:
  // reserved, not yet in sipTranslators_.
  std::map<std::string, std::string> building_ GUARDED_BY(mutex_);
  common::Mutex mutex_;
  common::CondVar buildDone_;  // signalled under mutex_ when building_ shrinks
  // Serialises building and starting: the allocator's bind probes must not
  // meet the start of a container manager, whose child, forked and not yet
  // executing, would hold a probe's socket (and so its port) a moment longer
  // than the probe. Taken before mutex_, never while holding it.
  common::Mutex buildMutex_;
  // Cleared under mutex_, so that a build in progress either ends registered
  // or sees it; read without the lock.
  std::atomic<bool> accepting_{true};
  // Set once right after construction, before any other use; it reads the
  // table through a weak share, as it may outlive the registry.
  std::shared_ptr<OutputCount> outputs_;
};

}  // namespace

common::Result<std::shared_ptr<SipTranslatorService>> NewSipTranslatorService(
    std::shared_ptr<const config::Config> config, logger::Logger logger, std::shared_ptr<const clients::Capi> capi,
    std::shared_ptr<const clients::MK> mk, std::shared_ptr<portgetter::FreePortGetter> portGetter, Options options) {
  if (!options.timers) return common::Fail("nil timers");
  if (!options.workers) return common::Fail("nil worker pool");
  if (!options.relayEngine) return common::Fail("nil relay engine");
  if (!options.metrics) return common::Fail("nil metrics");
  auto reg = std::make_shared<sipTranslatorService>(std::move(config), std::move(logger), std::move(capi),
                                                    std::move(mk), std::move(portGetter), std::move(options));
  reg->SetOutputs(OutputCount::New([weak = std::weak_ptr<sipTranslatorService>(reg)] {
    auto self = weak.lock();
    return self ? self->Count() : size_t{0};
  }));
  return reg;
}

}  // namespace translators
