// The windowed start of the program and the entry point's command-line rule.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace nusk::lib {

// What tests may change about a run; the program uses the defaults.
struct RunOptions {
  // The backend; by default GTK, or headless (said once on standard error) without a display.
  std::function<std::shared_ptr<shell::RunnableBackend>()> make_backend;
  // Consulted before the dispatcher; returns true when it took the call.
  shell::InvokeHandler extra_commands;
  shell::PageLoadHook on_page_load;
  // Test mode: the window accepts WebDriver sessions (WebKit automation).
  bool automation = false;
};

// The start-up sequence, then the event loop; returns the exit status of the loop. A fault of
// the shell or of thread creation stops the program (status 101).
int run(const RunOptions& options = {});

// True when some argument, the program's own path included, is exactly "--dump-kg".
bool wants_graph_dump(const std::vector<std::string>& arguments);

// Prints the knowledge graph's statistics and graph; ends the program with status 101 on
// failure.
void dump_kg();

// True when some argument is exactly "--test-mode": the program then accepts automation
// sessions, as its end-to-end tests need; no other run does.
bool wants_test_mode(const std::vector<std::string>& arguments);

// The program: the graph dump for "--dump-kg" (status 0), otherwise run().
int main_entry(const std::vector<std::string>& arguments);

}  // namespace nusk::lib
