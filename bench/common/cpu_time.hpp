#pragma once
// The calling thread's processor time, which the load of a shared machine leaves alone, as long
// as the work timed runs on the calling thread (the engine evaluates on it, and so does SQLite).
#include <ctime>

namespace drelm::bench {

inline double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The calling thread's processor time of `f`.
template <class F>
double cpu_seconds_of(F&& f) {
  const double start = thread_seconds();
  f();
  return thread_seconds() - start;
}

}  // namespace drelm::bench
