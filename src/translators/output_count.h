#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/mutex.h"

namespace translators {

// The one count of this instance's outputs: those registered (read from the
// registry's table) and those admitted and still being built. Admission, the
// capacity gauges and the drain read it. Safe for concurrent use.
class OutputCount : public std::enable_shared_from_this<OutputCount> {
  struct Private {};

 public:
  // `registered` reads the registry's table; it must not call back into this count.
  OutputCount(Private, std::function<size_t()> registered) : registered_(std::move(registered)) {}
  static std::shared_ptr<OutputCount> New(std::function<size_t()> registered) {
    return std::make_shared<OutputCount>(Private{}, std::move(registered));
  }
  OutputCount(const OutputCount&) = delete;
  OutputCount& operator=(const OutputCount&) = delete;

  // An admitted output on its way into the table; given back when destroyed
  // (by then the output is registered or has failed).
  class Place {
   public:
    Place(Place&& o) noexcept : owner_(std::move(o.owner_)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place() {
      if (owner_) owner_->release();
    }

   private:
    friend class OutputCount;
    explicit Place(std::shared_ptr<OutputCount> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<OutputCount> owner_;
  };

  struct Reserved {
    std::optional<Place> place;  // empty when the limit was reached
    int64_t running = 0;         // Running() as the reservation saw it, without the new place
  };
  // Takes a place unless `limit` > 0 and Running() has reached it; the check
  // and the taking are one step.
  Reserved Reserve(int64_t limit) {
    common::MutexLock lock(mu_);
    const int64_t running = static_cast<int64_t>(registered_()) + inFlight_;
    if (limit > 0 && running >= limit) return {std::nullopt, running};
    ++inFlight_;
    return {Place(shared_from_this()), running};
  }

  // Registered outputs plus places taken.
  int64_t Running() const {
    common::MutexLock lock(mu_);
    return static_cast<int64_t>(registered_()) + inFlight_;
  }
  int64_t InFlight() const {
    common::MutexLock lock(mu_);
    return inFlight_;
  }

 private:
  void release() {
    common::MutexLock lock(mu_);
    --inFlight_;
  }

  const std::function<size_t()> registered_;
  mutable common::Mutex mu_;
  int64_t inFlight_ GUARDED_BY(mu_) = 0;
};

}  // namespace translators
