/*
 * Looks the call's name up and leaves the rest, an unknown name included, to dispatch.
 */
#include "lib/commands.hpp"
#include "shell/call.hpp"

namespace nusk::lib {

bool invoke_handler(shell::Call& call) { return dispatch(find_command(call.command), call); }

}  // namespace nusk::lib
