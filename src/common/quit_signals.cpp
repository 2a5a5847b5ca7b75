#include "common/quit_signals.hpp"

#include <signal.h>

#include <atomic>

namespace nusk {

namespace {

// Lock-free, so the handler may store into it.
std::atomic<int> g_held{0};
static_assert(std::atomic<int>::is_always_lock_free);

void record(int signal_number) {
  int none = 0;
  g_held.compare_exchange_strong(none, signal_number);
}

}  // namespace

void hold_quit_signals() {
  struct sigaction action {};
  action.sa_handler = record;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // start-up's system calls go on undisturbed
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int held_quit_signal() { return g_held.load(); }

}  // namespace nusk
