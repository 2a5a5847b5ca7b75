#pragma once
// One switch for every benchmark: with NUSK_BENCH_CHECK set (to anything but "" or "0"), each
// benchmark takes its smallest sizes, so that CI's benchmark check proves every benchmark runs
// to its end without measuring how fast. `make bench` leaves it unset and keeps the full sizes.
#include <cstdlib>
#include <cstring>

namespace nusk_bench {

inline bool check_size() {
  static const bool on = [] {
    const char* v = std::getenv("NUSK_BENCH_CHECK");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
  }();
  return on;
}

// `full` in a measuring run, `check` under the benchmark check.
template <class T>
inline T sized(T full, T check) {
  return check_size() ? check : full;
}

}  // namespace nusk_bench
