// Opening, schema, emptying and the value conventions of the graph's database.
#include "kg/database.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "common/set_aside.hpp"
#include "kg/recovery.hpp"
#include "kg/text.hpp"

namespace nusk {

namespace {

// Fixed: these statements and their column order are the stored layout of kg.db.
constexpr const char* SCHEMA[] = {
    ":create kg_entity  { id: String => name: String, frequency: Int, embedding: String, "
    "entity_type: String }",
    ":create kg_synonym { entity_id: String, synonym: String }",
    ":create kg_triple  { from_id: String, rel: String, to_id: String => weight: Int }",
    ":create kg_mention { entity_id: String, conv_id: String => mention_count: Int, conv_title: "
    "String, file_path: String, platform: String }",
    ":create kg_summary { conv_id: String => summary: String, project_hint: String, phase: "
    "String, key_decisions: String, key_topics: String, embedding: String }",
    ":create kg_project { id: String => name: String, description: String, embedding: String }",
    ":create kg_project_conv { project_id: String, conv_id: String => phase: String, "
    "order_hint: Int }",
    ":create kg_digest { id: String => content: String, generated_at: String, conv_hash: String }",
    ":create kg_topic { id: String => name: String, description: String }",
    ":create kg_topic_conv { topic_id: String, conv_id: String }",
};

// Each probe asks for no rows; what it tests is the number of columns. The pattern for kg_mention
// has six positions, matching its two keys and four values, so a stored relation of another width
// fails. A column added to one of these relations in SCHEMA needs another position here.
constexpr const char* HEALTH_CHECK[] = {
    "?[id] := *kg_entity[id, _, _, _, _] :limit 0",
    "?[a] := *kg_triple[a, _, _, _] :limit 0",
    "?[a] := *kg_mention[a, _, _, _, _, _] :limit 0",
    "?[a] := *kg_synonym[a, _] :limit 0",
};

// The order matters: kg_delete_all treats the first four entries as required by their index. Each
// statement binds the key columns and deletes by them alone.
constexpr const char* DELETE_ALL[] = {
    "?[id] := *kg_entity[id, _, _, _, _] :delete kg_entity { id }",
    "?[entity_id, synonym] := *kg_synonym[entity_id, synonym] :delete kg_synonym { entity_id, "
    "synonym }",
    "?[from_id, rel, to_id] := *kg_triple[from_id, rel, to_id, _] :delete kg_triple { from_id, "
    "rel, to_id }",
    "?[entity_id, conv_id] := *kg_mention[entity_id, conv_id, _, _, _, _] :delete kg_mention { "
    "entity_id, conv_id }",
    "?[conv_id] := *kg_summary[conv_id, _, _, _, _, _, _] :delete kg_summary { conv_id }",
    "?[id] := *kg_project[id, _, _, _] :delete kg_project { id }",
    "?[project_id, conv_id] := *kg_project_conv[project_id, conv_id, _, _] :delete "
    "kg_project_conv { project_id, conv_id }",
    "?[id] := *kg_digest[id, _, _, _] :delete kg_digest { id }",
    "?[id] := *kg_topic[id, _, _] :delete kg_topic { id }",
    "?[topic_id, conv_id] := *kg_topic_conv[topic_id, conv_id] :delete kg_topic_conv { "
    "topic_id, conv_id }",
};

// What indexing rebuilds, in one script (one transaction).
constexpr const char* CLEAR_INDEX = R"({
  ?[id] := *kg_entity[id, _, _, _, _]
  :delete kg_entity { id }
}
{
  ?[entity_id, synonym] := *kg_synonym[entity_id, synonym]
  :delete kg_synonym { entity_id, synonym }
}
{
  ?[from_id, rel, to_id] := *kg_triple[from_id, rel, to_id, _]
  :delete kg_triple { from_id, rel, to_id }
}
{
  ?[entity_id, conv_id] := *kg_mention[entity_id, conv_id, _, _, _, _]
  :delete kg_mention { entity_id, conv_id }
})";

