// The tokenizers without a dictionary (contract in tokenizers.hpp).
#include "fts/tokenizers.hpp"

#include <cassert>
#include <vector>

#include <unicode/uchar.h>

#include "fts/utf8.hpp"

namespace drelm {
namespace {

// Bytes reserved up front so that usual tokens need no reallocation; it is no limit, as longer
// tokens grow the string.
constexpr std::size_t kTokenCapacity = 200;

// `done_` rather than the text's length decides the end, which is why an empty text still yields
// its one empty token.
class RawCursor final : public TokenCursor {
 public:
  explicit RawCursor(std::string_view text) : text_(text) {}
  bool move_next() override {
    if (done_) return false;
    done_ = true;
    token_.text.assign(text_);
    token_.offset_from = 0;
    token_.offset_to = text_.size();
    token_.position = 0;
    return true;
  }
  const TextToken& current_token() const override { return token_; }
  TextToken& current_token_mut() override { return token_; }

 private:
  std::string_view text_;
  TextToken token_;
  bool done_ = false;
};

// Maximal runs of characters that `Word` accepts, numbered 0, 1, 2, ...
template <class Word>
class RunCursor final : public TokenCursor {
 public:
  explicit RunCursor(std::string_view text) : text_(text) { token_.text.reserve(kTokenCapacity); }
  bool move_next() override {
    // The position starts at the largest value, so this first step wraps it to 0. It also steps on
    // the call that returns false.
    ++token_.position;
    token_.text.clear();
    std::size_t i = pos_;
    std::size_t start = i;
    while (i < text_.size()) {
      // `start` is kept one character behind `i`, so on a match it marks the accepted character
      // while `i` is already past it. In "Hello, world!" the second call starts at 5, skips the
      // comma and space, and stops with start 7 and i 8.
      start = i;
      if (Word{}(next_char(i))) break;
      start = i;
    }
    // Reached only when no accepted character was left: `start` then equals the text's size, even
    // if trailing separators were skipped.
    if (start >= text_.size()) {
      pos_ = text_.size();
      return false;
    }
    std::size_t end = i;
    while (end < text_.size()) {
      std::size_t next = end;
      // Decodes into a copy so that `end` stays before the character that closes the run; the next
      // call skips it.
      if (!Word{}(next_char(next))) break;
      end = next;
    }
    token_.offset_from = start;
    token_.offset_to = end;
    token_.text.append(text_.substr(start, end - start));
    pos_ = end;
    return true;
  }
  const TextToken& current_token() const override { return token_; }
  TextToken& current_token_mut() override { return token_; }

 private:
  // The character at `i`, moving `i` past it: an ASCII byte read at once, others decoded.
  char32_t next_char(std::size_t& i) const {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative and pass for
    // ASCII.
    const auto b = static_cast<unsigned char>(text_[i]);
    if (b < 0x80) {
      ++i;
      return b;
    }
    return utf8::utf8_next(text_, i);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  TextToken token_;
};

// Repeats the ASCII test of `is_simple_word_char` to spare a call for common text; the two must
// stay in step.
struct SimpleWord {
  bool operator()(char32_t c) const {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return is_simple_word_char(c);
  }
};
struct NotWhitespace {
  bool operator()(char32_t c) const {
    return !(c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ');
  }
};

// Keeps a sliding window of character boundaries in a ring: `cursor_` is the slot of the current
// start, `len_` the next gram length and `bound_` the longest length that start allows. With
// lengths 1 to 2, "abc" fills the ring with 0, 1, 2 and gives "a" and "ab"; boundary 3 then
// replaces 0, giving "b" and "bc"; with none left, `bound_` drops to 1 and gives "c".
class NgramCursor final : public TokenCursor {
 public:
  NgramCursor(std::string_view text, std::size_t min_gram, std::size_t max_gram, bool prefix_only)
      : text_(text), min_gram_(min_gram), prefix_only_(prefix_only) {
    assert(min_gram > 0 && "assertion failed: min_gram > 0");
    token_.text.reserve(kTokenCapacity);
    // The first max_gram + 1 character boundaries; the walk goes on from `next_` later.
    while (ring_.size() <= max_gram && has_boundary()) ring_.push_back(take_boundary());
    // n characters have n + 1 boundaries, so the ring must hold more than `min_gram_` entries:
    // "abc" has 4 and yields nothing for a minimum of 4.
    if (ring_.size() > min_gram_) {
      bound_ = ring_.size() - 1;
      len_ = min_gram_;
    } else {
      empty_ = true;
    }
  }

