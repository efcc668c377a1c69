// Lock annotations checked by clang's -Wthread-safety (the fuzz build turns it
// on); under g++ they expand to nothing. Put TAVIX_GUARDED_BY on a field a lock
// protects, TAVIX_REQUIRES on a function that runs with the lock held.
#ifndef TAVIX_BASE_THREAD_ANNOTATIONS_H
#define TAVIX_BASE_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define TAVIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVIX_THREAD_ANNOTATION(x)
#endif

#define TAVIX_CAPABILITY(x) TAVIX_THREAD_ANNOTATION(capability(x))
#define TAVIX_SCOPED_CAPABILITY TAVIX_THREAD_ANNOTATION(scoped_lockable)
#define TAVIX_GUARDED_BY(x) TAVIX_THREAD_ANNOTATION(guarded_by(x))
#define TAVIX_PT_GUARDED_BY(x) TAVIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define TAVIX_REQUIRES(...) TAVIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVIX_EXCLUDES(...) TAVIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TAVIX_ACQUIRE(...) TAVIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVIX_RELEASE(...) TAVIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function returning bool, first argument the value it returns when it
// took the capability (then the capabilities, none for the object itself).
#define TAVIX_TRY_ACQUIRE(...) TAVIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TAVIX_NO_THREAD_SAFETY_ANALYSIS TAVIX_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
