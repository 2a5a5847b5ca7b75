// The tokenizer pipelines of a script's text indices, through the database's shared cache.
#pragma once

#include <span>
#include <string>

#include "fts/pipeline.hpp"
#include "runtime/script_tx.hpp"

namespace drelm {

// The pipeline cached under the index relation's name (built and cached on first use); built
// afresh, uncached, when the script has no cache. Unknown tokenizers and filters are thrown.
TokenPipelinePtr index_pipeline(ScriptTx& tx, const std::string& index_relation,
                                const TokenizerConfig& tokenizer,
                                std::span<const TokenizerConfig> filters);

// Forgets every cached pipeline: after an index that used one is removed or moved to another
// name, a pipeline cached under its old name must not serve a new index of that name.
void reset_tokenizers(ScriptTx& tx);

}  // namespace drelm
