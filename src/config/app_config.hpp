// The user's settings record and its nested records.
//
// `AppConfig` holds 24 optional fields in a fixed declaration order; that order is the order of
// the JSON form and of config.toml. Absent (no value) is distinct from an empty text, an empty
// list or false. The records are plain values: copies are independent and need no lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nusk::json {
class RecordSpec;
}

namespace nusk {

// One model choice: a provider kind ("openai", "anthropic", "openrouter", "ollama"; any text is
// carried) and the model's name as that provider knows it.
struct ModelEntry {
  std::string provider;
  std::string model;
  bool operator==(const ModelEntry&) const = default;
};

// One file of a Claude Code project: the project's folder and the file's path inside it.
struct ClaudeTemplateEntry {
  std::string source_project;
  std::string relative_path;
  bool operator==(const ClaudeTemplateEntry&) const = default;
};

// A named list of project files; neither the name nor the list need be non-empty.
struct ClaudeTemplate {
  std::string name;
  std::vector<ClaudeTemplateEntry> entries;
  bool operator==(const ClaudeTemplate&) const = default;
};

// Role name ("chat", "agentic", "kg_extraction", "embeddings", or any other) to its models in
// fallback order. The order of the roles themselves means nothing; nothing may depend on it.
using ModelAssignments = std::map<std::string, std::vector<ModelEntry>>;

// The role keys used by the program.
inline constexpr const char* ROLE_CHAT = "chat";
inline constexpr const char* ROLE_AGENTIC = "agentic";
inline constexpr const char* ROLE_KG_EXTRACTION = "kg_extraction";
inline constexpr const char* ROLE_EMBEDDINGS = "embeddings";

struct AppConfig {
  std::optional<std::string> openai_api_key;
  std::optional<std::string> anthropic_api_key;
  std::optional<bool> auto_launch;
  std::optional<bool> dark_mode;
  std::optional<std::string> openrouter_api_key;
  std::optional<std::string> ollama_model;
  std::optional<std::string> ollama_embed_model;
  std::optional<std::string> privacy_mode;
  std::optional<std::vector<std::string>> claude_scan_paths;
  std::optional<std::vector<std::string>> claude_pinned_projects;
  std::optional<std::vector<ClaudeTemplate>> claude_templates;
  std::optional<ModelAssignments> model_assignments;
  std::optional<std::string> primary_provider;
  std::optional<std::vector<std::string>> kb_paths;
  std::optional<std::vector<std::string>> fs_allowed_paths;
  std::optional<bool> digest_auto_summarize;
  std::optional<std::string> last_digest_auto_run;
  std::optional<std::int64_t> digest_auto_run_interval_minutes;
  std::optional<std::string> obsidian_vault_path;
  std::optional<bool> obsidian_auto_sync;
  std::optional<std::string> obsidian_last_sync_at;
  std::optional<bool> idle_summarizer_halted;
  std::optional<std::string> idle_summarizer_halted_at;
  std::optional<std::int64_t> idle_summarizer_auto_halt_days;

  bool operator==(const AppConfig&) const = default;
};

// The JSON field lists of the records (json/record.hpp reads and writes them): all fields in
// declaration order; every `AppConfig` field is optional and may be left off the end of the
// array form, while both fields of the nested records are required.
const json::RecordSpec& json_record(const ModelEntry*);
const json::RecordSpec& json_record(const ClaudeTemplateEntry*);
const json::RecordSpec& json_record(const ClaudeTemplate*);
const json::RecordSpec& json_record(const AppConfig*);

// The nested records from parsed JSON values (an object, or an array of the two fields), and
// their compact JSON. A list of templates (the `templates` argument of the template command) is
// an array read element by element; a value that is not an array is refused with
// "invalid type: ..., expected a sequence".
std::expected<ModelEntry, std::string> model_entry_from_value(const nlohmann::json& value);
std::expected<ClaudeTemplateEntry, std::string> claude_template_entry_from_value(
    const nlohmann::json& value);
std::expected<ClaudeTemplate, std::string> claude_template_from_value(const nlohmann::json& value);
std::expected<std::vector<ClaudeTemplate>, std::string> claude_templates_from_value(
    const nlohmann::json& value);
std::string model_entry_to_json(const ModelEntry& entry);
std::string claude_template_entry_to_json(const ClaudeTemplateEntry& entry);
std::string claude_template_to_json(const ClaudeTemplate& item);
// A list of templates as a JSON array ("[]" when empty).
std::string claude_templates_to_json(const std::vector<ClaudeTemplate>& templates);

// The record from a parsed JSON value (the `config` argument of cmd_set_config): an object in
// any key order, null meaning absent, unknown keys skipped; or an array in declaration order.
// The error is the reader's text ("invalid type: floating point `1.5`, expected i64").
std::expected<AppConfig, std::string> app_config_from_value(const nlohmann::json& value);

// Compact JSON: all 24 keys in declaration order, an absent field as null.
std::string app_config_to_json(const AppConfig& config);

// The default model of each of the four program roles.
ModelAssignments default_model_assignments();

// The list stored under the role "agentic" (exact, case-sensitive key), as stored and even
// when empty; none when the map is absent, empty or lacks the key. Callers use its first entry.
std::optional<std::vector<ModelEntry>> agentic_models(
    const std::optional<ModelAssignments>& assignments);

// The default record: every field absent except `model_assignments` (the four roles) and
// `fs_allowed_paths` (the home folder as text, absent when no home folder can be found).
// Never fails.
AppConfig app_config_default();

// True exactly when `privacy_mode` is present and is the text "restricted" (case-sensitive).
bool is_restricted(const AppConfig& config);

}  // namespace nusk