void warn(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Broken means a core relation has the wrong number of columns, the one case in which
// kg_open_engine replaces an on-disk folder. Other is reported and leaves the folder where it is.
enum class Failure { Broken, Other };

struct SchemaError {
  Failure kind;
  std::string text;
};

// Safe to repeat on an existing database, since creating a relation that is there only yields a
// conflict. Other creation failures are printed and passed over, so for the four core relations
// the probes decide the outcome, and the first one to fail ends the check.
std::expected<void, SchemaError> init_schema(const KgDatabase& db) {
  for (const char* statement : SCHEMA) {
    auto made = db.run(statement, {}, false);
    if (made) continue;
    const auto code = made.error().code();
    if (code && *code == "eval::stored_relation_conflict") continue;  // already there
    warn(std::string("KG DDL error for '") + statement + "': " + engine_error_text(made.error()));
  }
  for (const char* probe : HEALTH_CHECK) {
    auto checked = db.run(probe, {}, true);
    if (checked) continue;
    const auto code = checked.error().code();
    // Only this engine code counts as a wrong shape. An error without a code, or with another one,
    // becomes Other, so that a passing fault does not cost the user the existing graph.
    const bool shape = code && *code == "eval::rule_arity_mismatch";
    return std::unexpected(
        SchemaError{shape ? Failure::Broken : Failure::Other,
                    "DB health check failed: " + engine_error_text(checked.error())});
  }
  return {};
}

// Renames the folder to "<path>.broken-<UTC time>" (a free name); the new path, or the error.
std::expected<std::string, std::string> move_aside(const std::string& path) {
  auto moved = move_broken_aside(path);
  if (!moved) return std::unexpected(moved.error());
  return moved->string();
}

}  // namespace

std::expected<drelm::NamedRows, std::string> KgDatabase::query(std::string_view script,
                                                               drelm::Params params) const {
  auto rows = db_.run_script(script, std::move(params), true);
  if (!rows) return std::unexpected(QUERY_ERROR + engine_error_text(rows.error()));
  return std::move(*rows);
}

std::expected<drelm::NamedRows, std::string> KgDatabase::mutate(std::string_view script,
                                                                drelm::Params params) const {
  auto rows = db_.run_script(script, std::move(params), false);
  if (!rows) return std::unexpected(MUTATION_ERROR + engine_error_text(rows.error()));
  return std::move(*rows);
}

std::string engine_error_text(const drelm::ErrorReport& error) {
  std::string text = error.message_with_causes();
  if (auto code = error.code()) text = *code + ": " + text;
  // Paths are cut last, when the code, message and causes are already joined, so one pass covers
  // them all.
  return without_absolute_paths(text);
}

// Scans from left to right, copying characters until a "/" that opens a path, then emits the last
// part and jumps to the path's end. Separators are copied as they are. Brackets do not end a path
// but stay with its last part: "(/a/b)" gives "(b)".
std::string without_absolute_paths(std::string_view text) {
  const auto ends_path = [](char c) { return c == ' ' || c == '\'' || c == '"' || c == '\n'; };
  const auto in_word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i;
    while (end < text.size() && !ends_path(text[end])) ++end;
    const std::string_view rest = text.substr(i, end - i);
    // A path starts a word, or is glued to one ("sstable/tmp/x/000012.sst") when it has folders.
    const bool glued = i > 0 && in_word(text[i - 1]);
    // After a word character a "/" needs a second one in the same run to count as a path.
    // "read/write" stays whole, while "sstable/tmp/x/000012.sst" becomes "sstable 000012.sst",
    // with the space added below to keep the words apart.
    const bool path = text[i] == '/' && (!glued || std::count(rest.begin(), rest.end(), '/') >= 2);
    if (!path) {
      out += text[i++];
      continue;
    }
    // The search starts one character before the end so that a trailing slash is not taken as the
    // last separator: "/home/u/" gives "u/", not an empty name. A "/" on its own is dropped.
    const std::size_t slash = rest.find_last_of('/', rest.size() > 1 ? rest.size() - 2 : 0);
    if (glued) out += ' ';
    out += rest.substr(slash == std::string_view::npos ? 0 : slash + 1);
    i = end;
  }
  return out;
}

std::string kg_value_to_string(const drelm::DataValue& value) {
  return value.is_str() ? std::string(value.get_str()) : std::string();
}

std::int64_t kg_value_to_i64(const drelm::DataValue& value) {
  // Integers return before the float path, because a double cannot hold every value above 2^53
  // exactly.
  if (value.is_int()) return value.get_int();
  if (!value.is_float()) return 0;
  const double f = value.get_float();
  // NaN and the infinities leave here, so only finite values are truncated and clamped: -2.7 gives
  // -2.
  if (!std::isfinite(f)) return 0;
  return drelm::saturating_f64_to_i64(std::trunc(f));
}

drelm::DataValue kg_text(std::string_view text) { return drelm::DataValue::str(text); }
drelm::DataValue kg_int(std::int64_t value) { return drelm::DataValue::from_int(value); }

