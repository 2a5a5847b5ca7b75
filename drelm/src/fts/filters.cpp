// The seven token filters (contract in filters.hpp).
#include "fts/filters.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <libstemmer.h>
#include <unicode/uchar.h>

#include "drelm/error.hpp"
#include "fts/aho_corasick.hpp"
#include "fts/ascii_fold.hpp"
#include "fts/config_args.hpp"
#include "fts/stop_words.hpp"
#include "fts/utf8.hpp"

namespace drelm {
namespace {

// Only an initial reservation in bytes: a longer text still fits, because the string grows when
// needed.
constexpr std::size_t kBufferCapacity = 100;

// Names are stored in lower case because is_stemmer_language compares them exactly. An algorithm
// missing here, such as "porter", is refused even where libstemmer offers it.
constexpr std::array<std::string_view, 18> kStemmerLanguages = {
    "arabic",  "danish",    "dutch",      "english",  "finnish", "french",
    "german",  "greek",     "hungarian",  "italian",  "norwegian", "portuguese",
    "romanian", "russian",  "spanish",    "swedish",  "tamil",   "turkish"};

// A filter whose streams rewrite each token's text through `Rewrite` into a reused buffer that is
// swapped with the token's text.
template <class Rewrite>
class RewriteFilter final : public TokenFilter {
 public:
  // Rewrite is used through a static function and the filter has no fields, so a newly made object
  // is a complete clone.
  std::unique_ptr<TokenFilter> clone_filter() const override {
    return std::make_unique<RewriteFilter>();
  }
  std::unique_ptr<TokenCursor> wrap_stream(std::unique_ptr<TokenCursor> inner) const override {
    return std::make_unique<Cursor>(std::move(inner));
  }

 private:
  class Cursor final : public FilterCursor {
   public:
    explicit Cursor(std::unique_ptr<TokenCursor> inner) : FilterCursor(std::move(inner)) {
      buffer_.reserve(kBufferCapacity);
    }
    bool move_next() override {
      if (!inner().move_next()) return false;
      TextToken& t = current_token_mut();
      // The swap leaves the token's old string in buffer_, so both allocations are reused for
      // later tokens. The buffer therefore holds stale text at the next call, and a rewrite must
      // clear it before appending.
      if (Rewrite::rewrite(t.text, buffer_)) t.text.swap(buffer_);
      return true;
    }

   private:
    std::string buffer_;
  };
};

// Returns true when `out` holds the new text; all-ASCII texts are changed in place.
struct Lowercase {
  // A text with even one non-ASCII byte goes wholly through lowercase_text, its ASCII letters
  // included: "ÀB" becomes "àb".
  static bool rewrite(std::string& text, std::string& out) {
    if (utf8::is_ascii(text)) {
      for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return false;
    }
    out.clear();
    lowercase_text(text, out);
    return true;
  }
};

// Folds one character at a time and does no Unicode normalisation first, so "e" followed by a
// combining acute accent stays as two characters.
struct AsciiFold {
  static bool rewrite(std::string& text, std::string& out) {
    if (utf8::is_ascii(text)) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
      const char32_t c = utf8::utf8_next(text, i);
      // A replacement can be longer than one character, as "Æ" gives "AE" and "ẞ" gives "SS", so
      // the result is built in `out`. A character without a table entry, such as "™", is copied as
      // it is.
      if (auto r = ascii_fold_char(c)) {
        out.append(*r);
      } else {
        utf8::append_utf8(out, c);
      }
    }
    return true;
  }
};

// Holds just the language name. Each stream creates its own stemmer, because stemming changes the
// stemmer's internal state and streams of one filter may run at the same time.
class StemmerFilter final : public TokenFilter {
 public:
  explicit StemmerFilter(std::string language) : language_(std::move(language)) {}
  std::unique_ptr<TokenFilter> clone_filter() const override {
    return std::make_unique<StemmerFilter>(language_);
  }
  std::unique_ptr<TokenCursor> wrap_stream(std::unique_ptr<TokenCursor> inner) const override {
    return std::make_unique<Cursor>(std::move(inner), language_);
  }

