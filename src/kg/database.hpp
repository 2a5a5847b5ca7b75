// The knowledge graph's database: a Drelm database (RocksDB in the application, the in-memory
// engine in tests) holding the ten relations below, and the conventions every store operation
// follows when it talks to the engine.
//
// Contract:
// - Every script is a fixed text; values reach it only as `$name` parameters (texts as Str,
//   integers as Num Int). Reads run read-only, writes as writing scripts; each run is one
//   transaction of its own, so an operation of several scripts is not atomic across them.
// - A failed read is "DrelmDB query error: " and a failed write "DrelmDB mutation error: ",
//   each followed by the engine's rendered report. Nothing here logs.
// - Result rows are read by position; a cell of the wrong kind reads as "" or 0.
// - A KgDatabase may be used from several threads at once (the engine locks per relation);
//   callers that count up (entities, mentions) hold KgState for the whole operation.
// - Copies share one open database; the folder is released when the last copy goes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drelm/db.hpp"

namespace nusk {

class KgDatabase {
 public:
  explicit KgDatabase(drelm::DatabaseInstance db) : db_(std::move(db)) {}

  // A read-only script; its error is "DrelmDB query error: " and the report.
  std::expected<drelm::NamedRows, std::string> query(std::string_view script,
                                                     drelm::Params params = {}) const;
  // A writing script; its error is "DrelmDB mutation error: " and the report.
  std::expected<drelm::NamedRows, std::string> mutate(std::string_view script,
                                                      drelm::Params params = {}) const;
  // The engine's own answer, for callers that look at the error's code.
  std::expected<drelm::NamedRows, drelm::ErrorReport> run(std::string_view script,
                                                          drelm::Params params,
                                                          bool read_only) const {
    return db_.run_script(script, std::move(params), read_only);
  }

 private:
  drelm::DatabaseInstance db_;
};

inline constexpr const char* QUERY_ERROR = "DrelmDB query error: ";
inline constexpr const char* MUTATION_ERROR = "DrelmDB mutation error: ";

// The engine's text of a failure, on one line for the window: its code, ": ", its message and
// causes, with every absolute path cut to its last part (the window shows no paths).
std::string engine_error_text(const drelm::ErrorReport& error);
// `text` with each absolute path (a "/" at its start or after a space, quote or bracket, up to
// the next space or quote) cut to its last part: "in /home/u/.nusk/kg.db/data/000012.sst" gives
// "in 000012.sst".
std::string without_absolute_paths(std::string_view text);

// A Str's text; "" for every other kind.
std::string kg_value_to_string(const drelm::DataValue& value);
// A Num Int itself; a Num Float truncated toward zero and clamped, 0 for NaN and the
// infinities; 0 for every other kind.
std::int64_t kg_value_to_i64(const drelm::DataValue& value);

// Parameter values.
drelm::DataValue kg_text(std::string_view text);
drelm::DataValue kg_int(std::int64_t value);

struct KgRecovery;

// Opens (creating when missing) the graph's database in the folder `path` and sets up its
// schema. A folder that cannot be opened goes through recovery (kg/recovery.hpp: moved aside,
// what can be read of the user's relations carried into a new graph; a warning on standard
// error, and what was done in `*recovered` when given), except when it is held by another
// process, the disk is full or it was written by a newer storage version: those leave the
// folder untouched and are returned as the error text. A folder whose core relations have
// another shape is moved aside and a fresh one made. Nothing is ever deleted.
std::expected<KgDatabase, std::string> kg_open(const std::string& path,
                                               std::optional<KgRecovery>* recovered = nullptr);

// The same over another engine ("mem" for tests; `path` unused there).
std::expected<KgDatabase, std::string> kg_open_engine(
    std::string_view engine, const std::string& path,
    std::optional<KgRecovery>* recovered = nullptr);

// Creates the ten relations where missing ("already exists" conflicts are ignored, other
// failures printed and passed over) and checks the shape of the four core ones. Error: "DB
// health check failed: " and the engine's text.
std::expected<void, std::string> kg_init_schema(const KgDatabase& db);

// Empties all ten relations; the first four deletions are required, the rest best-effort.
std::expected<void, std::string> kg_delete_all(const KgDatabase& db);

// Empties, in one transaction, what vault indexing rebuilds from keywords: entities,
// synonyms, triples and mentions. Topics and their links stay until a new discovery replaces
// them in one script, so a failed discovery never leaves the graph without topics; projects,
// their links, summaries and the digest stay too.
std::expected<void, std::string> kg_clear_index(const KgDatabase& db);

// The text with backslashes doubled, a backslash before each double quote, line feeds turned
// into spaces and carriage returns removed: safe inside a double-quoted DrelmScript literal.
std::string kg_escape_string(std::string_view text);

// The display title of a vault file name: "2024-05-01_my-chat_notes.md" gives "My chat notes";
// a name not ending in ".md" comes back unchanged.
std::string title_from_file_name(std::string_view name);

}  // namespace nusk
