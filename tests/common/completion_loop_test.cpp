/*
 * Runs real gRPC calls over loopback channels through a completion loop and checks how they end
 * when the peer is absent, when it is live, and when the loop is stopped. Shutdown gives the loop
 * a function that prepares the call and a callback that records the outcome in the test's Calls
 * object. The tests wait on the count of ended calls or call Stop before they read the results.
 * The callbacks refer to Calls by reference, so it has to outlive every call still pending.
 */
#include "common/completion_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "transcoder_fakes.h"

namespace {

using namespace std::chrono_literals;
using transcodertest::FakeTranscoder;
using transcodertest::FreeTcpPort;
using transcodertest::WaitUntil;

// EXPECT_TRUE does not leave the function, so a failed start is recorded and a null pointer comes
// back. Callers must assert on the pointer before using it.
std::shared_ptr<common::CompletionLoop> StartLoop() {
  auto loop = common::CompletionLoop::Start();
  EXPECT_TRUE(loop.has_value());
  return loop ? *loop : nullptr;
}

// Creating a channel does not connect it; that starts once a call or a state query asks for it.
// The "ipv4:" scheme gives the address literally, so no name lookup is involved.
std::shared_ptr<grpc::Channel> ChannelTo(int port) {
  return grpc::CreateChannel(fmt::format("ipv4:127.0.0.1:{}", port), grpc::InsecureChannelCredentials());
}

// What became of each call: how often its `done` ran, and with which code.
struct Calls {
  // Atomics can be neither copied nor moved, so both vectors get their final size here and cannot
  // grow. Codes start at 0, which is also the value of OK: a code means something only once its
  // call has run.
  explicit Calls(size_t n) : runs(n), codes(n) {}
  std::vector<std::atomic<int>> runs;
  std::vector<std::atomic<int>> codes;
  std::atomic<int> ended{0};
};

// A transcoder Shutdown call on `channel` through the loop's connect queue.
bool Shutdown(common::CompletionLoop& loop, const std::shared_ptr<grpc::Channel>& channel, Calls& calls, size_t i) {
  // Held by a shared pointer and captured by value, because the loop may prepare the call after
  // this function has returned and the stub must still exist then.
  std::shared_ptr<transcoder::Transcoder::StubInterface> stub = transcoder::Transcoder::NewStub(channel);
  return loop.UnaryWhenConnected<google::protobuf::Empty>(
      channel, 1s,
      [stub](grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
        return stub->PrepareAsyncShutdown(ctx, google::protobuf::Empty(), cq);
      },
      [&calls, i](const grpc::Status& st) {
        // The total is raised last, so a thread that has seen `ended` reach its target also sees
        // the codes and run counts of those calls.
        calls.codes[i] = st.error_code();
        ++calls.runs[i];
        ++calls.ended;
      });
}

// A call on a channel that cannot connect fails: UNAVAILABLE once its turn
// came, DEADLINE_EXCEEDED when its deadline passed while it waited.
bool Failed(int code) {
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

TEST(CompletionLoopConnect, CallsToPortsNobodyListensOnEachEndOnceAndFail) {
  auto loop = StartLoop();
  ASSERT_TRUE(loop);
  constexpr size_t kCalls = 30;
  Calls calls(kCalls);
  for (size_t i = 0; i < kCalls; ++i) ASSERT_TRUE(Shutdown(*loop, ChannelTo(FreeTcpPort()), calls, i));
  // Waits for the total first, so that the calls end by themselves and not because of Stop. The 30
  // seconds are an upper bound, not the expected time.
  EXPECT_TRUE(WaitUntil([&] { return calls.ended.load() == static_cast<int>(kCalls); }, 30s));
  loop->Stop();
  for (size_t i = 0; i < kCalls; ++i) {
    EXPECT_EQ(calls.runs[i].load(), 1) << "call " << i;
    EXPECT_TRUE(Failed(calls.codes[i].load())) << "call " << i << ": " << calls.codes[i].load();
  }
}

TEST(CompletionLoopConnect, ALiveServerBehindChannelsThatFailIsReachedAndAConnectedChannelCallsAtOnce) {
  FakeTranscoder server;
  auto loop = StartLoop();
  ASSERT_TRUE(loop);
  constexpr size_t kDead = 3;
  // Slots 0 to 2 are the dead channels, slot 3 the first call to the live server and slot 4 the
  // second.
  Calls calls(kDead + 2);
  for (size_t i = 0; i < kDead; ++i) ASSERT_TRUE(Shutdown(*loop, ChannelTo(FreeTcpPort()), calls, i));
  auto live = ChannelTo(server.Port());
  // Passing false reads the state without starting a connection, so the check does not affect the
  // call that follows.
  ASSERT_NE(live->GetState(false), GRPC_CHANNEL_READY);
  ASSERT_TRUE(Shutdown(*loop, live, calls, kDead));
  ASSERT_TRUE(WaitUntil([&] { return calls.ended.load() == static_cast<int>(kDead + 1); }, 30s));
  EXPECT_EQ(calls.codes[kDead].load(), grpc::StatusCode::OK);
  EXPECT_EQ(server.shutdowns.load(), 1);
  // Now connected: the call does not wait for a turn.
  ASSERT_EQ(live->GetState(false), GRPC_CHANNEL_READY);
  ASSERT_TRUE(Shutdown(*loop, live, calls, kDead + 1));
  EXPECT_TRUE(WaitUntil([&] { return calls.ended.load() == static_cast<int>(kDead + 2); }, 30s));
  loop->Stop();
  EXPECT_EQ(calls.codes[kDead + 1].load(), grpc::StatusCode::OK);
  EXPECT_EQ(server.shutdowns.load(), 2);
  for (size_t i = 0; i < kDead; ++i) EXPECT_TRUE(Failed(calls.codes[i].load())) << "call " << i;
}

// Stop is called right after the calls are queued, with no wait in between. The extra slot, index
// 40, belongs to a call made after Stop: it must be refused by the return value alone, with its
// callback not run.
TEST(CompletionLoopConnect, StopEndsEveryAcceptedCallOnceAndRefusesLaterOnes) {
  auto loop = StartLoop();
  ASSERT_TRUE(loop);
  constexpr size_t kCalls = 40;
  Calls calls(kCalls + 1);
  for (size_t i = 0; i < kCalls; ++i) ASSERT_TRUE(Shutdown(*loop, ChannelTo(FreeTcpPort()), calls, i));
  // Most are still waiting for their turn to connect.
  loop->Stop();
  EXPECT_EQ(calls.ended.load(), static_cast<int>(kCalls)) << "every accepted call has ended when Stop returns";
  for (size_t i = 0; i < kCalls; ++i) EXPECT_EQ(calls.runs[i].load(), 1) << "call " << i;
  EXPECT_FALSE(Shutdown(*loop, ChannelTo(FreeTcpPort()), calls, kCalls));
  EXPECT_EQ(calls.runs[kCalls].load(), 0);
}

}  // namespace
