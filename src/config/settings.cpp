#include "config/settings.hpp"

#include <mutex>
#include <vector>

#include <sys/stat.h>

#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "config/knowledge_roots.hpp"
#include "config/paths.hpp"
#include "config/secret_store.hpp"
#include "config/toml_reader.hpp"
#include "config/toml_writer.hpp"

namespace nusk {
namespace {

// Guards config.toml and the secret store entries; taken once per load, save or update.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

using KeyField = std::optional<std::string> AppConfig::*;
struct ApiKey {
  const char* name;
  KeyField field;
};
constexpr ApiKey API_KEYS[] = {
    {"openai_api_key", &AppConfig::openai_api_key},
    {"anthropic_api_key", &AppConfig::anthropic_api_key},
    {"openrouter_api_key", &AppConfig::openrouter_api_key},
};

std::vector<std::string> api_key_names() {
  std::vector<std::string> names;
  for (const auto& key : API_KEYS) names.emplace_back(key.name);
  return names;
}

void merge_defaults(AppConfig& config) {
  if (!config.model_assignments) {
    config.model_assignments = default_model_assignments();
  } else {
    // insert keeps a role the file gives, even with an empty list.
    for (auto& [role, entries] : default_model_assignments()) {
      config.model_assignments->insert({role, std::move(entries)});
    }
  }
  if (!config.fs_allowed_paths) config.fs_allowed_paths = app_config_default().fs_allowed_paths;
}

// Every folder setting follows the one rule for typed folders ("~/notes" is in the home
// folder), whichever page or command saved it, and also when the file was edited by hand.
void expand_folder_settings(AppConfig& config) {
  for (auto* folders : {&config.kb_paths, &config.fs_allowed_paths, &config.claude_scan_paths,
                        &config.claude_pinned_projects}) {
    if (*folders) *folders = with_home_expanded(std::move(**folders));
  }
  if (config.obsidian_vault_path) {
    config.obsidian_vault_path = with_home_expanded(std::move(*config.obsidian_vault_path));
  }
}

std::expected<AppConfig, std::string> load_locked() {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  AppConfig config;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    config = app_config_default();
  } else {
    auto text = read_utf8_file(*path);
    if (!text) return std::unexpected("Failed to read config: " + text.error());
    auto read = app_config_from_toml(*text);
    if (!read) {
      return std::unexpected("Failed to parse config: " + render_toml_error(read.error(), *text));
    }
    config = std::move(*read);
    merge_defaults(config);
    expand_folder_settings(config);
  }
  auto secrets = secret_store()->load(api_key_names());
  if (!secrets) return std::unexpected(secrets.error());
  for (const auto& key : API_KEYS) {
    if (auto it = secrets->find(key.name); it != secrets->end()) config.*key.field = it->second;
  }
  return config;
}

std::expected<void, std::string> save_locked(AppConfig config) {
  expand_folder_settings(config);
  // Everything that can be checked is checked before anything is written.
  auto text = config_file_text(config);
  if (!text) return std::unexpected("Failed to serialize config: " + text.error());
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  SecretChanges changes;
  for (const auto& key : API_KEYS) changes[key.name] = config.*key.field;
  if (auto stored = secret_store()->store(changes); !stored) return stored;
  if (auto written = write_private_file_atomic(*path, *text, 0600); !written) {
    return std::unexpected("Failed to write config: " + written.error());
  }
  return {};
}

}  // namespace

std::expected<AppConfig, std::string> load_config() {
  std::lock_guard lock(settings_mutex());
  return load_locked();
}

std::expected<void, std::string> save_config(const AppConfig& config) {
  std::lock_guard lock(settings_mutex());
  return save_locked(config);
}

std::expected<void, std::string> update_config(const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(settings_mutex());
  auto config = load_locked();
  if (!config) return std::unexpected(config.error());
  change(*config);
  return save_locked(*config);
}

std::expected<std::string, std::string> config_file_text(const AppConfig& config) {
  AppConfig file = config;
  for (const auto& key : API_KEYS) (file.*key.field).reset();
  return app_config_to_toml(file);
}

std::string mask_api_key(std::string_view key) {
  if (key.empty()) return {};
  std::size_t length = utf8_length(key);
  if (length <= 8) return std::string(API_KEY_MASK);
  return std::string(API_KEY_MASK) + std::string(key.substr(utf8_offset(key, length - 4)));
}

std::expected<AppConfig, std::string> cmd_get_config() {
  auto config = load_config();
  if (!config) return config;
  for (const auto& key : API_KEYS) {
    auto& value = (*config).*key.field;
    if (value) value = mask_api_key(*value);
  }
  return config;
}

std::expected<void, std::string> cmd_set_config(AppConfig config) {
  expand_folder_settings(config);
  for (const auto& entry : config.kb_paths.value_or(std::vector<std::string>{})) {
    if (auto refusal = knowledge_root_refusal(entry)) {
      return std::unexpected("Invalid kb_paths: " + *refusal);
    }
  }
  std::lock_guard lock(settings_mutex());
  bool masked = false;
  for (const auto& key : API_KEYS) {
    auto& value = config.*key.field;
    if (value && value->empty()) value.reset();  // an emptied field removes the key
    masked = masked || (value && value->find(API_KEY_MASK) != std::string::npos);
  }
  if (masked) {
    // The stored keys as a load gives them; when the file cannot be read, the secret
    // store's entries alone.
    AppConfig stored;
    if (auto current = load_locked()) {
      stored = std::move(*current);
    } else {
      auto secrets = secret_store()->load(api_key_names());
      if (!secrets) return std::unexpected(secrets.error());
      for (const auto& key : API_KEYS) {
        if (auto it = secrets->find(key.name); it != secrets->end()) stored.*key.field = it->second;
      }
    }
    for (const auto& key : API_KEYS) {
      auto& value = config.*key.field;
      const auto& old = stored.*key.field;
      if (!value || value->find(API_KEY_MASK) == std::string::npos) continue;
      if (old && *value == mask_api_key(*old)) {
        value = old;
      } else {
        // An edited mask ("********7890X") is not a key: saved, it would replace the real one.
        return std::unexpected(masked_key_text(key.name));
      }
    }
  }
  return save_locked(std::move(config));
}

std::string masked_key_text(std::string_view field) {
  return "Invalid " + std::string(field) + ": it holds the mask " + std::string(API_KEY_MASK) +
         " that stands for a stored key; send the whole new key, or the mask unchanged to keep "
         "the stored key";
}

}  // namespace nusk
