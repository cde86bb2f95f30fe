#pragma once

// Clang's thread-safety attributes, checked by -Wthread-safety (the
// thread-safety preset); other compilers see nothing. The capabilities are the
// mutexes of common/mutex.h.
//
// gRPC's headers bring Abseil's older macros of the same meaning under three
// of these names (GUARDED_BY, PT_GUARDED_BY, NO_THREAD_SAFETY_ANALYSIS):
// whichever definition comes first is kept; both expand to the same attribute.

#if defined(__clang__)
#define SIPTRANSLATOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SIPTRANSLATOR_THREAD_ANNOTATION(x)
#endif

// A type whose objects are capabilities (a mutex).
#define CAPABILITY(x) SIPTRANSLATOR_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a capability for their lifetime (a scoped locker).
#define SCOPED_CAPABILITY SIPTRANSLATOR_THREAD_ANNOTATION(scoped_lockable)

// A member read only with the capability held (shared or exclusive) and written
// only with it held exclusively.
#ifndef GUARDED_BY
#define GUARDED_BY(x) SIPTRANSLATOR_THREAD_ANNOTATION(guarded_by(x))
#endif
// The same for what a pointer member points to.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) SIPTRANSLATOR_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// Callers must hold the capabilities (exclusively / at least shared).
#define REQUIRES(...) SIPTRANSLATOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) SIPTRANSLATOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// Callers must not hold them (the function takes them itself).
#define EXCLUDES(...) SIPTRANSLATOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes / gives back the capabilities (without arguments: `this`).
#define ACQUIRE(...) SIPTRANSLATOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) SIPTRANSLATOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) SIPTRANSLATOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) SIPTRANSLATOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Takes the capability when it returns the given value.
#define TRY_ACQUIRE(...) SIPTRANSLATOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) SIPTRANSLATOR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// Tells the analysis that the capability is held here (checked at run time, or not at all).
#define ASSERT_CAPABILITY(x) SIPTRANSLATOR_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to this capability.
#define RETURN_CAPABILITY(x) SIPTRANSLATOR_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say next to it why.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS SIPTRANSLATOR_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