 private:
  class Cursor final : public FilterCursor {
   public:
    Cursor(std::unique_ptr<TokenCursor> inner, const std::string& language)
        : FilterCursor(std::move(inner)), stemmer_(sb_stemmer_new(language.c_str(), "UTF_8")) {
      // A null result can mean an unknown algorithm or a lack of memory, but build_stemmer has
      // already refused unknown names. The destructor does not run after this throw, and with a
      // null stemmer there is nothing to free.
      if (stemmer_ == nullptr) throw std::bad_alloc();
    }
    ~Cursor() override { sb_stemmer_delete(stemmer_); }
    // The cursor owns a raw stemmer pointer, which a copied cursor would delete a second time.
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    bool move_next() override {
      if (!inner().move_next()) return false;
      TextToken& t = current_token_mut();
      const sb_symbol* stem = sb_stemmer_stem(
          stemmer_, reinterpret_cast<const sb_symbol*>(t.text.data()), static_cast<int>(t.text.size()));
      if (stem == nullptr) throw std::bad_alloc();
      // The stem lies in memory owned by the stemmer, which the next call reuses, so it is copied
      // out before the swap. sb_stemmer_length refers to the latest stemming call and must come
      // after it.
      buffer_.assign(reinterpret_cast<const char*>(stem),
                     static_cast<std::size_t>(sb_stemmer_length(stemmer_)));
      t.text.swap(buffer_);
      return true;
    }

   private:
    sb_stemmer* stemmer_;
    std::string buffer_;
  };

  std::string language_;
};

// A filter whose streams pass on only the tokens that `keep` accepts.
template <class Keep>
class DropFilter final : public TokenFilter {
 public:
  explicit DropFilter(Keep keep) : keep_(std::move(keep)) {}
  std::unique_ptr<TokenFilter> clone_filter() const override {
    return std::make_unique<DropFilter>(keep_);
  }
  std::unique_ptr<TokenCursor> wrap_stream(std::unique_ptr<TokenCursor> inner) const override {
    return std::make_unique<Cursor>(std::move(inner), keep_);
  }

 private:
  // The cursor keeps its own copy of the predicate and does not refer back to the filter. For
  // NotStopWord that copy shares the word set by reference count.
  class Cursor final : public FilterCursor {
   public:
    Cursor(std::unique_ptr<TokenCursor> inner, Keep keep)
        : FilterCursor(std::move(inner)), keep_(std::move(keep)) {}
    bool move_next() override {
      // Rejected tokens are skipped within one call, so false means that the inner stream has
      // ended, not that a token was dropped.
      while (inner().move_next()) {
        if (keep_(current_token().text)) return true;
      }
      return false;
    }

   private:
    Keep keep_;
  };
  Keep keep_;
};

// One byte outside the ASCII letters and digits drops the whole token: "a_b" and "héllo" both go.
// An empty text has no such byte and is kept.
struct AlphaNumOnly {
  bool operator()(const std::string& text) const {
    return std::all_of(text.begin(), text.end(), [](char ch) {
      return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    });
  }
};
// The comparison is exact, so a set holding "the" lets "The" pass unless an earlier filter has
// lowered it.
struct NotStopWord {
  std::shared_ptr<const StopWordSet> words;
  bool operator()(const std::string& text) const { return !words->contains(text); }
};
// The limit is exclusive and counts UTF-8 bytes, not characters. With 5, "abcd" stays, while
// "abcde" (5 bytes) and "ééé" (6 bytes) are dropped.
struct ShorterThan {
  std::uint64_t limit;
  bool operator()(const std::string& text) const { return text.size() < limit; }
};

// Turns one inner token into several by queueing its parts. The queue also tells which token is
// current: its last element when it has one, otherwise the inner stream's token, so both accessors
// must make the same choice.
class SplitCompoundFilter final : public TokenFilter {
 public:
  explicit SplitCompoundFilter(std::shared_ptr<const AhoCorasick> matcher)
      : matcher_(std::move(matcher)) {}
  std::unique_ptr<TokenFilter> clone_filter() const override {
    return std::make_unique<SplitCompoundFilter>(matcher_);
  }
  std::unique_ptr<TokenCursor> wrap_stream(std::unique_ptr<TokenCursor> inner) const override {
    return std::make_unique<Cursor>(std::move(inner), matcher_);
  }

