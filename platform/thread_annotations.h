// Lock annotations that clang checks (-Wthread-safety) and other compilers
// ignore. Attributes can only be attached through macros, hence these.
#pragma once

#if defined(__clang__)
// Under clang each annotation becomes an attribute that -Wthread-safety checks.
#define QUARVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Elsewhere it expands to nothing, so annotated declarations still compile unchanged.
#define QUARVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUARVO_THREAD_ANNOTATION(capability(x))
#define GUARDED_BY(x) QUARVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUARVO_THREAD_ANNOTATION(pt_guarded_by(x))
// Variadic, so one function can name several locks that must all be held on entry.
#define REQUIRES(...) QUARVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUARVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUARVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUARVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUARVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUARVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Marks a class whose objects take a lock on construction and release it on destruction.
#define SCOPED_CAPABILITY QUARVO_THREAD_ANNOTATION(scoped_lockable)
// Turns off the checking for one function only.
#define NO_THREAD_SAFETY_ANALYSIS QUARVO_THREAD_ANNOTATION(no_thread_safety_analysis)
