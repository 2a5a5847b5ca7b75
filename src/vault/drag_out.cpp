/*
 * Builds the two callbacks that decide what a drag may carry, each looking up the vault folder
 * anew on every call and handing back the cause as text when a step fails.
 */
#include "vault/drag_out.hpp"

#include <string>

#include "config/paths.hpp"
#include "vault/vault_file.hpp"

namespace nusk {

shell::DragPolicy vault_drag_policy() {
  shell::DragPolicy policy;
  policy.file = [](const std::string& path) -> std::expected<std::string, std::string> {
    auto vault = vault_dir();
    if (!vault) return std::unexpected(vault.error());
    auto opened = open_vault_file(path, *vault);
    if (!opened) return std::unexpected(opened.error());
    // Taken from the opened file, not from the argument, so the path handed out is that of the
    // file just accepted.
    return opened->real_path().string();
  };
  policy.icon = [](const std::string& path) -> std::expected<std::string, std::string> {
    auto vault = vault_dir();
    if (!vault) return std::unexpected(vault.error());
    return read_vault_file(path, *vault, MAX_DRAG_ICON_BYTES);
  };
  return policy;
}

}  // namespace nusk
