// Analysers, their configuration and cache, and token windows (contract in pipeline.hpp).
#include "fts/pipeline.hpp"

#include <mutex>

#include <openssl/sha.h>

#include "data/memcmp.hpp"
#include "drelm/error.hpp"
#include "fts/chinese_tokenizer.hpp"
#include "fts/config_args.hpp"
#include "fts/filters.hpp"
#include "fts/tokenizers.hpp"

namespace drelm {
namespace {

// With one argument both bounds are equal, so NGram(3) yields only 3-grams; with none both are 1.
// Arguments after the third are ignored.
std::unique_ptr<Tokenizer> build_ngram(const TokenizerConfig& c) {
  const auto& a = c.args;
  std::int64_t min_gram = 1;
  if (!a.empty()) {
    auto v = config_int_arg(a[0]);
    if (!v) throw adhoc_error("First argument `min_gram` must be an integer");
    min_gram = *v;
  }
  std::int64_t max_gram = min_gram;
  if (a.size() > 1) {
    auto v = config_int_arg(a[1]);
    if (!v) throw adhoc_error("Second argument `max_gram` must be an integer");
    max_gram = *v;
  }
  bool prefix_only = false;
  if (a.size() > 2) {
    if (!a[2].is_bool()) throw adhoc_error("Third argument `prefix_only` must be a boolean");
    prefix_only = a[2].get_bool();
  }
  // The range checks come after all type checks, so a wrong type is reported first. They also keep
  // negative numbers out of the unsigned casts below, where they would become huge sizes.
  if (min_gram < 1) throw adhoc_error("min_gram must be >= 1");
  if (max_gram < min_gram) throw adhoc_error("max_gram must be >= min_gram");
  return make_ngram_tokenizer(static_cast<std::size_t>(min_gram),
                              static_cast<std::size_t>(max_gram), prefix_only);
}

std::unique_ptr<Tokenizer> build_chinese(const TokenizerConfig& c) {
  const auto& a = c.args;
  bool use_hmm = false;
  // The second argument is checked before the first, so when both are bad the error names
  // `use_hmm`.
  if (a.size() >= 2) {
    if (!a[1].is_bool()) throw adhoc_error("Second argument `use_hmm` to Cangjie must be a boolean");
    use_hmm = a[1].get_bool();
  }
  ChineseCutKind kind = ChineseCutKind::Default;
  if (!a.empty()) {
    auto text = a[0].as_str();
    if (!text) throw adhoc_error("First argument `kind` to Cangjie must be a string");
    auto k = chinese_cut_kind_from_text(*text);
    if (!k) throw adhoc_error("Unknown Cangjie kind: " + std::string(*text));
    kind = *k;
  }
  return make_chinese_tokenizer(kind, use_hmm);
}

// Every argument is included, even those a builder ignores, and names go in as spelled.
// "Lowercase" and "LowerCase" thus get separate cache entries although they build the same filter.
void digest_part(std::string& buf, const TokenizerConfig& c) {
  buf.append(c.name);
  for (const DataValue& v : c.args) encode_value_key(buf, v);
}

}  // namespace

std::unique_ptr<TokenCursor> TokenPipeline::analyse_text(std::string_view text) const {
  auto stream = tokenizer->open_token_stream(text);
  // Each filter takes ownership of the stream so far, so the last filter is the outermost: a token
  // passes through the filters in list order, and the caller pulls from the last one.
  for (const auto& f : filters) stream = f->wrap_stream(std::move(stream));
  return stream;
}

std::unique_ptr<Tokenizer> build_tokenizer(const TokenizerConfig& c) {
  const std::string& n = c.name;
  if (n == "Raw") return make_raw_tokenizer();
  if (n == "Simple") return make_simple_tokenizer();
  if (n == "Whitespace") return make_whitespace_tokenizer();
  if (n == "NGram") return build_ngram(c);
  if (n == "Cangjie") return build_chinese(c);
  throw adhoc_error("Unknown tokenizer: " + n);
}

TokenPipelinePtr build_token_pipeline(const TokenizerConfig& tokenizer,
                                      std::span<const TokenizerConfig> filters) {
  auto p = std::make_shared<TokenPipeline>();
  p->tokenizer = build_tokenizer(tokenizer);
  p->filters.reserve(filters.size());
  for (const auto& f : filters) p->filters.push_back(build_token_filter(f));
  // Decided from the names alone, so a new spelling of the Lowercase filter must be added here
  // too. A second filter of any kind turns the shortcut off.
  p->ascii_runs_lowered = tokenizer.name == "Simple" && filters.size() == 1 &&
                          (filters[0].name == "Lowercase" || filters[0].name == "LowerCase");
  return p;
}

std::string config_digest(const TokenizerConfig& tokenizer,
                          std::span<const TokenizerConfig> filters) {
  std::string buf;
  digest_part(buf, tokenizer);
  for (const auto& f : filters) digest_part(buf, f);
  // The digest is 32 raw bytes, not hex text, and may contain zero bytes, so it must be handled by
  // its length.
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(buf.data()), buf.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

TokenPipelinePtr TokenizerCache::get_or_build_tokenizer(const std::string& index_name,
                                                        const TokenizerConfig& tokenizer,
                                                        std::span<const TokenizerConfig> filters) {
  // Each of the three steps takes and releases its own lock. Two threads may both miss the name,
  // but by_config hands both the same pipeline, so the later remember changes nothing unless the
  // maps were cleared in between.
  if (TokenPipelinePtr named = find(index_name)) return named;
  TokenPipelinePtr pipeline = by_config(tokenizer, filters);
  remember(index_name, pipeline);
  return pipeline;
}

TokenPipelinePtr TokenizerCache::find(const std::string& index_name) {
  std::shared_lock lock(by_index_name_mu_);
  auto it = by_index_name_.find(index_name);
  // The shared pointer is copied while the lock is still held, so the pipeline stays alive even if
  // clear() runs right afterwards.
  return it == by_index_name_.end() ? nullptr : it->second;
}

TokenPipelinePtr TokenizerCache::by_config(const TokenizerConfig& tokenizer,
                                           std::span<const TokenizerConfig> filters) {
  const std::string digest = config_digest(tokenizer, filters);
  {
    // The block ends the shared lock before the exclusive one is taken: a shared_mutex cannot be
    // upgraded, and holding on to the shared lock would block this thread on itself.
    std::shared_lock lock(by_config_digest_mu_);
    if (auto it = by_config_digest_.find(digest); it != by_config_digest_.end()) return it->second;
  }
  // Building can be slow or throw, so it happens without a lock, and a failure leaves the cache as
  // it was.
  TokenPipelinePtr built = build_token_pipeline(tokenizer, filters);
  std::unique_lock lock(by_config_digest_mu_);
  // A pipeline built meanwhile by another thread wins, so that one configuration has one.
  return by_config_digest_.try_emplace(digest, std::move(built)).first->second;
}

void TokenizerCache::remember(const std::string& index_name, TokenPipelinePtr pipeline) {
  std::unique_lock lock(by_index_name_mu_);
  by_index_name_.insert_or_assign(index_name, std::move(pipeline));
}

// The name lock is released before the other is taken, so the two are not held together. Callers
// that already hold a pipeline keep it through their own reference.
void TokenizerCache::clear() {
  {
    std::unique_lock lock(by_index_name_mu_);
    by_index_name_.clear();
  }
  std::unique_lock lock(by_config_digest_mu_);
  by_config_digest_.clear();
}

std::vector<std::string> analyse_token_texts(const TokenPipeline& pipeline, std::string_view text) {
  std::vector<std::string> out;
  auto stream = pipeline.analyse_text(text);
  while (stream->move_next()) out.push_back(stream->current_token().text);
  return out;
}

std::set<TokenWindow> tokenize_windows(const TokenPipeline& pipeline, std::string_view text,
                                       std::size_t n) {
  std::vector<std::string> tokens = analyse_token_texts(pipeline, text);
  std::set<TokenWindow> out;
  // Handled apart because the general path would turn a text without tokens into one empty window,
  // whereas n = 1 must give no window at all.
  if (n == 1) {
    for (auto& t : tokens) out.insert(TokenWindow{std::move(t)});
    return out;
  }
  // With no tokens a size of 0 is let through, and the next test, 0 >= 0, yields the single empty
  // window.
  if (n == 0 && !tokens.empty()) throw adhoc_error("window size must be non-zero");
  if (n >= tokens.size()) {
    out.insert(std::move(tokens));
    return out;
  }
  // Tokens a, b, c with n = 2 give the windows {a, b} and {b, c}. Equal windows merge in the set,
  // so a, b, a, b gives two windows from three starting points.
  for (std::size_t i = 0; i + n <= tokens.size(); ++i) {
    out.emplace(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                tokens.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  return out;
}

}  // namespace drelm
