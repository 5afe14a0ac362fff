#ifndef ROBOT_SYNC_COMMON_THREAD_ANNOTATIONS_H_
#define ROBOT_SYNC_COMMON_THREAD_ANNOTATIONS_H_

// Which mutex guards what, and which functions need it held or not, said
// so that Clang's thread-safety analysis (-Wthread-safety) checks it: a
// guarded member read or written without its mutex, or a function called
// without the lock it REQUIRES, is a compile error in the stage that builds
// with Clang. Other compilers read nothing here. gRPC's headers bring
// Abseil's own macros of the same names and meaning; whichever comes first
// is kept.

#if defined(__clang__)
#define ROBOT_SYNC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ROBOT_SYNC_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Mutex).
#ifndef CAPABILITY
#define CAPABILITY(name) ROBOT_SYNC_THREAD_ANNOTATION(capability(name))
#endif
// A type that holds a lock for its scope (MutexLock).
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY ROBOT_SYNC_THREAD_ANNOTATION(scoped_lockable)
#endif
// A member read and written only with "mu" held.
#ifndef GUARDED_BY
#define GUARDED_BY(mu) ROBOT_SYNC_THREAD_ANNOTATION(guarded_by(mu))
#endif
// A pointer member whose target is read and written only with "mu" held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(mu) ROBOT_SYNC_THREAD_ANNOTATION(pt_guarded_by(mu))
#endif
// A function called only with "mu" held.
#ifndef REQUIRES
#define REQUIRES(...) ROBOT_SYNC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
// A function called only without "mu" held (it takes it, or must not wait
// while another holds it).
#ifndef EXCLUDES
#define EXCLUDES(...) ROBOT_SYNC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) ROBOT_SYNC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) ROBOT_SYNC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
// From here on the caller holds "mu" (inside a condition's predicate,
// which runs with the lock held by the wait that calls it).
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(mu) ROBOT_SYNC_THREAD_ANNOTATION(assert_capability(mu))
#endif

#endif  // ROBOT_SYNC_COMMON_THREAD_ANNOTATIONS_H_
