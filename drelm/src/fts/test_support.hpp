/*
 * Turns token streams into plain values that tests can compare and print. A cursor is drained into
 * Tok records, which own their text and so outlive the stream, and the record list can be reduced
 * to its texts. Configurations built from names and arguments feed the pipeline builder.
 */
#pragma once
// Helpers of the text-analysis tests: tokens as comparable records, pipelines from names.
#include <ostream>
#include <string>
#include <vector>

#include "fts/pipeline.hpp"

namespace drelm::fts_test {

// Leaves out `position_span`, so comparisons say nothing about it. Failures print as 'abc'@0-3#0:
// text, byte range, position.
struct Tok {
  std::string text;
  std::size_t from = 0, to = 0, pos = 0;
  friend bool operator==(const Tok&, const Tok&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "'" << t.text << "'@" << t.from << "-" << t.to << "#" << t.pos;
  }
};

// Needs a cursor that has not been advanced, or the first tokens are missing, and leaves it
// finished, so it must not be drained again.
inline std::vector<Tok> drain(TokenCursor& c) {
  std::vector<Tok> out;
  while (c.move_next()) {
    const TextToken& t = c.current_token();
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  }
  return out;
}

inline std::vector<Tok> run(const Tokenizer& t, std::string_view text) {
  auto c = t.open_token_stream(text);
  return drain(*c);
}

inline std::vector<std::string> texts(const std::vector<Tok>& toks) {
  std::vector<std::string> out;
  for (const auto& t : toks) out.push_back(t.text);
  return out;
}

inline TokenizerConfig cfg(std::string name, std::vector<DataValue> args = {}) {
  return TokenizerConfig{std::move(name), std::move(args)};
}

// The token texts of `text` through the tokenizer and filters named.
inline std::vector<std::string> analyse(const TokenizerConfig& tok,
                                        const std::vector<TokenizerConfig>& filters,
                                        std::string_view text) {
  // The temporary pipeline lives until the call has returned.
  return analyse_token_texts(*build_token_pipeline(tok, filters), text);
}

}  // namespace drelm::fts_test
