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
// the calling (event-loop) thread, except those of runs_off_the_event_loop (state/command.hpp).
bool invoke_handler(shell::Call& call);

}  // namespace nusk::lib
