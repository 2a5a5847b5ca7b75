/*
 * Builds a text summary of the graph, and replaces its database folder with an empty one, both
 * with KgState's mutex held. The summary goes through with_kg_state, while the reset locks the
 * state itself because it has to change the handle kept there. The reset depends on its order:
 * sole ownership, the data folder's path, closing, removal, opening, storing the new handle, then
 * the cache. A failure before the closing leaves the old database in place.
 */
#include "kg/maintenance.hpp"

#include <cstdio>
#include <filesystem>

#include "common/time_source.hpp"
#include "config/paths.hpp"
#include "kg/commands_graph.hpp"
#include "kg/database.hpp"
#include "kg/locked.hpp"
#include "kg/store.hpp"

namespace nusk {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds POLL{50};

void warn_not_removed(const std::string& cause) {
  std::fprintf(stderr, "Warning: failed to remove KG directory: %s\n", cause.c_str());
  std::fflush(stderr);
}

}  // namespace

std::expected<std::string, std::string> kg_summary_text(KgState& kg) {
  return with_kg_state(kg, [](const KgDatabase& db) -> std::expected<std::string, std::string> {
    auto stats = kg_stats(db);
    if (!stats) return std::unexpected(stats.error());
    std::string text = "Entities: " + std::to_string(stats->entity_count) +
                       "\nRelationships: " + std::to_string(stats->triple_count) +
                       "\nConversations indexed: " + std::to_string(stats->conversation_count) +
                       "\n\nTop entities:\n";
    // The line break goes before an entry, not after it, so the text ends without one; with no
    // entities it ends right after the heading.
    for (std::size_t i = 0; i < stats->top_entities.size() && i < 10; ++i) {
      const auto& [name, frequency] = stats->top_entities[i];
      if (i > 0) text += "\n";
      text += "  \u2022 " + name + " (" + std::to_string(frequency) + ")";
    }
    return text;
  });
}

std::expected<std::string, std::string> kg_reset_database(KgState& kg, GraphCacheState& cache,
                                                          TimeSource& clock) {
  auto guard = kg.kg.lock();
  if (!guard) return std::unexpected(KG_LOCK_ERROR + guard.error());
  auto& held = **guard;
  if (held && *held) {
    const auto deadline = clock.monotonic() + KG_RESET_WAIT;
    // The state's own reference counts as 1, so 2 means one other holder. With the mutex held,
    // nobody can take a further copy from the state meanwhile.
    while (held->use_count() > 1) {
      if (clock.monotonic() >= deadline) return std::unexpected(std::string(KG_BUSY));
      clock.sleep_for(POLL);
    }
  }
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  const fs::path folder = *data / "kg.db";
  held.reset();  // the only reference: RocksDB closes here

  std::error_code error;
  // remove_all answers 0 without an error when the folder did not exist, hence the cause made up
  // for the warning; the reset goes on in both cases.
  if (fs::remove_all(folder, error) == 0 || error) {
    warn_not_removed(error ? error.message()
                           : std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  auto opened = kg_open(folder.string());
  if (!opened) {
    const std::string first = opened.error();
    fs::remove_all(folder, error);
    opened = kg_open(folder.string());
    if (!opened) {
      return std::unexpected("Failed to reinit KG database: " + opened.error() +
                             " (first attempt: " + first + ")");
    }
  }
  held = std::make_shared<KgDatabase>(std::move(*opened));
  if (auto cleared = clear_graph_cache(cache); !cleared) return std::unexpected(cleared.error());
  return std::string("KG database reset successfully.");
}

}  // namespace nusk
