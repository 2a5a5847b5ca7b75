// Full-text search over the messages of indexed conversations.
#pragma once

#include <cstdint>
#include <expected>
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

}  // namespace nusk
