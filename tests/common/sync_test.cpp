/*
 * Checks how errors are compared and how threads wait for one another through a stop signal, a
 * wait group and a hand-over. The threads report through atomic counters, which are read after a
 * join or after the wait under test. Waits expected to time out last a few milliseconds at most,
 * while those expected to succeed may take up to 30 seconds, so a slow machine does not fail them.
 */
#include "common/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/error.h"

namespace {

TEST(ErrorTest, IdentityNotText) {
  const common::Error shared("not found");
  common::Error copy = shared;
  common::Error same_text("not found");
  // A copy keeps the identity of its source, while a second error built from the same text is a
  // different one.
  EXPECT_EQ(copy, shared);
  EXPECT_FALSE(same_text == shared);
  auto wrapped = common::Error::Wrap(shared, "lookup: not found");
  // The relation runs one way, from the wrapper to what it wraps. The wrapper's message is exactly
  // the text given, with nothing of the inner error appended.
  EXPECT_TRUE(wrapped.Is(shared));
  EXPECT_FALSE(shared.Is(wrapped));
  EXPECT_EQ(fmt::format("{}", wrapped), "lookup: not found");
}

TEST(StopSignalTest, RaisedOnceByConcurrentRaisersAndWakesAllWaiters) {
  common::StopSignal s;
  std::atomic<int> raisers{0}, woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { s.Wait(); ++woken; });
  // Eight threads race to raise the signal and exactly one may be told it was first. A waiter that
  // starts after the raise returns too, because the signal stays raised, so thread start order
  // does not matter.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { raisers += s.Raise() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(raisers.load(), 1);
  EXPECT_EQ(woken.load(), 8);
  EXPECT_TRUE(s.WaitFor(std::chrono::seconds(0)));  // later waiters return at once
}

TEST(StopSignalTest, WaitForTimesOut) {
  common::StopSignal s;
  EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(s.Raised());
}

TEST(StopSignalTest, WaitAnyForReportsTheRaisedSignal) {
  common::StopSignal a, b;
  // The result is an index into the list, or -1 on timeout.
  EXPECT_EQ(common::StopSignal::WaitAnyFor({&a, &b}, std::chrono::milliseconds(1)), -1);
  std::thread raiser([&] { b.Raise(); });
  EXPECT_EQ(common::StopSignal::WaitAnyFor({&a, &b}, std::chrono::seconds(30)), 1);
  raiser.join();
  a.Raise();
  // With both signals raised the earlier one in the list is reported, hence 0 and not 1.
  EXPECT_EQ(common::StopSignal::WaitAnyFor({&a, &b}, std::chrono::seconds(0)), 0);
}

TEST(WaitGroupTest, WaitsForEveryTask) {
  common::WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(0)));  // nothing started
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Added before the thread starts; otherwise Wait could see a count of zero and return before
    // the tasks had registered.
    wg.Add();
    threads.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  for (auto& t : threads) t.join();
}

// Give blocks until a taker arrives and returns true if its item was taken, false once closed.
TEST(HandOverTest, GiveWaitsForTakerAndCloseReleasesGivers) {
  common::HandOver h;
  EXPECT_EQ(h.TakeFor(std::chrono::milliseconds(1)), common::HandOver::Took::kTimeout);
  std::atomic<int> given{0};
  std::thread giver([&] { given += h.Give() ? 1 : 0; });
  EXPECT_EQ(h.TakeFor(std::chrono::seconds(30)), common::HandOver::Took::kItem);
  giver.join();
  EXPECT_EQ(given.load(), 1);

  std::atomic<int> refused{0};
  std::thread pending([&] { refused += h.Give() ? 0 : 1; });
  // Gives the second giver time to block, so that Close has someone to release. If it has not got
  // that far, it is still refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.Close();
  pending.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_FALSE(h.Give());
  EXPECT_EQ(h.TakeFor(std::chrono::seconds(1)), common::HandOver::Took::kClosed);
}

}  // namespace
