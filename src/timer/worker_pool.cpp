/*
 * Workers share one queue guarded by mu_: Post appends a job and wakes a worker, which takes it
 * from the front and runs it unlocked, until Stop empties the queue and joins the threads.
 */
#include "timer/worker_pool.h"

#include <pthread.h>

#include <algorithm>

namespace timer {

WorkerPool::WorkerPool(size_t threads) : size_(std::max<size_t>(threads, 1)) {
  threads_.reserve(size_);
  for (size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> job) {
  {
    common::MutexLock lock(mu_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      // A moved-from std::function is unspecified, so only this reset makes the test below mean
      // "not queued".
      job = nullptr;
    }
  }
  if (job) return false;  // dropped outside the lock: its captures may own anything
  cv_.NotifyOne();
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  cv_.NotifyAll();
  // Done before the join, which may wait long for a running job.
  dropped.clear();
  common::MutexLock join(joinMu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::work() {
  (void)::pthread_setname_np(::pthread_self(), "workers");
  common::UniqueLock lock(mu_);
  for (;;) {
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.Unlock();
    try {
      job();
    } catch (...) {
      // A job must not take a worker down with it.
    }
    // Captures are destroyed while mu_ is free, since their destructors may call Post.
    job = nullptr;
    lock.Lock();
  }
}

}  // namespace timer
