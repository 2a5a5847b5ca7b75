/*
 * Supplies the default settings and answers questions about a settings record without changing it.
 */
#include "config/app_config.hpp"

#include "common/home.hpp"
#include "common/utf8.hpp"

namespace nusk {

ModelAssignments default_model_assignments() {
  return {
      {ROLE_CHAT, {{"anthropic", "claude-sonnet-4-6"}}},
      {ROLE_AGENTIC, {{"anthropic", "claude-sonnet-4-6"}}},
      {ROLE_KG_EXTRACTION, {{"ollama", "gemma3:1b"}}},
      {ROLE_EMBEDDINGS, {{"ollama", "nomic-embed-text"}}},
  };
}

std::optional<std::vector<ModelEntry>> agentic_models(
    const std::optional<ModelAssignments>& assignments) {
  if (!assignments) return std::nullopt;
  auto it = assignments->find(ROLE_AGENTIC);
  // A missing role gives no value, but a role stored with an empty list gives that list, so
  // callers must check for both before taking a first entry.
  if (it == assignments->end()) return std::nullopt;
  return it->second;
}

AppConfig app_config_default() {
  AppConfig config;
  config.model_assignments = default_model_assignments();
  if (auto home = home_dir()) {
    // Paths on Linux may hold bytes that are not UTF-8, which JSON text cannot carry, so these
    // become U+FFFD.
    config.fs_allowed_paths = std::vector<std::string>{utf8_lossy(home->native())};
  }
  return config;
}

bool is_restricted(const AppConfig& config) {
  return config.privacy_mode && *config.privacy_mode == "restricted";
}

}  // namespace nusk
