// Uses of common/mutex.h that clang's thread-safety analysis must refuse, one
// per CASE, each with the diagnostic it must give after "refused:"; CASE 0
// holds the patterns it must accept. Compiled by the thread-safety check
// (cmake/thread_safety_cases.cmake), never linked.

#include "common/mutex.h"

namespace {

struct Guarded {
  common::Mutex mu;
  common::CondVar cv;
  int value GUARDED_BY(mu) = 0;
  int* pointee PT_GUARDED_BY(mu) = nullptr;
  common::SharedMutex smu;
  int shared GUARDED_BY(smu) = 0;

  void IncLocked() REQUIRES(mu) { ++value; }
  int ReadShared() const REQUIRES_SHARED(smu) { return shared; }
  void TakesMu() EXCLUDES(mu) { common::MutexLock l(mu); ++value; }
};

}  // namespace

#if CASE == 0
int Accepted(Guarded& g) {
  {
    common::MutexLock l(g.mu);
    g.value = 1;
    g.IncLocked();
    *g.pointee = 2;
    g.cv.Wait(g.mu, [&]() REQUIRES(g.mu) { return g.value > 0; });
    (void)g.cv.WaitFor(g.mu, std::chrono::milliseconds(1), [&]() REQUIRES(g.mu) { return g.value > 0; });
    g.cv.NotifyAll();
  }
  g.TakesMu();
  if (g.mu.TryLock()) {
    g.value = 3;
    g.mu.Unlock();
  }
  {
    common::WriterLock l(g.smu);
    g.shared = 4;
  }
  {
    common::UniqueLock l(g.mu);
    g.value = 5;
    l.Unlock();
    g.TakesMu();
    l.Lock();
    g.cv.Wait(g.mu);
    (void)g.cv.WaitFor(g.mu, std::chrono::milliseconds(1));
    (void)g.cv.WaitUntil(g.mu, std::chrono::steady_clock::now());
    g.value = 6;
  }
  {
    common::UniqueWriterLock l(g.smu);
    g.shared = 7;
    l.Unlock();
  }
  common::ReaderLock l(g.smu);
  return g.ReadShared() + g.shared;
}
#elif CASE == 1  // refused: writing variable 'value' requires holding mutex 'g.mu' exclusively
void WritesUnlocked(Guarded& g) { g.value = 1; }
#elif CASE == 2  // refused: reading variable 'value' requires holding mutex 'g.mu'
int ReadsUnlocked(Guarded& g) { return g.value; }
#elif CASE == 3  // refused: writing variable 'shared' requires holding mutex 'g.smu' exclusively
void WritesUnderReaderLock(Guarded& g) {
  common::ReaderLock l(g.smu);
  g.shared = 1;
}
#elif CASE == 4  // refused: calling function 'IncLocked' requires holding mutex 'g.mu' exclusively
void CallsUnlocked(Guarded& g) { g.IncLocked(); }
#elif CASE == 5  // refused: reading the value pointed to by 'pointee' requires holding mutex 'g.mu'
int DereferencesUnlocked(Guarded& g) { return *g.pointee; }
#elif CASE == 6  // refused: calling function 'Wait
void WaitsUnlocked(Guarded& g) {
  g.cv.Wait(g.mu, [&]() REQUIRES(g.mu) { return g.value > 0; });
}
#elif CASE == 7  // refused: reading variable 'value' requires holding mutex 'g.mu'
void PredicateSaysNothing(Guarded& g) {
  common::MutexLock l(g.mu);
  g.cv.Wait(g.mu, [&] { return g.value > 0; });
}
#elif CASE == 8  // refused: mutex 'g.mu' is still held at the end of function
void KeepsHolding(Guarded& g) { g.mu.Lock(); }
#elif CASE == 9  // refused: acquiring mutex 'g.mu' that is already held
void LocksTwice(Guarded& g) {
  common::MutexLock a(g.mu);
  common::MutexLock b(g.mu);
}
#elif CASE == 10  // refused: cannot call function 'TakesMu' while mutex 'g.mu' is held
void CallsWhileHolding(Guarded& g) {
  common::MutexLock l(g.mu);
  g.TakesMu();
}
#elif CASE == 11  // refused: writing variable 'value' requires holding mutex 'g.mu' exclusively
void WritesAfterScope(Guarded& g) {
  { common::MutexLock l(g.mu); }
  g.value = 1;
}
#elif CASE == 12  // refused: writing variable 'value' requires holding mutex 'g.mu' exclusively
void WritesAfterUnlock(Guarded& g) {
  common::UniqueLock l(g.mu);
  l.Unlock();
  g.value = 1;
}
#elif CASE == 13  // refused: writing variable 'shared' requires holding mutex 'g.smu' exclusively
void WritesAfterWriterUnlock(Guarded& g) {
  common::UniqueWriterLock l(g.smu);
  l.Unlock();
  g.shared = 1;
}
#endif