  bool move_next() override {
    if (empty_) return false;
    if (len_ > bound_) {
      if (has_boundary()) {
        // The slot of the finished start is free and becomes the farthest boundary of the next
        // start.
        ring_[cursor_] = take_boundary();
      } else {
        // The text's end is already in the ring, so the next start has one character fewer ahead
        // of it.
        --bound_;
      }
      cursor_ = (cursor_ + 1) % ring_.size();
      len_ = min_gram_;
    }
    // A later start would have even fewer characters ahead, so the stream ends here. As
    // `min_gram_` is at least 1, this stops `bound_` before it could wrap below 0.
    if (bound_ < min_gram_) {
      empty_ = true;
      return false;
    }
    const std::size_t start = ring_[cursor_];
    // The ring's real size is the modulus, since a short text leaves it with fewer than max_gram +
    // 1 entries.
    const std::size_t end = ring_[(cursor_ + len_) % ring_.size()];
    ++len_;
    // Starts only move forward, so the first one past offset 0 ends a prefix stream.
    if (prefix_only_ && start != 0) {
      empty_ = true;
      return false;
    }
    token_.text.assign(text_.substr(start, end - start));
    token_.offset_from = start;
    token_.offset_to = end;
    token_.position = 0;
    return true;
  }
  const TextToken& current_token() const override { return token_; }
  TextToken& current_token_mut() override { return token_; }

 private:
  bool has_boundary() const { return !walk_done_; }
  // Gives the start of each character and, last and once, the text's end: 0, 1, 2, 3 for "abc",
  // just 0 for an empty text.
  std::size_t take_boundary() {
    const std::size_t at = next_;
    if (next_ >= text_.size()) {
      walk_done_ = true;
    } else {
      utf8::utf8_next(text_, next_);
    }
    return at;
  }

  std::string_view text_;
  std::size_t min_gram_;
  bool prefix_only_;
  std::vector<std::size_t> ring_;
  std::size_t next_ = 0;
  bool walk_done_ = false;
  std::size_t cursor_ = 0;
  std::size_t bound_ = 0;
  std::size_t len_ = 0;
  bool empty_ = false;
  TextToken token_;
};

class RawTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> clone_tokenizer() const override {
    return std::make_unique<RawTokenizer>();
  }
  std::unique_ptr<TokenCursor> open_token_stream(std::string_view text) const override {
    return std::make_unique<RawCursor>(text);
  }
};

template <class Word>
class RunTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> clone_tokenizer() const override {
    return std::make_unique<RunTokenizer>();
  }
  std::unique_ptr<TokenCursor> open_token_stream(std::string_view text) const override {
    return std::make_unique<RunCursor<Word>>(text);
  }
};

class NgramTokenizer final : public Tokenizer {
 public:
  NgramTokenizer(std::size_t min_gram, std::size_t max_gram, bool prefix_only)
      : min_gram_(min_gram), max_gram_(max_gram), prefix_only_(prefix_only) {}
  std::unique_ptr<Tokenizer> clone_tokenizer() const override {
    // Copies the two lengths and the prefix flag; streams keep their own walking state, so nothing
    // else is shared.
    return std::make_unique<NgramTokenizer>(*this);
  }
  std::unique_ptr<TokenCursor> open_token_stream(std::string_view text) const override {
    return std::make_unique<NgramCursor>(text, min_gram_, max_gram_, prefix_only_);
  }

 private:
  std::size_t min_gram_;
  std::size_t max_gram_;
  bool prefix_only_;
};

}  // namespace

// The general category is asked only for characters that are not alphabetic; it lets in digits and
// numbers such as ².
bool is_simple_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::unique_ptr<Tokenizer> make_raw_tokenizer() { return std::make_unique<RawTokenizer>(); }
std::unique_ptr<Tokenizer> make_simple_tokenizer() {
  return std::make_unique<RunTokenizer<SimpleWord>>();
}
std::unique_ptr<Tokenizer> make_whitespace_tokenizer() {
  return std::make_unique<RunTokenizer<NotWhitespace>>();
}
std::unique_ptr<Tokenizer> make_ngram_tokenizer(std::size_t min_gram, std::size_t max_gram,
                                                bool prefix_only) {
  // Asserts vanish when NDEBUG is defined, so callers must keep to these bounds themselves.
  assert(min_gram > 0 && "min_gram must be greater than 0");
  assert(min_gram <= max_gram && "min_gram must not be greater than max_gram");
  return std::make_unique<NgramTokenizer>(min_gram, max_gram, prefix_only);
}

}  // namespace drelm
