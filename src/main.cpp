// The program's entry: the graph dump for "--dump-kg", otherwise the windowed application.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/quit_signals.hpp"
#include "lib/startup.hpp"

int main(int argc, char** argv) {
  // First of all: a SIGINT or SIGTERM during start-up ends the program as it does later.
  nusk::hold_quit_signals();
  std::vector<std::string> arguments(argv, argv + argc);
  const int status = nusk::lib::main_entry(arguments);
  // Background threads are neither stopped nor joined: end without running static destructors
  // under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