// There are two separate ways back from a bad folder. If the engine cannot open it, kg_recover
// supplies the database and the record for *recovered. If it opens but a core relation has the
// wrong shape, the folder is moved aside, an empty database is made at the same path, and
// *recovered stays untouched. Both apply to "rocksdb" only.
std::expected<KgDatabase, std::string> kg_open_engine(std::string_view engine,
                                                      const std::string& path,
                                                      std::optional<KgRecovery>* recovered) {
  const bool on_disk = engine == "rocksdb";
  auto opened = drelm::open_database(engine, path, "{}");
  if (!opened) {
    const std::string cause = engine_error_text(opened.error());
    // The decision rests on the rendered error text, so a change to engine_error_text can change
    // which failures leave the folder alone.
    if (!on_disk || kg_open_failure_is_kept(cause)) {
      return std::unexpected("Failed to open KG database: " + cause);
    }
    auto recovery = kg_recover(path, cause);
    if (!recovery) return std::unexpected(recovery.error());
    // The notice is built before the record is moved into *recovered on the next line; the other
    // order would read a moved-from value.
    warn("KG database open failed, recovered: " + kg_recovery_notice(recovery->second));
    if (recovered) *recovered = std::move(recovery->second);
    return std::move(recovery->first);
  }
  // Held in an optional so that the handle can be destroyed by hand before the folder is renamed.
  std::optional<KgDatabase> db(std::in_place, std::move(*opened));
  auto schema = init_schema(*db);
  if (schema) return std::move(*db);
  if (!on_disk || schema.error().kind != Failure::Broken)
    return std::unexpected(schema.error().text);
  db.reset();  // RocksDB keeps the folder until the last handle goes
  auto moved = move_aside(path);
  // With the rename failed, no new database is opened over the old folder; the caller gets both
  // the schema error and the reason for the failed move.
  if (!moved) {
    return std::unexpected(schema.error().text + " (it could not be moved aside: " + moved.error() +
                           ")");
  }
  warn("KG schema init failed, moved to " + *moved + " and recreating: " + schema.error().text);
  auto fresh = drelm::open_database(engine, path, "{}");
  if (!fresh) {
    return std::unexpected("Failed to open fresh KG database: " + engine_error_text(fresh.error()));
  }
  KgDatabase again(std::move(*fresh));
  // A second failure is returned as it is, whatever its kind, so the replacement is tried only
  // once.
  if (auto second = init_schema(again); !second) return std::unexpected(second.error().text);
  return again;
}

std::expected<KgDatabase, std::string> kg_open(const std::string& path,
                                               std::optional<KgRecovery>* recovered) {
  return kg_open_engine("rocksdb", path, recovered);
}

std::expected<void, std::string> kg_init_schema(const KgDatabase& db) {
  auto done = init_schema(db);
  if (!done) return std::unexpected(done.error().text);
  return {};
}

std::expected<void, std::string> kg_delete_all(const KgDatabase& db) {
  for (std::size_t i = 0; i < std::size(DELETE_ALL); ++i) {
    auto done = db.mutate(DELETE_ALL[i]);
    // Each deletion is its own transaction: a failure at the third leaves the first two relations
    // emptied. From the fifth on, errors are dropped and the loop goes on.
    if (!done && i < 4) return std::unexpected(done.error());
  }
  return {};
}

std::expected<void, std::string> kg_clear_index(const KgDatabase& db) {
  auto done = db.mutate(CLEAR_INDEX);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Works in one pass over the input, so a backslash added before a quote is not doubled again. A CR
// LF pair becomes a single space: the CR is dropped and the LF replaced.
std::string kg_escape_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += ' ';
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

std::string title_from_file_name(std::string_view name) {
  if (!name.ends_with(".md")) return std::string(name);
  std::string_view stem = name.substr(0, name.size() - 3);
  // Twelve is ten characters of date, a separator and at least one character of title. A name that
  // is only a date keeps it: "2024-05-01.md" gives "2024 05 01".
  if (stem.size() >= 12 && starts_with_date(stem)) {
    stem.remove_prefix(10);
    // At most one separator is removed; the loop below turns the remaining ones into spaces.
    if (!stem.empty() && (stem.front() == '_' || stem.front() == '-')) stem.remove_prefix(1);
  }
  std::string spaced(stem);
  for (char& c : spaced) {
    if (c == '-' || c == '_') c = ' ';
  }
  return uppercase_first_char(spaced);
}

}  // namespace nusk