 private:
  class Cursor final : public FilterCursor {
   public:
    Cursor(std::unique_ptr<TokenCursor> inner, std::shared_ptr<const AhoCorasick> matcher)
        : FilterCursor(std::move(inner)), matcher_(std::move(matcher)) {}

    bool move_next() override {
      // The last element was served by the previous call and is removed first. The inner stream
      // advances only once no part is left.
      if (!pending_.empty()) pending_.pop_back();
      if (!pending_.empty()) return true;
      if (!inner().move_next()) return false;
      split(inner().current_token());
      return true;
    }
    const TextToken& current_token() const override {
      return pending_.empty() ? FilterCursor::current_token() : pending_.back();
    }
    TextToken& current_token_mut() override {
      return pending_.empty() ? FilterCursor::current_token_mut() : pending_.back();
    }

   private:
    // Covers the text greedily from the left, taking the longest word at each point and never
    // going back to try a shorter one. With "dampf", "schiff" and "fahrt", "dampfschifffahrt" is
    // cut at 0, 5 and 11 and ends at 16. In "dampfschiffahrt" nothing matches at 11, so the token
    // stays whole.
    void split(const TextToken& token) {
      const std::string& text = token.text;
      cuts_.clear();
      std::size_t at = 0;
      while (at < text.size()) {
        auto m = matcher_->find(text, at);
        // The matcher may find a word further on, but that would leave uncovered bytes in between,
        // so only a match starting exactly at `at` counts.
        if (!m || m->start != at) break;
        cuts_.push_back(m->start);
        at = m->end;
      }
      // Leaving the queue empty makes the accessors pass the inner token through unchanged.
      if (text.empty() || at != text.size()) return;
      // Parts are pushed last first, so that pop_back serves them in text order. Each part ends
      // where the next cut starts, and the last one ends with the text.
      for (std::size_t k = cuts_.size(); k-- > 0;) {
        const std::size_t end = k + 1 < cuts_.size() ? cuts_[k + 1] : text.size();
        TextToken part = token;
        part.text = text.substr(cuts_[k], end - cuts_[k]);
        pending_.push_back(std::move(part));
      }
    }

    std::shared_ptr<const AhoCorasick> matcher_;
    std::vector<std::size_t> cuts_;
    std::vector<TextToken> pending_;  // the parts, last part first
  };

