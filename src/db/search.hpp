// Full-text search over the messages of indexed conversations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nusk {

class IndexDb;
struct SearchHit;

// How a query's words combine: the Search page's rule, where a message holds every word, or the
// agent's, where it holds any word or quoted phrase and the best matches come first.
enum class MatchRule { AllWords, AnyWordOrPhrase };

// The match expression for a query. AllWords: its alphanumeric words, lower-cased, joined with
// " AND ". AnyWordOrPhrase: each text between double quotes is a phrase of its words, each other
// word a term, all joined with " OR " (a lone "OR" or "AND" between them is a connective and is
// dropped); every term and phrase is written as an FTS5 string of alphanumeric words only. In
// both, nothing of the query can become a prefix, column filter or operator of its own.
std::string fts_match_expression(std::string_view query, MatchRule rule = MatchRule::AllWords);

// One hit per message matching the query under `rule`, best rank first, at most `limit` (negative:
// no limit), each with a snippet of at most 40 tokens marking matches with <mark>...</mark>. A
// query without any word gives an empty list without running a statement. While a repair runs,
// and when the search meets a damaged file or a broken table (which starts the repair), the error
// is the repair's (IndexDb::repair_text).
std::expected<std::vector<SearchHit>, std::string> search_messages(
    IndexDb& db, std::string_view query, std::int64_t limit, MatchRule rule = MatchRule::AllWords);

// Conversations written one at a time (captures) after which the full-text index is merged
// again: each write adds a segment, and a search reads every segment.
inline constexpr std::size_t SEARCH_MERGE_AFTER_WRITES = 500;

// Merges the segments of the full-text index until no level of it holds more than one, in
// steps of a few hundred pages, each under the IndexDb's lock on its own so that captures and
// searches go between them. Ends when a step finds nothing left to merge, or early when `stop`
// is requested or SEARCH_MERGE_AFTER_WRITES conversations were written while it ran (captures
// that keep coming would otherwise keep it going).
// Gives the number of steps that merged something. Answers are the same before and after; only
// their speed changes. Never run it on the event loop.
// `longest_step_ms`, when given, receives the longest time one step held the index: the longest a
// capture can wait on the merge.
std::expected<std::size_t, std::string> merge_search_index(IndexDb& db, std::stop_token stop = {},
                                                           double* longest_step_ms = nullptr);

// Called after a conversation was written: once SEARCH_MERGE_AFTER_WRITES were written since
// the last merge and no merge runs, starts merge_search_index on a detached thread that holds
// the IndexDb (only one that a std::shared_ptr owns; otherwise nothing happens).
void merge_search_index_when_due(IndexDb& db);

}  // namespace nusk
