/*
 * Answers one shell call with a table command. dispatch picks where it runs: asynchronous kinds
 * and a few commands known by name go to a spawned task, the rest run on the caller's thread.
 * Either way run_command reads the arguments, calls the body and hands its result or error text to
 * the call's responder. The answer helpers turn a finished operation into the JSON text such a
 * body returns.
 */
#include <exception>

#include "json/writer.hpp"
#include "shell/call.hpp"
#include "shell/runtime.hpp"
#include "state/command.hpp"

namespace nusk {

std::string not_built_text(std::string_view name) {
  return "Command " + std::string(name) + " is not available in this build";
}

void run_command(const Command& command, shell::Call& call) {
  // Arguments are read before the body is looked for, so a bad call to a command without a body
  // gets the argument error.
  auto args = read_args(command.name, command.params, call);
  if (!args) return call.responder.reject(args.error());
  if (!command.body) return call.responder.reject(not_built_text(command.name));
  CommandResult result;
  try {
    result = command.body(*args);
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

bool runs_off_the_event_loop(std::string_view name) {
  return name == "cmd_list_conversations" || name == "cmd_search" ||
         name == "cmd_get_conversation" || name == "cmd_read_conversation_part" ||
         name == "cmd_vault_stats" || name == "cmd_kg_get_projects" || name == "cmd_vault_tree";
}

bool dispatch(const Command* command, shell::Call& call) {
  // False leaves the call unanswered and unmoved, so the caller can still answer it.
  if (!command) return false;
  if (command->kind == CommandKind::Async || command->kind == CommandKind::AsyncByWrapper ||
      runs_off_the_event_loop(command->name)) {
    // The task owns the call, because the caller's reference may be gone when it runs. The command
    // is kept as a bare pointer, so its table row must outlive the task.
    shell::spawn_task(
        [command, moved = std::move(call)]() mutable { run_command(*command, moved); });
    return true;
  }
  run_command(*command, call);
  return true;
}

namespace answer {

CommandResult none(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return std::string(NONE);
}

CommandResult text(const std::expected<std::string, std::string>& value) {
  if (!value) return std::unexpected(value.error());
  return json::quote(*value);
}

}  // namespace answer

}  // namespace nusk
