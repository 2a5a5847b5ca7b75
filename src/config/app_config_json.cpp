/*
 * Describes how the configuration structs look as JSON and offers named functions to read and
 * write them. Each json_record overload holds one field table for one struct, and the readers and
 * writers below hand their work to the json templates. Readers return either the value or an error
 * text, while writers return the finished text directly. The order of fields in a table matters,
 * since it sets the order of output and the meaning of positions when a record is given as an
 * array.
 */
#include "json/declare.hpp"

#include "config/app_config.hpp"

namespace nusk {

// The pointer has no name and is never read; its type alone selects this overload. With provider
// listed first, the array ["p","m"] reads as provider p and model m.
const json::RecordSpec& json_record(const ModelEntry*) {
  // A static local is built on the first call, once even with several threads, so the returned
  // reference stays valid for later callers.
  static const auto spec =
      json::record<ModelEntry>("ModelEntry", json::field("provider", &ModelEntry::provider),
                               json::field("model", &ModelEntry::model));
  return spec;
}

// Both fields are required: {"relative_path":"r"} is refused with a missing `source_project`.
const json::RecordSpec& json_record(const ClaudeTemplateEntry*) {
  static const auto spec = json::record<ClaudeTemplateEntry>(
      "ClaudeTemplateEntry", json::field("source_project", &ClaudeTemplateEntry::source_project),
      json::field("relative_path", &ClaudeTemplateEntry::relative_path));
  return spec;
}

// Here entries may be an empty list, but leaving it out or giving null is refused.
const json::RecordSpec& json_record(const ClaudeTemplate*) {
  static const auto spec =
      json::record<ClaudeTemplate>("ClaudeTemplate", json::field("name", &ClaudeTemplate::name),
                                   json::field("entries", &ClaudeTemplate::entries));
  return spec;
}

const json::RecordSpec& json_record(const AppConfig*) {
  using C = AppConfig;
  // A defaulted field may be absent or null; both leave the member empty, and an empty member is
  // written as null. Moving a line changes what arrays mean: [null,null,true] sets auto_launch
  // because it stands third.
  static const auto spec = json::record<C>(
      "AppConfig", json::defaulted("openai_api_key", &C::openai_api_key),
      json::defaulted("anthropic_api_key", &C::anthropic_api_key),
      json::defaulted("auto_launch", &C::auto_launch), json::defaulted("dark_mode", &C::dark_mode),
      json::defaulted("openrouter_api_key", &C::openrouter_api_key),
      json::defaulted("ollama_model", &C::ollama_model),
      json::defaulted("ollama_embed_model", &C::ollama_embed_model),
      json::defaulted("privacy_mode", &C::privacy_mode),
      json::defaulted("claude_scan_paths", &C::claude_scan_paths),
      json::defaulted("claude_pinned_projects", &C::claude_pinned_projects),
      json::defaulted("claude_templates", &C::claude_templates),
      json::defaulted("model_assignments", &C::model_assignments),
      json::defaulted("primary_provider", &C::primary_provider),
      json::defaulted("kb_paths", &C::kb_paths),
      json::defaulted("fs_allowed_paths", &C::fs_allowed_paths),
      json::defaulted("digest_auto_summarize", &C::digest_auto_summarize),
      json::defaulted("last_digest_auto_run", &C::last_digest_auto_run),
      json::defaulted("digest_auto_run_interval_minutes", &C::digest_auto_run_interval_minutes),
      json::defaulted("obsidian_vault_path", &C::obsidian_vault_path),
      json::defaulted("obsidian_auto_sync", &C::obsidian_auto_sync),
      json::defaulted("obsidian_last_sync_at", &C::obsidian_last_sync_at),
      json::defaulted("idle_summarizer_halted", &C::idle_summarizer_halted),
      json::defaulted("idle_summarizer_halted_at", &C::idle_summarizer_halted_at),
      json::defaulted("idle_summarizer_auto_halt_days", &C::idle_summarizer_auto_halt_days));
  return spec;
}

std::expected<ModelEntry, std::string> model_entry_from_value(const nlohmann::json& value) {
  return json::from_value<ModelEntry>(value);
}

std::expected<ClaudeTemplateEntry, std::string> claude_template_entry_from_value(
    const nlohmann::json& value) {
  return json::from_value<ClaudeTemplateEntry>(value);
}

std::expected<ClaudeTemplate, std::string> claude_template_from_value(const nlohmann::json& value) {
  return json::from_value<ClaudeTemplate>(value);
}

std::expected<std::vector<ClaudeTemplate>, std::string> claude_templates_from_value(
    const nlohmann::json& value) {
  // The list has no field table of its own, so it goes through the general value reader; one bad
  // element refuses the whole list.
  return json::read_value_as<std::vector<ClaudeTemplate>>(value);
}

std::string model_entry_to_json(const ModelEntry& entry) { return json::to_json(entry); }

std::string claude_template_entry_to_json(const ClaudeTemplateEntry& entry) {
  return json::to_json(entry);
}

std::string claude_template_to_json(const ClaudeTemplate& item) { return json::to_json(item); }

std::string claude_templates_to_json(const std::vector<ClaudeTemplate>& templates) {
  return json::write_as(templates);
}

std::expected<AppConfig, std::string> app_config_from_value(const nlohmann::json& value) {
  return json::from_value<AppConfig>(value);
}

std::string app_config_to_json(const AppConfig& config) { return json::to_json(config); }

}  // namespace nusk
