#include "runtime/index_tokenizers.hpp"

namespace drelm {

TokenPipelinePtr index_pipeline(ScriptTx& tx, const std::string& index_relation,
                                const TokenizerConfig& tokenizer,
                                std::span<const TokenizerConfig> filters) {
  if (!tx.tokenizers) return build_token_pipeline(tokenizer, filters);
  return get_or_build_tokenizer(*tx.tokenizers, index_relation, tokenizer, filters);
}

void reset_tokenizers(ScriptTx& tx) {
  if (tx.tokenizers) tx.tokenizers->clear();
}

}  // namespace drelm
