#pragma once
// Text analysers: a tokenizer and its filters built from an index's configuration, the
// database's cache of built analysers, and token windows.
//
// Contract:
// - A `TokenPipeline` is immutable once built and shared by reference count; any number of
//   threads may analyse texts with it at once (all text state lives in the streams).
// - Building fails with the ad-hoc error of the first bad part: the tokenizer first ("Unknown
//   tokenizer: <name>" or its argument messages), then each filter in list order.
// - `PipelineCache` locks: `by_config_digest_` before `by_index_name_`, never the other way; a
//   pipeline is built with no lock held. The cache is not transactional: entries by name come
//   from committed transactions only (runtime/index_tokenizers.hpp), entries by configuration
//   are right for any index of that configuration.
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/index_manifest.hpp"
#include "fts/token.hpp"

namespace drelm {

struct TokenPipeline {
  std::unique_ptr<Tokenizer> tokenizer;
  std::vector<std::unique_ptr<TokenFilter>> filters;
  // Set by build_token_pipeline when the tokenizer is Simple and the one filter Lowercase: over
  // a text of ASCII bytes only, the tokens are then the maximal runs of ASCII letters and digits,
  // lowered, numbered from 0, which a caller may cut itself rather than through the streams.
  bool ascii_runs_lowered = false;

  // The tokenizer's stream over `text`, wrapped by each filter in list order.
  std::unique_ptr<TokenCursor> analyse_text(std::string_view text) const;
};
using TokenPipelinePtr = std::shared_ptr<const TokenPipeline>;

// The tokenizer `config` names ("Raw", "Simple", "Whitespace", "NGram", "Cangjie").
std::unique_ptr<Tokenizer> build_tokenizer(const TokenizerConfig& config);
// The tokenizer, then each filter; the first failure is thrown.
TokenPipelinePtr build_token_pipeline(const TokenizerConfig& tokenizer,
                                      std::span<const TokenizerConfig> filters);

// SHA-256 over the tokenizer's name, the key encodings of its arguments, then each filter's name
// and the key encodings of its arguments, all concatenated without separators.
std::string config_digest(const TokenizerConfig& tokenizer,
                          std::span<const TokenizerConfig> filters);

class TokenizerCache {
 public:
  // The pipeline cached under `index_name` (the full index relation name, "base:index"), else
  // the one cached for an equal configuration (then also cached under the name), else a newly
  // built one cached under both. A cached name is not checked against `tokenizer`/`filters`.
  TokenPipelinePtr get_or_build_tokenizer(const std::string& index_name,
                                          const TokenizerConfig& tokenizer,
                                          std::span<const TokenizerConfig> filters);
  // The pipeline cached under `index_name`, or null.
  TokenPipelinePtr find(const std::string& index_name);
  // The pipeline cached for an equal configuration, else a newly built one cached for it; no
  // name is read or cached.
  TokenPipelinePtr by_config(const TokenizerConfig& tokenizer,
                             std::span<const TokenizerConfig> filters);
  // Caches `pipeline` under `index_name`, replacing what was there.
  void remember(const std::string& index_name, TokenPipelinePtr pipeline);
  // Empties both maps (a full-text or MinHash-LSH index was removed).
  void clear();

 private:
  std::shared_mutex by_index_name_mu_;
  std::unordered_map<std::string, TokenPipelinePtr> by_index_name_;
  std::shared_mutex by_config_digest_mu_;
  std::unordered_map<std::string, TokenPipelinePtr> by_config_digest_;
};
using PipelineCache = TokenizerCache;

inline TokenPipelinePtr get_or_build_tokenizer(TokenizerCache& cache, const std::string& index_name,
                                               const TokenizerConfig& tokenizer,
                                               std::span<const TokenizerConfig> filters) {
  return cache.get_or_build_tokenizer(index_name, tokenizer, filters);
}

// The token texts of `text` in order, through `pipeline`.
std::vector<std::string> analyse_token_texts(const TokenPipeline& pipeline, std::string_view text);

// The distinct windows of n consecutive token texts of `text`: with n = 1 each token alone (no
// token: no window); with n at least the number of tokens T, the one window of all T tokens
// (possibly empty); otherwise the windows starting at tokens 0 .. T - n. A window size of 0 with
// at least one token fails with "window size must be non-zero".
using TokenWindow = std::vector<std::string>;
std::set<TokenWindow> tokenize_windows(const TokenPipeline& pipeline, std::string_view text,
                                       std::size_t n);

}  // namespace drelm
