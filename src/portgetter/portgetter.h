#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "common/error.h"
#include "common/mutex.h"

namespace portgetter {

// Hands out local ports for transcoder containers. A port is handed out only
// when this allocator has not handed it out already and when it and the ports
// after it, up to the step width, can be bound at that moment for TCP and for
// UDP on all local addresses. Safe for concurrent use.
class FreePortGetter {
 public:
  // Candidates are minPort, minPort + step, ... below maxPort (0: no bound
  // beyond the highest port number, 65535). minPort itself is always examined.
  // A step below 1 is taken as 1. Ports outside 1..65535 are never free.
  FreePortGetter(int64_t minPort, int64_t maxPort, int64_t stepToGetPort);

  // Reserves and returns the lowest free candidate, or fails with
  // "no free udp port in range <minPort> to <maxPort>" (the reservations are
  // then unchanged). The bind probes run under the allocator's lock.
  common::Result<int64_t> GetFreePort();

  // Releases a reserved start port, quarantined or not; a port not reserved is ignored.
  void DeletePort(int64_t port);

  // Keeps a reserved start port reserved, counted as quarantined, until
  // DeletePort: its user may still hold it. A port not reserved is ignored.
  void Quarantine(int64_t port);

  // Start ports reserved (quarantined ones included), quarantined, and in the range.
  int64_t InUse() const;
  int64_t Quarantined() const;
  int64_t Capacity() const { return capacity_; }

 private:
  bool isPortsFreeInStepRange(int64_t start) const;

  mutable common::Mutex mutex_;                 // serialises GetFreePort and DeletePort
  std::unordered_set<int64_t> busyPorts_ GUARDED_BY(mutex_);  // start ports only
  std::unordered_set<int64_t> quarantined_ GUARDED_BY(mutex_);  // a subset of busyPorts_
  const int64_t minPort_;
  const int64_t maxPort_;
  const int64_t stepToGetPort_;
  const int64_t capacity_;
};

// A shared allocator; the application holds one for all translators.
std::shared_ptr<FreePortGetter> NewFreePortGetter(int64_t minPort, int64_t maxPort, int64_t stepToGetPort);

}  // namespace portgetter
