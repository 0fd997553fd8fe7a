#pragma once
// Clang's thread-safety analysis: which mutex guards which member, which function needs or takes
// which lock. test.sh compiles the libraries that hold locks with clang and -Wthread-safety
// -Werror, so a member touched without its lock fails the run. Other compilers see nothing.

#if defined(__clang__)
#define KELVORO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELVORO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex).
#define CAPABILITY(x) KELVORO_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY KELVORO_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the lock held.
#define GUARDED_BY(x) KELVORO_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) KELVORO_THREAD_ANNOTATION(pt_guarded_by(x))
// Locks taken in this order only.
#define ACQUIRED_BEFORE(...) KELVORO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KELVORO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) KELVORO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KELVORO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes or releases the lock.
#define ACQUIRE(...) KELVORO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KELVORO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KELVORO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KELVORO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KELVORO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it).
#define EXCLUDES(...) KELVORO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function gives the lock object (for an annotation that names it through a getter).
#define RETURN_CAPABILITY(x) KELVORO_THREAD_ANNOTATION(lock_returned(x))
// The analysis cannot follow this function; the comment beside it says why it is right.
#define NO_THREAD_SAFETY_ANALYSIS KELVORO_THREAD_ANNOTATION(no_thread_safety_analysis)