  std::shared_ptr<const AhoCorasick> matcher_;
};

std::unique_ptr<TokenFilter> build_stemmer(const TokenizerConfig& c) {
  if (c.args.empty()) throw adhoc_error("Missing first argument `language` to Stemmer");
  auto text = c.args[0].as_str();
  if (!text) throw adhoc_error("First argument `language` to Stemmer must be a string");
  std::string language;
  // Lowering comes before the check, so "EnGlish" is accepted and an error shows the lowered name,
  // "klingon" for "Klingon".
  lowercase_text(*text, language);
  if (!is_stemmer_language(language)) throw adhoc_error("Unsupported language: " + language);
  return std::make_unique<StemmerFilter>(std::move(language));
}

// A string names a built-in list by its language code, while a list gives the words themselves.
// The code is passed on without lowering, unlike the Stemmer's language, so "EN" is refused.
std::unique_ptr<TokenFilter> build_stopwords(const TokenizerConfig& c) {
  constexpr const char* kNeeds = "Filter Stopwords requires language name or a list of stopwords";
  if (c.args.empty()) throw adhoc_error(kNeeds);
  const DataValue& a = c.args[0];
  if (auto code = a.as_str()) {
    return std::make_unique<DropFilter<NotStopWord>>(NotStopWord{stop_words_for_language(*code)});
  }
  if (!a.is_list()) throw adhoc_error(kNeeds);
  auto set = std::make_shared<StopWordSet>();
  for (const DataValue& w : a.get_list()) {
    auto s = w.as_str();
    if (!s) throw adhoc_error("First argument `stopwords` must be a list of strings");
    set->emplace(*s);
  }
  return std::make_unique<DropFilter<NotStopWord>>(NotStopWord{std::move(set)});
}

std::unique_ptr<TokenFilter> build_remove_long(const TokenizerConfig& c) {
  if (c.args.empty()) throw adhoc_error("Missing first argument `min_length`");
  auto n = config_int_arg(c.args[0]);
  if (!n) throw adhoc_error("First argument `min_length` must be an integer");
  // A negative number wraps to a huge unsigned limit: -1 becomes 2^64 - 1 and keeps practically
  // everything. Zero drops every token, since no size is below 0.
  return std::make_unique<DropFilter<ShorterThan>>(ShorterThan{static_cast<std::uint64_t>(*n)});
}

std::unique_ptr<TokenFilter> build_split_compound(const TokenizerConfig& c) {
  if (c.args.empty()) throw adhoc_error("Missing first argument `compound_words_list`");
  constexpr const char* kBad = "First argument `compound_words_list` must be a list of strings";
  if (!c.args[0].is_list()) throw adhoc_error(kBad);
  std::vector<std::string> words;
  for (const DataValue& w : c.args[0].get_list()) {
    auto s = w.as_str();
    if (!s) throw adhoc_error(kBad);
    words.emplace_back(*s);
  }
  std::shared_ptr<const AhoCorasick> matcher;
  // Failures while the matcher is built are reported as configuration errors, like those of the
  // other arguments.
  try {
    matcher = std::make_shared<const AhoCorasick>(words);
  } catch (const std::exception& e) {
    throw adhoc_error(std::string("Failed to load dictionary: ") + e.what());
  }
  return std::make_unique<SplitCompoundFilter>(std::move(matcher));
}

}  // namespace

bool is_stemmer_language(std::string_view name) {
  return std::find(kStemmerLanguages.begin(), kStemmerLanguages.end(), name) !=
         kStemmerLanguages.end();
}

// Appends to `out` without clearing it, so a caller that reuses a string must clear it first.
void lowercase_text(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::utf8_next(text, i);
    // u_tolower returns a single character and would lose the dot of U+0130, so this one is
    // written out as "i" and U+0307. With no context rules, a final capital sigma becomes the
    // ordinary "σ".
    if (c == 0x130) {
      out.append("i\xCC\x87");  // the only unconditional mapping to two characters
    } else {
      utf8::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
  }
}

// Names are matched exactly, case included: "lowercase" is unknown. Filters that take no arguments
// ignore any that are given.
std::unique_ptr<TokenFilter> build_token_filter(const TokenizerConfig& c) {
  const std::string& n = c.name;
  if (n == "Lowercase" || n == "LowerCase") return std::make_unique<RewriteFilter<Lowercase>>();
  if (n == "AsciiFolding") return std::make_unique<RewriteFilter<AsciiFold>>();
  if (n == "Stemmer") return build_stemmer(c);
  if (n == "AlphaNumOnly") return std::make_unique<DropFilter<AlphaNumOnly>>(AlphaNumOnly{});
  if (n == "Stopwords") return build_stopwords(c);
  if (n == "RemoveLong") return build_remove_long(c);
  if (n == "SplitCompoundWords") return build_split_compound(c);
  throw adhoc_error("Unknown token filter: " + n);
}

}  // namespace drelm
