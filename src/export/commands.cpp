#include "export/commands.hpp"

#include <exception>
#include <string>

#include "config/paths.hpp"
#include "export/obsidian.hpp"
#include "records/vault.hpp"

namespace nusk {

namespace {

CommandResult export_validate_command(const Args& args) {
  return export_path_check_to_json(is_obsidian_vault(with_home_expanded(args.text(0))));
}

// The folder is read as typed ("~/Obsidian" in the home folder), in the check as in the export.
// Runs on a worker of the shared runtime (an asynchronous row), never on the event loop. An
// export that ends abnormally (it threw) answers "Export task join failed: " and the cause.
CommandResult export_to_obsidian_command(const Args& args) {
  try {
    return answer::written(export_to_obsidian(with_home_expanded(args.text(0))),
                           obsidian_export_result_to_json);
  } catch (const std::exception& error) {
    return std::unexpected(std::string("Export task join failed: ") + error.what());
  }
}

}  // namespace

const CommandTable& export_commands() {
  using K = CommandKind;
  static const CommandTable table = {
      {"cmd_export_validate", K::Inline, {param::text("path")}, export_validate_command},
      {"cmd_export_to_obsidian", K::Async, {param::text("path")}, export_to_obsidian_command},
  };
  return table;
}

}  // namespace nusk
