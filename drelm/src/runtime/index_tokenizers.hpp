// The tokenizer pipelines of a script's text indices, through the database's shared cache.
//
// The shared cache learns a pipeline under an index name only from a transaction that commits:
// an index created in a script is cached under its name for that script alone until the script
// commits, so a creation that fails or is rolled back leaves nothing behind for a later index of
// the same name. Reads that find no pipeline under the name use the one cached for the index's
// configuration.
#pragma once

#include <span>
#include <string>

#include "fts/pipeline.hpp"
#include "runtime/script_tx.hpp"

namespace drelm {

// The pipeline of the existing index relation `index_relation`, whose manifest holds this
// configuration: the one this script cached under the name, else the one the database cached
// under it, else the one for the configuration. Built afresh, uncached, when the script has no
// cache. Unknown tokenizers and filters are thrown.
TokenPipelinePtr index_pipeline(const ScriptTx& tx, const std::string& index_relation,
                                const TokenizerConfig& tokenizer,
                                std::span<const TokenizerConfig> filters);

// The pipeline of the index relation `index_relation` that this script is creating: the one for
// the configuration (never one cached under the name), then cached under the name for this
// script. Unknown tokenizers and filters are thrown.
TokenPipelinePtr new_index_pipeline(ScriptTx& tx, const std::string& index_relation,
                                    const TokenizerConfig& tokenizer,
                                    std::span<const TokenizerConfig> filters);

// Forgets every pipeline cached under a name, the script's and the database's, now and again
// when the script commits: after an index that used one is removed or moved to another name, a
// pipeline cached under its old name must not serve a new index of that name.
void reset_tokenizers(ScriptTx& tx);

// Hands the script's pipelines to the database's cache under their names; called once the
// script's storage transaction has committed.
void publish_tokenizers(ScriptTx& tx);

}  // namespace drelm
