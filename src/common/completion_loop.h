#pragma once

// One owned thread that completes the service's asynchronous gRPC client
// calls (a container's Shutdown, a removal notice), so that a call in flight
// costs no thread and its completion runs on a thread this process made and
// joins.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/async_unary_call.h>

#include "common/error.h"
#include "common/mutex.h"

namespace common {

// A call asked of a loop that has stopped.
inline const Error kErrCallLoopStopped{"the call loop has stopped"};

class CompletionLoop {
  struct Private {};

 public:
  explicit CompletionLoop(Private) {}
  ~CompletionLoop();  // Stop
  CompletionLoop(const CompletionLoop&) = delete;
  CompletionLoop& operator=(const CompletionLoop&) = delete;

  // Starts the thread; fails with kErrOutOfResources when the system refuses it.
  static Result<std::shared_ptr<CompletionLoop>> Start();

  // Starts a unary call: `prepare(ctx, cq)` returns the reader of the stub's
  // PrepareAsync method; `done` runs once on the loop's thread with the
  // call's status (it must not block), after the call's context (and its
  // share of the channel) has been released there. False, and nothing is
  // called, once stopped.
  template <typename Response, typename Prepare>
  bool Unary(std::chrono::system_clock::time_point deadline, Prepare&& prepare,
             std::function<void(const grpc::Status&)> done) {
    auto call = std::make_unique<UnaryCall<Response>>();
    call->ctx->set_deadline(deadline);
    call->done = std::move(done);
    MutexLock lock(mu_);
    if (stopped_) return false;
    call->reader = prepare(call->ctx.get(), &cq_);
    call->reader->StartCall();
    // The queue owns the call until run() takes its tag back.
    auto* reader = call->reader.get();
    auto* response = &call->response;
    auto* status = &call->status;
    Pending* tag = call.release();
    // Everything done to the call here is seen by run() through this flag:
    // the queue's own hand-over happens where a race detector does not look.
    tag->handedOver.store(true, std::memory_order_release);
    reader->Finish(response, status, tag);
    return true;
  }

  // Refuses new calls, lets those in flight end (each by its deadline at the
  // latest) and joins the thread. Idempotent; not from the loop's thread.
  void Stop();

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void Complete() = 0;
    std::atomic<bool> handedOver{false};
  };
  template <typename Response>
  struct UnaryCall final : Pending {
    std::unique_ptr<grpc::ClientContext> ctx = std::make_unique<grpc::ClientContext>();
    Response response;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<Response>> reader;
    std::function<void(const grpc::Status&)> done;
    void Complete() override {
      // The context goes first, so that whatever `done` starts sees the
      // channel's share released.
      reader.reset();
      ctx.reset();
      auto notify = std::move(done);
      notify(status);
    }
  };

  void run();

  grpc::CompletionQueue cq_;
  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  Mutex joinMu_;
  std::thread thread_;
};

}  // namespace common
