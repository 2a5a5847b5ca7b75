/*
 * Parses the text with toml++ and fills an `AppConfig` from the top-level table. Keys are taken in
 * text order; read_field picks the reader for the key's name, and that reader checks the node's
 * kind before it sets the field. An error climbs back through the same calls, gaining keys at the
 * front of its path on the way, and ends the reading.
 */
#include "config/toml_reader.hpp"

#include <fmt/format.h>

#include "config/toml_parse_error.hpp"
#include "config/toml_records.hpp"
#include "json/source.hpp"

namespace nusk {
namespace {

using Read = std::expected<void, TomlReadError>;

Read read_text(const toml::node& v, std::optional<std::string>& out) {
  const auto* s = v.as_string();
  if (!s) return std::unexpected(toml_invalid_type(v, "a string"));
  out = s->get();
  return {};
}

Read read_bool(const toml::node& v, std::optional<bool>& out) {
  const auto* b = v.as_boolean();
  if (!b) return std::unexpected(toml_invalid_type(v, "a boolean"));
  out = b->get();
  return {};
}

// A float is refused even when it is whole: `60.0` fails here rather than becoming 60.
Read read_i64(const toml::node& v, std::optional<std::int64_t>& out) {
  const auto* i = v.as_integer();
  if (!i) return std::unexpected(toml_invalid_type(v, "i64"));
  out = i->get();
  return {};
}

// The list is built aside and moved into `out` only once its last element has passed, so a failure
// leaves `out` as it was. An empty array gives an empty list, which stays distinct from a field
// that was not set.
Read read_text_list(const toml::node& v, std::optional<std::vector<std::string>>& out) {
  const auto* array = v.as_array();
  if (!array) return std::unexpected(toml_invalid_type(v, "a sequence"));
  std::vector<std::string> list;
  for (const auto& element : *array) {
    const auto* s = element.as_string();
    if (!s) return std::unexpected(toml_invalid_type(element, "a string"));
    list.push_back(s->get());
  }
  out = std::move(list);
  return {};
}

Read read_templates(const toml::node& v, std::optional<std::vector<ClaudeTemplate>>& out) {
  const auto* array = v.as_array();
  if (!array) return std::unexpected(toml_invalid_type(v, "a sequence"));
  std::vector<ClaudeTemplate> list;
  for (const auto& element : *array) {
    auto t = claude_template_from_toml(element);
    if (!t) return std::unexpected(std::move(t.error()));
    list.push_back(std::move(*t));
  }
  out = std::move(list);
  return {};
}

Read read_role_map(const toml::node& v, std::optional<ModelAssignments>& out) {
  // This test must precede the table check: toml_invalid_type calls a datetime a map, so the
  // message would otherwise say that a map was found where a map is expected.
  if (v.is_date() || v.is_time() || v.is_date_time()) {
    // A datetime reads as a table of one role holding the datetime's text, which then fails
    // where the role's list is expected.
    return std::unexpected(toml_error_at(v, fmt::format("invalid type: {}, expected a sequence",
                                                        json::describe_string(datetime_text(v)))));
  }
  const auto* table = v.as_table();
  if (!table) return std::unexpected(toml_invalid_type(v, "a map"));
  ModelAssignments map;
  for (const auto& [key, value] : keys_in_text_order(*table)) {
    std::string role(key->str());
    // Puts the role before the keys already recorded, so {provider} becomes {chat, provider};
    // app_config_from_toml then adds model_assignments in front.
    auto in_role = [&](TomlReadError e) {
      e.key_path.insert(e.key_path.begin(), role);
      return std::unexpected(std::move(e));
    };
    const auto* array = value->as_array();
    if (!array) return in_role(toml_invalid_type(*value, "a sequence"));
    std::vector<ModelEntry> entries;
    for (const auto& element : *array) {
      auto entry = model_entry_from_toml(element);
      if (!entry) return in_role(std::move(entry.error()));
      entries.push_back(std::move(*entry));
    }
    map[role] = std::move(entries);
  }
  out = std::move(map);
  return {};
}

// Reads the value of the field named `name` into `c`; false when no field has that name.
std::optional<Read> read_field(std::string_view name, const toml::node& v, AppConfig& c) {
// The member name doubles as the key text through `#field`, so renaming a member listed here also
// changes the key that is read from the document.
#define NUSK_FIELD(field, reader) \
  if (name == #field) return reader(v, c.field);
  NUSK_FIELD(openai_api_key, read_text)
  NUSK_FIELD(anthropic_api_key, read_text)
  NUSK_FIELD(auto_launch, read_bool)
  NUSK_FIELD(dark_mode, read_bool)
  NUSK_FIELD(openrouter_api_key, read_text)
  NUSK_FIELD(ollama_model, read_text)
  NUSK_FIELD(ollama_embed_model, read_text)
  NUSK_FIELD(privacy_mode, read_text)
  NUSK_FIELD(claude_scan_paths, read_text_list)
  NUSK_FIELD(claude_pinned_projects, read_text_list)
  NUSK_FIELD(claude_templates, read_templates)
  NUSK_FIELD(model_assignments, read_role_map)
  NUSK_FIELD(primary_provider, read_text)
  NUSK_FIELD(kb_paths, read_text_list)
  NUSK_FIELD(fs_allowed_paths, read_text_list)
  NUSK_FIELD(digest_auto_summarize, read_bool)
  NUSK_FIELD(last_digest_auto_run, read_text)
  NUSK_FIELD(digest_auto_run_interval_minutes, read_i64)
  NUSK_FIELD(obsidian_vault_path, read_text)
  NUSK_FIELD(obsidian_auto_sync, read_bool)
  NUSK_FIELD(obsidian_last_sync_at, read_text)
  NUSK_FIELD(idle_summarizer_halted, read_bool)
  NUSK_FIELD(idle_summarizer_halted_at, read_text)
  NUSK_FIELD(idle_summarizer_auto_halt_days, read_i64)
#undef NUSK_FIELD
  return std::nullopt;
}

}  // namespace

std::expected<AppConfig, TomlReadError> app_config_from_toml(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(parse_failure(e, text));
  }
  AppConfig config;
  // toml++ keeps a table sorted by key, hence the reordering: with `kb_paths = 1` above `dark_mode
  // = 1`, the fault in kb_paths is the one returned.
  for (const auto& [key, value] : keys_in_text_order(document)) {
    auto read = read_field(key->str(), *value, config);
    // Two levels are tested: an empty optional means an unknown key, which is skipped, while a
    // present one holding an error means a known field had a bad value.
    if (read && !*read) {
      TomlReadError error = std::move(read->error());
      error.key_path.insert(error.key_path.begin(), std::string(key->str()));
      return std::unexpected(std::move(error));
    }
  }
  return config;
}

}  // namespace nusk
