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

// The match expression for a user's query: its alphanumeric words, lower-cased, joined with
// " AND ". Nothing the user types can become a phrase, prefix, column filter or operator.
std::string fts_match_expression(std::string_view query);

// One hit per matching message, best rank first, at most `limit` (negative: no limit), each with
// a snippet of at most 40 tokens marking matches with <mark>...</mark>. A query without any word
// gives an empty list without running a statement. While the index is rebuilt, and when the
// search meets a damaged file (which starts the rebuild), the error is REBUILDING_TEXT.
std::expected<std::vector<SearchHit>, std::string> search_messages(IndexDb& db,
                                                                   std::string_view query,
                                                                   std::int64_t limit);

// Conversations written one at a time (captures) after which the full-text index is merged
// again: each write adds a segment, and a search reads every segment.
inline constexpr std::size_t SEARCH_MERGE_AFTER_WRITES = 500;

// Merges the segments of the full-text index until no level of it holds more than one, in
// steps of a few hundred pages, each under the IndexDb's lock on its own so that captures and
// searches go between them. Ends when a step finds nothing left to merge, or early when `stop`
// is requested.
// Gives the number of steps that merged something. Answers are the same before and after; only
// their speed changes. Never run it on the event loop.
std::expected<std::size_t, std::string> merge_search_index(IndexDb& db, std::stop_token stop = {});

// Called after a conversation was written: once SEARCH_MERGE_AFTER_WRITES were written since
// the last merge and no merge runs, starts merge_search_index on a detached thread that holds
// the IndexDb (only one that a std::shared_ptr owns; otherwise nothing happens).
void merge_search_index_when_due(IndexDb& db);

}  // namespace nusk
