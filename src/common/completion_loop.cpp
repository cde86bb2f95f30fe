#include "common/completion_loop.h"

#include <system_error>

namespace common {

Result<std::shared_ptr<CompletionLoop>> CompletionLoop::Start() {
  auto loop = std::make_shared<CompletionLoop>(Private{});
  try {
    loop->thread_ = std::thread([raw = loop.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    loop->Stop();
    return std::unexpected(SystemError(e.code().value(), fmt::format("can't start the call loop: {}", e.what())));
  }
  return loop;
}

CompletionLoop::~CompletionLoop() { Stop(); }

void CompletionLoop::run() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
    // Every tag is a call of Unary; its completion comes once, whether the
    // call succeeded or not (the status tells).
    std::unique_ptr<Pending> call(static_cast<Pending*>(tag));
    (void)call->handedOver.load(std::memory_order_acquire);
    call->Complete();
  }
}

void CompletionLoop::Stop() {
  {
    MutexLock lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      cq_.Shutdown();
    }
  }
  MutexLock join(joinMu_);
  if (thread_.joinable()) {
    thread_.join();
  } else {
    // Never started: the queue still has to be drained before it goes.
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) std::unique_ptr<Pending>(static_cast<Pending*>(tag))->Complete();
  }
}

}  // namespace common
