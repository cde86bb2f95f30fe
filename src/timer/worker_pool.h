#pragma once

// A fixed set of threads for short blocking jobs (a control call with a
// deadline), so that timers can start such work without stalling each other.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace timer {

class WorkerPool {
 public:
  // Starts `threads` workers (at least one).
  explicit WorkerPool(size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues `job` to run on a worker, in order of posting; false (job dropped)
  // after Stop.
  bool Post(std::function<void()> job);

  // Stops once: drops queued jobs, waits for running ones, joins the workers.
  // Idempotent. Must not be called from a job.
  void Stop();

  size_t Threads() const { return size_; }

 private:
  void work();

  const size_t size_;
  common::Mutex mu_;
  common::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  common::Mutex joinMu_;
  std::vector<std::thread> threads_;
};

}  // namespace timer
