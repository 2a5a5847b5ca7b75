// Lock annotations: checked by clang's -Wthread-safety, nothing under g++. Mark each member a
// mutex guards, and the functions that expect a lock to be held or not held.
#pragma once

#if defined(__clang__)
#define NUSK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define NUSK_THREAD_ATTRIBUTE(x)
#endif

#define GUARDED_BY(x) NUSK_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) NUSK_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) NUSK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) NUSK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) NUSK_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NUSK_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
