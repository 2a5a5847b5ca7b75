// Internal: libsodium must be initialised once before its random source is used.
#pragma once

namespace nusk {

// Initialises libsodium once per process; thread-safe. Aborts only if the library cannot
// initialise at all (no random source), which no input can cause.
void ensure_sodium();

}  // namespace nusk
