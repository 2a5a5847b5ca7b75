#pragma once
// Tokens, token streams, tokenizers and token filters of the text analysers.
//
// Contract:
// - A stream borrows the text it analyses and owns its current token. It starts before its first
//   token (`position` at the largest value, so the first token's position wraps to 0) and is
//   finished at the first `move_next` that returns false; calling it again after that is not
//   allowed.
// - Offsets count bytes of the analysed text. As a tokenizer makes a token, its text is exactly
//   the bytes from `offset_from` to `offset_to`; filters may rewrite the text but never change
//   offsets, positions or spans.
// - Tokenizer and filter objects are immutable after they are built and may serve any number of
//   streams on any threads at once; each stream belongs to one thread.
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace drelm {

struct TextToken {
  std::string text;
  std::size_t offset_from = 0;
  std::size_t offset_to = 0;
  std::size_t position = std::numeric_limits<std::size_t>::max();
  std::size_t position_span = 1;
};

class TokenCursor {
 public:
  virtual ~TokenCursor() = default;
  // Moves to the next token; false when none is left.
  virtual bool move_next() = 0;
  virtual const TextToken& current_token() const = 0;
  virtual TextToken& current_token_mut() = 0;

  // `move_next`, then the current token, or nullptr at the end.
  const TextToken* next_token() { return move_next() ? &current_token() : nullptr; }
  void for_each_token(const std::function<void(const TextToken&)>& sink) {
    while (move_next()) sink(current_token());
  }
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual std::unique_ptr<Tokenizer> clone_tokenizer() const = 0;
  // A stream over `text`, which must outlive it.
  virtual std::unique_ptr<TokenCursor> open_token_stream(std::string_view text) const = 0;
};

class TokenFilter {
 public:
  virtual ~TokenFilter() = default;
  // A copy sharing any table (stop words, compound words) with this filter.
  virtual std::unique_ptr<TokenFilter> clone_filter() const = 0;
  // The filtering stream over `inner`, which it owns.
  virtual std::unique_ptr<TokenCursor> wrap_stream(std::unique_ptr<TokenCursor> inner) const = 0;
};

// A filtering stream whose current token is its inner stream's.
class FilterCursor : public TokenCursor {
 public:
  explicit FilterCursor(std::unique_ptr<TokenCursor> inner) : inner_(std::move(inner)) {}
  const TextToken& current_token() const override { return inner_->current_token(); }
  TextToken& current_token_mut() override { return inner_->current_token_mut(); }

 protected:
  TokenCursor& inner() { return *inner_; }

 private:
  std::unique_ptr<TokenCursor> inner_;
};

}  // namespace drelm
