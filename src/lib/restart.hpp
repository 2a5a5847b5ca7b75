// The process plugin: "restart" ends the event loop and the program then starts afresh, in the
// same process, with the same arguments and environment, from the program's file (which an
// installed update may have replaced).
#pragma once

#include <string>
#include <vector>

namespace nusk::shell {
struct Call;
struct Admitted;
}  // namespace nusk::shell

namespace nusk::lib {

// `restart`: answers the call, records the request and ends the event loop with status 0.
void process_plugin(shell::Call& call, const shell::Admitted& admitted);

// True once a restart was asked for.
bool restart_requested();

// Replaces the program with a new run of itself with `arguments` (the first is the program's
// name as started). Every descriptor but the standard three is closed on the way, so that the
// new run can take the instance lock and the ingest port again. Returns only on failure, with
// its text.
std::string restart_program(const std::vector<std::string>& arguments);

}  // namespace nusk::lib
