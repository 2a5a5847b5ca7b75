// The shell's initialisation scripts, run in every page before its own scripts. The first
// builds window.__NUSK__ (invoke, listen and event delivery over the "ipc" message handler);
// the other five attach the functions of the dialog, drag, opener, process and updater plugins
// to it as properties of those names. Each plugin function calls a shell operation by its
// "plugin:NAME|COMMAND" name through invoke, so the access table decides every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nusk::shell {

// The six scripts, in the order they must run; the texts are constant data of the program.
const std::vector<std::string_view>& init_scripts();

}  // namespace nusk::shell

namespace nusk::shell {

// The script that hands the event `name` with its payload (JSON text) to the page's listeners.
std::string deliver_script(std::string_view name, std::string_view payload_json);

}  // namespace nusk::shell
