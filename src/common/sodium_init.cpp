/*
 * A function-local static runs sodium_init once, even when threads race here.
 */
#include "common/sodium_init.hpp"

#include <sodium.h>

#include <cstdlib>

namespace nusk {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace nusk
