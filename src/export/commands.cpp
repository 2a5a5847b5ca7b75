#include "export/commands.hpp"

#include <filesystem>

#include "records/vault.hpp"

namespace nusk {

namespace {

namespace fs = std::filesystem;

CommandResult export_validate_command(const Args& args) {
  std::error_code error;
  const fs::path path(args.text(0));
  const bool exists = fs::exists(path, error);
  const bool is_vault = exists && fs::is_directory(path / ".obsidian", error);
  return export_path_check_to_json(ExportPathCheck{exists, is_vault});
}

}  // namespace

const CommandTable& export_commands() {
  using K = CommandKind;
  static const CommandTable table = {
      {"cmd_export_validate", K::Inline, {param::text("path")}, export_validate_command},
      {"cmd_export_to_obsidian", K::Async, {param::text("path")}, NOT_BUILT},
  };
  return table;
}

}  // namespace nusk
