#include "settings/commands.hpp"

#include "config/app_config.hpp"
#include "config/data_dirs.hpp"
#include "config/settings.hpp"
#include "digest/loop.hpp"

namespace nusk {

namespace {

CommandResult get_config_command(const Args&) {
  return answer::written(cmd_get_config(), app_config_to_json);
}

// A save wakes the idle summarizer: conversations that wait for a key are tried again at once
// rather than at its next pass.
CommandResult set_config_command(const Args& args) {
  auto config = app_config_from_value(args.record(0));
  if (!config) return std::unexpected(config.error());
  auto saved = cmd_set_config(std::move(*config));
  if (saved) digest::idle_summarizer_wake().wake();
  return answer::none(saved);
}

CommandResult get_token_command(const Args&) { return answer::text(cmd_get_token()); }

}  // namespace

const CommandTable& settings_commands() {
  using K = CommandKind;
  static const CommandTable table = {
      {"cmd_get_config", K::Sync, {}, get_config_command},
      {"cmd_set_config",
       K::Sync,
       {param::record("config", app_config_from_value)},
       set_config_command},
      {"cmd_get_token", K::Sync, {}, get_token_command},
  };
  return table;
}

}  // namespace nusk
