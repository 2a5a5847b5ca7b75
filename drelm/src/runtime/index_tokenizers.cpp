/*
 * Picks the pipeline for a text index: the script's own entry under the name, then the shared
 * cache's, then the one for the configuration. Creation writes a name only to the script's map,
 * which publish_tokenizers copies to the shared cache and empties. A reset clears both and sets a
 * flag that publishing acts on.
 */
#include "runtime/index_tokenizers.hpp"

namespace drelm {

TokenPipelinePtr index_pipeline(const ScriptTx& tx, const std::string& index_relation,
                                const TokenizerConfig& tokenizer,
                                std::span<const TokenizerConfig> filters) {
  if (!tx.tokenizers) return build_token_pipeline(tokenizer, filters);
  if (auto own = tx.own_tokenizers.find(index_relation); own != tx.own_tokenizers.end()) {
    return own->second;
  }
  if (TokenPipelinePtr named = tx.tokenizers->find(index_relation)) return named;
  return tx.tokenizers->by_config(tokenizer, filters);
}

TokenPipelinePtr new_index_pipeline(ScriptTx& tx, const std::string& index_relation,
                                    const TokenizerConfig& tokenizer,
                                    std::span<const TokenizerConfig> filters) {
  if (!tx.tokenizers) return build_token_pipeline(tokenizer, filters);
  TokenPipelinePtr pipeline = tx.tokenizers->by_config(tokenizer, filters);
  tx.own_tokenizers.insert_or_assign(index_relation, pipeline);
  return pipeline;
}

void reset_tokenizers(ScriptTx& tx) {
  tx.own_tokenizers.clear();
  if (!tx.tokenizers) return;
  tx.tokenizers->clear();
  tx.tokenizers_reset = true;
}

void publish_tokenizers(ScriptTx& tx) {
  if (!tx.tokenizers) return;
  // Clearing again drops names cached since the reset; it must precede the loop, or it would
  // forget the names added here.
  if (tx.tokenizers_reset) tx.tokenizers->clear();
  for (const auto& [name, pipeline] : tx.own_tokenizers) tx.tokenizers->remember(name, pipeline);
  tx.own_tokenizers.clear();
  tx.tokenizers_reset = false;
}

}  // namespace drelm
