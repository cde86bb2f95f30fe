#pragma once

// std::mutex and std::shared_mutex as capabilities of the thread-safety
// analysis (common/thread_annotations.h), with their scoped lockers and a
// condition variable that waits with a Mutex. Each is the standard type
// inside with nothing added; the lockers hold the standard lockers
// (lock_guard, unique_lock, shared_lock), so code compiles as it did with
// those.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/thread_annotations.h"

namespace common {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  friend class MutexLock;
  friend class UniqueLock;
  std::mutex mu_;
};

// Readers share it, a writer holds it alone.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  friend class WriterLock;
  friend class UniqueWriterLock;
  friend class ReaderLock;
  std::shared_mutex mu_;
};

// Holds `mu` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

// Holds `mu` from construction; Unlock gives it up before the end of the
// scope and Lock takes it again (std::unique_lock). Released at destruction
// when held.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds `mu` exclusively from construction to destruction.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~WriterLock() RELEASE() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

// Holds `mu` exclusively from construction; Unlock gives it up before the
// end of the scope and Lock takes it again. Released at destruction when held.
class SCOPED_CAPABILITY UniqueWriterLock {
 public:
  explicit UniqueWriterLock(SharedMutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueWriterLock() RELEASE() = default;
  UniqueWriterLock(const UniqueWriterLock&) = delete;
  UniqueWriterLock& operator=(const UniqueWriterLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

// Holds `mu` shared from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : lock_(mu.mu_) {}
  ~ReaderLock() RELEASE() = default;
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// std::condition_variable for a Mutex the caller holds (through a MutexLock).
// The waits give the mutex up while blocked and hold it again when they return.
//
// A predicate is called with the mutex held; a lambda that reads guarded
// members says so, for the analysis checks its body apart from the wait:
//   cv_.Wait(mu_, [this]() REQUIRES(mu_) { return ready_; });
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    Adopted a(mu);
    cv_.wait(a.lock);
  }

  // The analysis cannot tie the predicate's own REQUIRES to `mu` (the waits
  // below are checked only where they are called).
  template <typename Predicate>
  void Wait(Mutex& mu, Predicate pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted a(mu);
    cv_.wait(a.lock, std::move(pred));
  }

  // Without a predicate: false when the time ran out; like the standard
  // waits, they may also return early for no reason.
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    Adopted a(mu);
    return cv_.wait_for(a.lock, timeout) == std::cv_status::no_timeout;
  }

  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    Adopted a(mu);
    return cv_.wait_until(a.lock, deadline) == std::cv_status::no_timeout;
  }

  // Returns pred(), false when the time ran out first.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate pred) REQUIRES(mu)
      NO_THREAD_SAFETY_ANALYSIS {
    Adopted a(mu);
    return cv_.wait_for(a.lock, timeout, std::move(pred));
  }

  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Predicate pred) REQUIRES(mu)
      NO_THREAD_SAFETY_ANALYSIS {
    Adopted a(mu);
    return cv_.wait_until(a.lock, deadline, std::move(pred));
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  // The caller's hold on the mutex, lent to the standard wait: handed back,
  // never unlocked, when the wait returns or its predicate throws.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Adopted() { (void)lock.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace common
