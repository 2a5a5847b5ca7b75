// Keyword extraction: for every conversation, at most eight terms frequent in what the user
// wrote and rare across the vault (TF-IDF), with the user's prompts. Only the title and the
// user's own turns are read. A pure function of its input: no file, no database, no lock, and
// it cannot fail.
//
// Body lines: a line is a turn heading ("### You", "### Assistant", "**User:**", ...) only when
// it begins with the marker itself; a line with leading blanks stays text (the vault writer
// escapes message lines that would read as headings that way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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

// extract_keywords fed one document at a time, for a caller that reads the vault in batches: it
// keeps of each document its counts (by term number, each term's text once for the whole vault),
// its names and its user prompts (or only the first, which is all the topic steps read), never
// its text. finish() gives what extract_keywords gives for the same documents in the same order.
class KeywordExtractor {
 public:
  enum class Prompts { all, first };
  explicit KeywordExtractor(Prompts prompts = Prompts::all) : prompts_(prompts) {}
  void add(const KeywordDocument& document);
  std::size_t size() const { return documents_.size(); }
  std::vector<ConversationKeywords> finish() &&;

 private:
  struct Count {
    std::uint32_t term;
    std::uint32_t count;
    bool in_title;  // first met in the title (the source a keyword names)
  };
  struct Counted {
    std::string conv_id, title, platform;
    std::vector<Count> counts;
    std::vector<std::string> prompts;
  };
  Prompts prompts_;
  std::unordered_map<std::string, std::uint32_t> numbers_;
  std::vector<const std::string*> terms_;       // by number: the keys of numbers_
  std::vector<std::uint32_t> document_counts_;  // by number: the documents that hold the term
  std::vector<Counted> documents_;
};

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
