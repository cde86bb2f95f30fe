#pragma once

// One owned thread that completes the service's asynchronous gRPC client
// calls (a container's Shutdown, a removal notice), so that a call in flight
// costs no thread and its completion runs on a thread this process made and
// joins.

#include <atomic>
#include <chrono>
#include <deque>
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

  // As Unary, for a call on `channel` that may first have to connect (the
  // call's deadline is `timeout` from now). Channels that are not connected
  // are connected one at a time, each call starting once its channel is
  // connected or has failed to, or at its deadline at the latest (and then
  // failing at once); calls on connected channels start at once. Once accepted,
  // `done` runs once: on the loop's thread, or with UNAVAILABLE on the
  // thread that found the loop stopped before the call could start. False,
  // and nothing is called, once stopped.
  template <typename Response, typename Prepare>
  bool UnaryWhenConnected(std::shared_ptr<grpc::Channel> channel, std::chrono::system_clock::duration timeout,
                          Prepare prepare, std::function<void(const grpc::Status&)> done) {
    // One deadline from now, whatever the wait for a turn: a queue of
    // channels that cannot connect delays no call beyond its own timeout.
    const auto deadline = std::chrono::system_clock::now() + timeout;
    if (channel->GetState(false) == GRPC_CHANNEL_READY) return Unary<Response>(deadline, prepare, std::move(done));
    auto start = [this, deadline, prepare = std::move(prepare), done = std::move(done)]() mutable {
      if (!Unary<Response>(deadline, prepare, done)) {
        done(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the call loop has stopped"));
      }
    };
    return whenConnected(std::move(channel), deadline, std::move(start));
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

  // A channel waiting for its turn to connect, and what starts its call.
  struct Connect {
    std::shared_ptr<grpc::Channel> channel;
    std::chrono::system_clock::time_point settleBy;  // the call's deadline
    std::function<void()> start;
  };
  struct ConnectWatch;

  bool whenConnected(std::shared_ptr<grpc::Channel> channel, std::chrono::system_clock::time_point deadline,
                     std::function<void()> start);
  // Connects the next waiting channel, starting the calls of those that
  // need no connect on the way; returns when one is connecting or none waits.
  void connectNext();
  // Watches `c` until its channel leaves IDLE and CONNECTING, holding a
  // share of the channel in `keep` for the caller to release; false (and `c`
  // kept) when it already has, or the loop has stopped.
  bool watch(std::unique_ptr<Connect>& c, std::shared_ptr<grpc::Channel>& keep) REQUIRES(mu_);
  void onStateChange(std::unique_ptr<Connect> c);
  void run();

  grpc::CompletionQueue cq_;
  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  // gRPC hands every finished connect attempt to its executor, which starts
  // a thread whenever more than two closures wait on one of its threads (up
  // to twice the cores) and never ends one: a thousand containers stopped
  // at once, each call opening its channel's first connection, took it to
  // its limit. One connect at a time keeps that queue short.
  std::deque<std::unique_ptr<Connect>> waiting_ GUARDED_BY(mu_);
  bool connecting_ GUARDED_BY(mu_) = false;
  Mutex joinMu_;
  std::thread thread_;
};

}  // namespace common
