// Reading and writing the front-matter block of vault files.
//
// A block opens with "---" at the very start of the file and ends at the first later line that
// is exactly "---" (a "---" inside a value does not end it). Values that the writer quotes are
// escaped (backslash, double quote, line feed, carriage return as \\ \" \n \r), and a value that
// is one well-formed quoted text is unescaped on reading, so every written value reads back
// equal. Other values, as written by other tools, are read leniently: trimmed, then stripped of
// surrounding double and single quotes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nusk {

// The fields the reader recognises; absent when no line sets them.
struct FrontMatter {
  std::optional<std::string> id;
  std::optional<std::string> platform;
  std::optional<std::string> title;
  std::optional<std::string> model;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> synced;  // the writer's time of writing (RFC 3339, UTC)
};

// Reads the front matter of a whole vault file. Never fails: what it does not recognise stays
// absent. A later line with the same key wins, except that an empty title or updated_at keeps
// the earlier value. Without an "id:" line, the id is that of a "conversation_id:" line (the
// older layout's name for it).
FrontMatter parse_front_matter(std::string_view text);

// The conversation id recorded in a vault file that begins "---\n", or none.
std::optional<std::string> front_matter_id(std::string_view text);

// The text after the front matter: right after the closing "---" when the file has a block,
// otherwise the whole text.
std::string_view vault_body(std::string_view text);

// `text` with its front-matter title set to `title`: every title line of the block replaced,
// a title line added after the opening line when the block has none, or a block holding only
// the title put in front of a text without front matter. The rest is unchanged.
std::string with_front_matter_title(std::string_view text, std::string_view title);

// `text` with the front-matter id `id` when it records none (or an empty one) as
// parse_front_matter reads it: its id lines replaced, a line added after the opening line, or a
// block holding only the id put in front of a text without front matter. A text that records
// an id, or an empty `id`, is returned unchanged.
std::string with_front_matter_id(std::string_view text, std::string_view id);

// The front matter of `text` (from its start up to the body), and the body.
std::pair<std::string_view, std::string_view> split_front_matter(std::string_view text);

// `value` between double quotes with the writer's escapes.
std::string quote_front_matter_value(std::string_view value);

// `value` as written without quotes when it reads back unchanged that way, else quoted.
std::string plain_front_matter_value(std::string_view value);

// Decodes one value as the reader does (after the key's colon, not yet trimmed).
std::string decode_front_matter_value(std::string_view raw);

}  // namespace nusk
