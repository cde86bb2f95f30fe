/*
 * Adapts a shared transcoder handler to the translator's container interface by passing each call
 * straight through, and builds that pair from the service configuration, handing back the
 * handler's creation error if there is one.
 */
#include "translator/container_handler.h"

#include <chrono>
#include <utility>

namespace translator {
namespace {

class transcoderContainer final : public ContainerHandler {
 public:
  // The handler must not be null, because the calls below dereference it without a check.
  explicit transcoderContainer(std::shared_ptr<transcoder::TransHandler> h) : h_(std::move(h)) {}

  // ContainerHandler
  common::Result<void> Run() override { return h_->Run(); }
  void Stop() override { h_->Stop(); }
  common::Result<void> Ping() override { return h_->Ping(); }
  common::Result<void> InsertKeyFrame() override { return h_->InsertKeyFrame(); }
  common::Result<void> ChangeBitrate(int64_t bitrate) override { return h_->ChangeBitrate(bitrate); }
  const common::StopSignal& Done() const override { return h_->Done(); }
  bool ContainerGone() const override { return h_->ContainerGone(); }
  void WhenContainerGone(std::function<void()> fn) override { h_->WhenContainerGone(std::move(fn)); }
  // The base class version drops the callback, so without this override a restart would never
  // reach whoever registered for it.
  void OnRestart(std::function<void()> fn) override { h_->OnRestart(std::move(fn)); }

 private:
  // Shared ownership keeps the handler alive at least as long as this adapter.
  const std::shared_ptr<transcoder::TransHandler> h_;
};

}  // namespace

common::Result<std::shared_ptr<ContainerHandler>> NewTranscoderContainer(const config::Config& cfg,
                                                                        transcoder::Config container,
                                                                        logger::Logger log) {
  auto h = transcoder::NewTransHandler(std::move(container), cfg.Transcoder.ContainerName,
                                         cfg.Transcoder.ContainerExtraFlags, std::move(log), 1,
                                         std::chrono::seconds(1));
  // This must come before the dereference below, since a failed result holds no handler to move
  // out.
  if (!h) return std::unexpected(h.error());
  return std::make_shared<transcoderContainer>(std::move(*h));
}

}  // namespace translator
