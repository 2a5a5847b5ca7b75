// Loading and saving the settings, and the two settings commands.
//
// Settings are never cached: each load reads config.toml afresh and merges the defaults; each
// save rewrites the whole file. The three API keys live in the secret store (secret_store.hpp)
// and never in the file. One process-wide settings lock serialises loads and saves, and a
// save writes a temporary file that is renamed into place, so a reader never sees half a file.
// A caller that changes a few settings uses update_config, which holds the lock from the load
// to the save, so two such changes made at once both land.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"

namespace nusk {

// The settings: config.toml read and merged with the defaults (the default record when the
// file does not exist; missing default roles added; an absent fs_allowed_paths filled in; the
// folder settings read with with_home_expanded), then the API keys taken from the secret store
// where it holds them. Never writes.
// Errors: "Could not determine home directory", "Failed to read config: {cause}",
// "Failed to parse config: {rendered error}", or the secret store's error.
std::expected<AppConfig, std::string> load_config();

// Stores the API keys of `config` in the secret store (removing those it lacks), then replaces
// config.toml with the rest of the record (mode 0600), its folder settings (knowledge base,
// agent, Claude Code, Obsidian) with "~" read as the home folder. Errors: the secret store's error,
// "Failed to serialize config: {cause}", the home error, "Failed to write config: {cause}".
std::expected<void, std::string> save_config(const AppConfig& config);

// Loads, lets `change` edit the record and saves it, all under the settings lock. `change`
// must not call the other functions of this header (the lock is not re-entrant).
std::expected<void, std::string> update_config(const std::function<void(AppConfig&)>& change);

// The text that save_config writes for `config`: its TOML form without the API keys.
std::expected<std::string, std::string> config_file_text(const AppConfig& config);

// The fixed mask that stands for a stored API key in what the front end sees.
inline constexpr std::string_view API_KEY_MASK = "********";

// A key as the front end sees it: the mask and the key's last four characters (the mask alone
// for a key of eight characters or fewer, the empty text for an empty key).
std::string mask_api_key(std::string_view key);

// IPC command: load_config with each API key masked.
std::expected<AppConfig, std::string> cmd_get_config();

// IPC command: saves the record as received, except that an API key equal to the mask of the
// stored key keeps the stored key and an empty API key removes the key. Any other key holding
// the mask is refused with masked_key_text(its field name), and nothing is saved; so is a
// kb_paths entry that knowledge_root_refusal refuses ("Invalid kb_paths: ..."). Defaults are
// not merged in.
std::expected<void, std::string> cmd_set_config(AppConfig config);

// The refusal of a key that holds the mask but is not the stored key's mask.
std::string masked_key_text(std::string_view field);

}  // namespace nusk
