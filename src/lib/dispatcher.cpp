#include <exception>

#include "lib/commands.hpp"
#include "shell/call.hpp"
#include "shell/runtime.hpp"

namespace nusk::lib {

namespace {

// Reads the parameters, runs the body and answers the call, exactly once.
void run_command(const CommandSpec& spec, shell::Call& call) {
  auto args = read_args(spec.name, spec.params, call);
  if (!args) return call.responder.reject(args.error());
  const CommandBody* body = find_body(spec.name);
  if (!body) return call.responder.reject(not_built_text(spec.name));
  CommandResult result;
  try {
    result = (*body)(*args);
  } catch (const std::exception& error) {
    // A body that throws has failed; its locked states are poisoned by then.
    result = std::unexpected(std::string(error.what()));
  }
  if (result) {
    call.responder.resolve(std::move(*result));
  } else {
    call.responder.reject(result.error());
  }
}

}  // namespace

bool runs_off_the_event_loop(std::string_view name) {
  return name == "cmd_list_conversations" || name == "cmd_search" || name == "cmd_get_conversation";
}

bool invoke_handler(shell::Call& call) {
  const CommandSpec* spec = find_command(call.command);
  if (!spec) return false;
  if (spec->kind == CommandKind::Async || spec->kind == CommandKind::AsyncByWrapper ||
      runs_off_the_event_loop(spec->name)) {
    shell::spawn_task([spec, moved = std::move(call)]() mutable { run_command(*spec, moved); });
    return true;
  }
  run_command(*spec, call);
  return true;
}

}  // namespace nusk::lib
