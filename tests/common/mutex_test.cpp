#include "common/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

// Whether another thread can take `mu` now.
bool TakenElsewhere(common::Mutex& mu) {
  bool taken = false;
  std::thread([&] {
    if (mu.TryLock()) {
      taken = true;
      mu.Unlock();
    }
  }).join();
  return taken;
}

// The wait lends the caller's hold to the standard wait; a predicate that
// throws must leave it with the caller, to be released once by its lock (under
// ThreadSanitizer a second unlock is a report).
TEST(CondVarTest, ThrowingPredicateLeavesTheMutexToTheCallersLock) {
  common::Mutex mu;
  common::CondVar cv;
  EXPECT_THROW(
      {
        common::MutexLock lock(mu);
        cv.Wait(mu, []() -> bool { throw std::runtime_error("predicate"); });
      },
      std::runtime_error);
  EXPECT_TRUE(TakenElsewhere(mu));
}

struct Flag {
  common::Mutex mu;
  common::CondVar cv;
  bool set GUARDED_BY(mu) = false;
};

// Both timed waits return the predicate: false once the time is up, true as
// soon as another thread makes it true.
TEST(CondVarTest, TimedWaitsReturnThePredicate) {
  using Wait = bool (*)(Flag&, std::chrono::milliseconds);
  const struct {
    const char* name;
    Wait wait;
  } cases[] = {
      {"WaitFor",
       [](Flag& f, std::chrono::milliseconds d) {
         common::MutexLock lock(f.mu);
         return f.cv.WaitFor(f.mu, d, [&]() REQUIRES(f.mu) { return f.set; });
       }},
      {"WaitUntil",
       [](Flag& f, std::chrono::milliseconds d) {
         common::MutexLock lock(f.mu);
         return f.cv.WaitUntil(f.mu, std::chrono::steady_clock::now() + d, [&]() REQUIRES(f.mu) { return f.set; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flag unset;
    EXPECT_FALSE(c.wait(unset, std::chrono::milliseconds(10)));

    Flag flag;
    std::thread setter([&] {
      common::MutexLock lock(flag.mu);
      flag.set = true;
      flag.cv.NotifyAll();
    });
    EXPECT_TRUE(c.wait(flag, std::chrono::minutes(1)));
    setter.join();
  }
}

// Without a predicate the timed waits tell a timeout apart; nothing notifies
// here, so both run out.
TEST(CondVarTest, TimedWaitsWithoutPredicateTellTheTimeout) {
  common::Mutex mu;
  common::CondVar cv;
  common::MutexLock lock(mu);
  EXPECT_FALSE(cv.WaitFor(mu, std::chrono::milliseconds(5)));
  EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
}

// Unlock gives the mutex up inside the scope, Lock takes it again, and the
// end of the scope releases it only when held.
TEST(UniqueLockTest, UnlockAndLockWithinTheScope) {
  common::Mutex mu;
  {
    common::UniqueLock lock(mu);
    EXPECT_FALSE(TakenElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(TakenElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(TakenElsewhere(mu));
  }
  EXPECT_TRUE(TakenElsewhere(mu));
  {
    common::UniqueLock lock(mu);
    lock.Unlock();
  }
  EXPECT_TRUE(TakenElsewhere(mu));
}

}  // namespace
