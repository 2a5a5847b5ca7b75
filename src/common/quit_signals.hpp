// SIGINT and SIGTERM from the program's first line on. Until the window shell's loop takes them
// over, such a signal is only recorded (it would otherwise kill the program half started, with
// its files and lock as they happen to be); the loop that takes over ends at once when one came,
// as it does for the signals it receives itself.
#pragma once

namespace nusk {

// Installs the recording handler for SIGINT and SIGTERM. Call it first thing in main.
void hold_quit_signals();

// The first signal recorded since hold_quit_signals (0 for none). Safe to call from anywhere;
// a handler installed after hold_quit_signals replaces the recording one, so a caller that
// installs its own handler and then finds a signal here has missed none.
int held_quit_signal();

}  // namespace nusk
