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

struct CompletionLoop::ConnectWatch final : Pending {
  CompletionLoop* loop;
  std::unique_ptr<Connect> connect;
  ConnectWatch(CompletionLoop* l, std::unique_ptr<Connect> c) : loop(l), connect(std::move(c)) {}
  void Complete() override { loop->onStateChange(std::move(connect)); }
};

bool CompletionLoop::whenConnected(std::shared_ptr<grpc::Channel> channel,
                                   std::chrono::system_clock::time_point deadline, std::function<void()> start) {
  {
    MutexLock lock(mu_);
    if (stopped_) return false;
    auto c = std::make_unique<Connect>();
    c->channel = std::move(channel);
    c->settleBy = deadline;
    c->start = std::move(start);
    waiting_.push_back(std::move(c));
  }
  connectNext();
  return true;
}

void CompletionLoop::connectNext() {
  for (;;) {
    std::unique_ptr<Connect> c;
    std::shared_ptr<grpc::Channel> keep;  // released after the lock
    {
      MutexLock lock(mu_);
      if (connecting_ || waiting_.empty()) return;
      c = std::move(waiting_.front());
      waiting_.pop_front();
      if (watch(c, keep)) {
        connecting_ = true;
        return;
      }
    }
    c->start();
  }
}

bool CompletionLoop::watch(std::unique_ptr<Connect>& c, std::shared_ptr<grpc::Channel>& keep) {
  if (stopped_) return false;
  // Asking for the state starts the connect of an idle channel.
  const grpc_connectivity_state state = c->channel->GetState(true);
  if (state != GRPC_CHANNEL_IDLE && state != GRPC_CHANNEL_CONNECTING) return false;
  if (std::chrono::system_clock::now() >= c->settleBy) return false;
  // The watch may end, and its share of the channel go, on the loop's
  // thread before NotifyOnStateChange has returned here.
  keep = c->channel;
  const auto deadline = c->settleBy;
  auto* tag = new ConnectWatch(this, std::move(c));
  tag->handedOver.store(true, std::memory_order_release);
  keep->NotifyOnStateChange(state, deadline, &cq_, tag);
  return true;
}

// On the loop's thread.
void CompletionLoop::onStateChange(std::unique_ptr<Connect> c) {
  std::shared_ptr<grpc::Channel> keep;  // released after the lock
  {
    MutexLock lock(mu_);
    if (watch(c, keep)) return;
    connecting_ = false;
  }
  c->start();
  connectNext();
}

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
  std::deque<std::unique_ptr<Connect>> waiting;
  {
    MutexLock lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      cq_.Shutdown();
    }
    waiting.swap(waiting_);
  }
  // Their calls can no longer start: each is told so.
  for (auto& c : waiting) c->start();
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
