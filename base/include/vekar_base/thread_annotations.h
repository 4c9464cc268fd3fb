// Clang's thread-safety annotations: which lock guards which data, and which
// routines take, release or need a lock. Checked by -Wthread-safety in the
// clang build (the library and the emulator); empty for other compilers.
#pragma once

#if defined(__clang__)
#define VEKAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEKAR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEKAR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEKAR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEKAR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VEKAR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VEKAR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VEKAR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VEKAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VEKAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VEKAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VEKAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VEKAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VEKAR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VEKAR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VEKAR_THREAD_ANNOTATION(no_thread_safety_analysis)
