// The dispatcher over every area's commands. Each area keeps its rows in its own commands.cpp
// (state/command.hpp is the contract of a row); this merges them into one table by name and
// answers the front end's calls from it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "state/command.hpp"

namespace nusk::shell {
struct Call;
}

namespace nusk::lib {

// The rows of every area, sorted by name.
const CommandTable& command_table();

// The command named exactly `name` (byte for byte), or null.
const Command* find_command(std::string_view name);

// The 87 command names the front end calls, each of which the table must hold exactly once.
const std::vector<std::string_view>& command_names();

// Nothing when `table` holds each of the 87 names exactly once and no name twice; otherwise
// one line per fault ("missing command cmd_x", "command cmd_x twice").
std::expected<void, std::string> check_command_table(const CommandTable& table);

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
