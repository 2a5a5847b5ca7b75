// Keyword extraction: for every conversation, at most eight terms frequent in what the user
// wrote and rare across the vault (TF-IDF), with the user's prompts. Only the title and the
// user's own turns are read. A pure function of its input: no file, no database, no lock, and
// it cannot fail.
//
// Body lines: a line is a turn heading ("### You", "### Assistant", "**User:**", ...) only when
// it begins with the marker itself; a line with leading blanks stays text (the vault writer
// escapes message lines that would read as headings that way).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/stored.hpp"

namespace nusk {

// One conversation as the extraction reads it.
struct KeywordDocument {
  std::string conv_id;
  std::string title;
  std::string platform;
  std::string body;  // the file's text after its front matter
};

struct VaultDocument;
// The vault's documents as the extraction reads them, keyed by their conversation ids.
std::vector<KeywordDocument> keyword_documents(const std::vector<VaultDocument>& documents);

// One record per document, in input order; keywords highest score first, ties by term bytes.
std::vector<ConversationKeywords> extract_keywords(const std::vector<KeywordDocument>& documents);

// The terms of a text, in text order (each at least 4 bytes, not a stop word).
std::vector<std::string> tokenize_keywords(std::string_view text);

// Full lower case, then every character that is neither alphabetic nor numeric removed from
// both ends: "(Hello-World!)" gives "hello-world".
std::string to_lowercase_owned(std::string_view piece);

// The name a keyword's entity gets: letters and digits lower-cased, every other character a
// space, runs of spaces collapsed, none leading or trailing ("GPT-4" gives "gpt 4").
std::string keyword_matching_form(std::string_view term);

// True when a lower-cased term must be dropped (dotted or snake_case names, LaTeX words, long
// hexadecimal runs, terms under 4 bytes, filler words, plain numbers).
bool is_stopword(std::string_view term);

}  // namespace nusk
