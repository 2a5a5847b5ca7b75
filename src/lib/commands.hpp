// The 87 IPC commands: their names, kinds and parameters in reading order, and the dispatcher
// that reads the parameters, runs the body and answers the call. A known command whose body is
// not part of this build is refused, after its parameters were read, with
// "Command {} is not available in this build".
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "state/command.hpp"

namespace nusk::shell {
struct Call;
}

namespace nusk::lib {

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::vector<Param> params;
};

// Every command, sorted by name.
const std::vector<CommandSpec>& command_table();

// The command named exactly `name` (byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

// The body of `name` in this build, or null when it is not built yet.
const CommandBody* find_body(std::string_view name);

// The refusal of a known command whose body is not built.
std::string not_built_text(std::string_view name);

// The dispatcher: false, without answering, when the name is not a command; otherwise it
// takes the call over and its answer channel is used exactly once. Synchronous commands run on
// the calling (event-loop) thread, except those of runs_off_the_event_loop.
bool invoke_handler(shell::Call& call);

// Synchronous commands whose work grows with the vault (the whole listing, a search, a
// conversation's file): they keep their kind and answers, but run on the shared runtime like
// the asynchronous ones, so the window's event loop never waits on them. They take only the
// index's locks and read files, as the ingest does beside them.
bool runs_off_the_event_loop(std::string_view name);

}  // namespace nusk::lib
