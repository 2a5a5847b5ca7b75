#include "db/search.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "common/thread.hpp"

#include "db/index_db.hpp"
#include "records/conversation.hpp"
#include "records/text.hpp"

namespace nusk {
namespace {

constexpr const char* kSearch = R"sql(SELECT
c.conversation_id,
c.platform,
c.title,
c.file_path,
snippet(messages_fts, 0, '<mark>', '</mark>', '...', 40) as snippet,
messages_fts.role,
rank
FROM messages_fts
JOIN conversations c ON c.id = CAST(messages_fts.conversation_id AS INTEGER)
WHERE messages_fts MATCH ?1
ORDER BY rank
LIMIT ?2)sql";

std::expected<SearchHit, std::string> read_hit(const sql::Statement& s) {
  SearchHit hit;
  sql::RowReader r(s);
  r.get(0, hit.conversation_id).get(1, hit.platform).get(2, hit.title).get(3, hit.file_path);
  r.get(4, hit.snippet).get(5, hit.role).get(6, hit.rank);
  if (!r.ok()) return std::unexpected(r.error());
  return hit;
}

// The maximal runs of alphanumeric characters of `s` (is_alphanumeric), in order.
std::vector<std::string> alphanumeric_words(std::string_view s) {
  std::vector<std::string> words;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    bool alnum = c >= 0 && is_alphanumeric(static_cast<char32_t>(c));
    if (alnum && !in_word) {
      start = static_cast<std::size_t>(at);
      in_word = true;
    } else if (!alnum && in_word) {
      words.emplace_back(s.substr(start, static_cast<std::size_t>(at) - start));
      in_word = false;
    }
  }
  if (in_word) words.emplace_back(s.substr(start));
  return words;
}

// One merge step: at most 128 pages written, merging on each level of the index that holds two
// segments or more (usermerge 2), so a step holds the lock for milliseconds and the steps end
// with at most one segment a level. Not FTS5's merge of everything into one (a negative page
// count): interleaved with writes, SQLite 3.40's marks the index malformed after some thousand.
constexpr const char* kMergeLevels =
    "INSERT INTO messages_fts (messages_fts, rank) VALUES ('usermerge', 2)";
constexpr const char* kMergeStep =
    "INSERT INTO messages_fts (messages_fts, rank) VALUES ('merge', 128)";

}  // namespace

std::expected<std::size_t, std::string> merge_search_index(IndexDb& db, std::stop_token stop,
                                                           double* longest_step_ms) {
  std::size_t steps = 0;
  // Writes during the merge add segments of their own: they count towards the next one.
  db.search_merged();
  if (auto set = db.locked([](sql::Connection& conn) { return conn.exec(kMergeLevels); }); !set) {
    return sql::fail("Failed to merge the search index: ", set.error());
  }
  // Captures that keep coming add segments as fast as steps merge them: once as many were
  // written during the merge as make the next one due, this one ends and leaves them to it.
  while (!stop.stop_requested() && db.search_writes() < SEARCH_MERGE_AFTER_WRITES) {
    // A step did work when it changed rows beyond its own command row (the way FTS5 tells of
    // a merge's progress).
    auto worked = db.locked([&](sql::Connection& conn) -> std::expected<bool, std::string> {
      const auto began = std::chrono::steady_clock::now();
      const auto before = sqlite3_total_changes64(conn.get());
      if (auto r = conn.exec(kMergeStep); !r) {
        return sql::fail("Failed to merge the search index: ", r.error());
      }
      if (longest_step_ms) {
        const std::chrono::duration<double, std::milli> held =
            std::chrono::steady_clock::now() - began;
        *longest_step_ms = std::max(*longest_step_ms, held.count());
      }
      return sqlite3_total_changes64(conn.get()) - before > 1;
    });
    if (!worked) return std::unexpected(worked.error());
    if (!*worked) break;
    ++steps;
  }
  return steps;
}

void merge_search_index_when_due(IndexDb& db) {
  if (db.note_search_write() < SEARCH_MERGE_AFTER_WRITES) return;
  auto owner = db.weak_from_this().lock();
  if (!owner || !owner->begin_merge()) return;
  auto started = spawn_detached(
      [owner] {
        if (auto merged = merge_search_index(*owner); !merged) {
          logger("nusk_lib::db")->warn("{}", merged.error());
        }
        owner->end_merge();
      },
      DEFAULT_STACK_SIZE, "fts-merge");
  if (!started) owner->end_merge();
}

namespace {

// `words` lower-cased as one FTS5 string ("a b"): a phrase of them, or one term for one word.
// The words hold alphanumeric characters only, so no quote can end the string early.
std::string fts_string(const std::vector<std::string>& words) {
  std::string out = "\"";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += lowercase_text(words[i]);
  }
  return out + "\"";
}

std::string any_word_or_phrase(std::string_view query) {
  std::vector<std::string> terms;
  bool quoted = false;
  while (!query.empty()) {
    const auto quote = query.find('"');
    const std::string_view part = query.substr(0, quote);
    if (quoted) {
      if (auto words = alphanumeric_words(part); !words.empty()) terms.push_back(fts_string(words));
    } else {
      for (const auto& word : alphanumeric_words(part)) {
        if (word == "OR" || word == "AND") continue;
        terms.push_back(fts_string({word}));
      }
    }
    if (quote == std::string_view::npos) break;
    query.remove_prefix(quote + 1);
    quoted = !quoted;
  }
  std::string expression;
  for (const auto& term : terms) {
    if (!expression.empty()) expression += " OR ";
    expression += term;
  }
  return expression;
}

}  // namespace

std::string fts_match_expression(std::string_view query, MatchRule rule) {
  if (rule == MatchRule::AnyWordOrPhrase) return any_word_or_phrase(query);
  std::string expression;
  for (const auto& word : alphanumeric_words(query)) {
    if (!expression.empty()) expression += " AND ";
    expression += lowercase_text(word);
  }
  return expression;
}

std::expected<std::vector<SearchHit>, std::string> search_messages(IndexDb& db,
                                                                   std::string_view query,
                                                                   std::int64_t limit,
                                                                   MatchRule rule) {
  // A damaged index starts its repair (the damage hook); meanwhile searches say what it does.
  if (db.rebuilding()) return std::unexpected(std::string(db.repair_text()));
  auto found =
      db.locked([&](sql::Connection& conn) -> std::expected<std::vector<SearchHit>, std::string> {
        std::string expression = fts_match_expression(query, rule);
        if (expression.empty()) return std::vector<SearchHit>{};
        auto stmt = sql::Statement::prepare(conn, kSearch);
        if (!stmt) return sql::fail("Failed to prepare search query: ", stmt.error());
        auto bound = stmt->bind(1, expression);
        if (bound) bound = stmt->bind(2, limit);
        if (!bound) return sql::fail("Failed to execute search: ", bound.error());
        std::vector<SearchHit> hits;
        for (;;) {
          auto step = stmt->step();
          if (!step) return sql::fail("Failed to read search result: ", step.error());
          if (*step == sql::Step::done) return hits;
          auto hit = read_hit(*stmt);
          if (!hit) return sql::fail("Failed to read search result: ", hit.error());
          hits.push_back(std::move(*hit));
        }
      });
  if (!found && (is_damage_error(found.error()) || is_broken_table_error(found.error())))
    return std::unexpected(std::string(db.repair_text()));
  return found;
}

}  // namespace nusk
