// Keeping a relation's indices in step with one base row, and what that needs prepared once per
// store option. Every walk goes over an index map in name order and stops at the first error;
// index relations are always written through the storage transaction.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "catalog/relation_handle.hpp"
#include "expr/eval.hpp"
#include "fts/pipeline.hpp"
#include "runtime/script_tx.hpp"

namespace drelm {

struct TextExtractor {
  TokenPipelinePtr pipeline;
  BytecodeList code;
};

// Prepared once per store option, before the first row; `stack` is the scratch evaluation stack
// every step reuses.
struct IndexHelpers {
  std::map<std::string, BytecodeList, std::less<>> hnsw_filters;      // only indices with one
  std::map<std::string, TextExtractor, std::less<>> text_extractors;  // full-text and LSH
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> lsh_perms;
  std::vector<DataValue> stack;
};

// The compiled filter of every HNSW index that has one.
void prepare_hnsw_filters(const RelationHandle& base, IndexHelpers& out);
// For every full-text, then every MinHash-LSH index: its tokenizer pipeline (from the script's
// cache, keyed by the index relation's name; built afresh when the script has none) before its
// compiled extractor.
void prepare_text_extractors(ScriptTx& tx, const RelationHandle& base, IndexHelpers& out);
// The seeds of every MinHash-LSH index: its perms read as 32-bit little-endian words.
void prepare_lsh_permutations(const RelationHandle& base, IndexHelpers& out);
// The three in this order, as the writing branches need them.
IndexHelpers prepare_all_index_helpers(ScriptTx& tx, const RelationHandle& base);

bool has_any_index(const RelationHandle& base);

// Plain indices: write the new row's entries / delete the old row's / both (old first).
void plain_index_insert(ScriptTx& tx, const RelationHandle& base, std::span<const DataValue> row);
void plain_index_remove(ScriptTx& tx, const RelationHandle& base, std::span<const DataValue> row);
void index_update_closure(ScriptTx& tx, const RelationHandle& base,
                          std::span<const DataValue> new_row, std::span<const DataValue> old_row);

void fts_remove_closure(ScriptTx& tx, const RelationHandle& base, IndexHelpers& h,
                        std::span<const DataValue> old_row);
void fts_put_closure(ScriptTx& tx, const RelationHandle& base, IndexHelpers& h,
                     std::span<const DataValue> new_row);
void lsh_remove_closure(ScriptTx& tx, const RelationHandle& base,
                        std::span<const DataValue> old_row);
void lsh_put_closure(ScriptTx& tx, const RelationHandle& base, IndexHelpers& h,
                     std::span<const DataValue> new_row);

// Each HNSW index: first the nodes of `old_row` (when given) that `new_row` no longer holds
// (a vector column now null or not a vector, a list of vectors now shorter) leave the graph,
// so that no search or insertion later meets a node without its vector; then `new_row` is put.
void hnsw_put_closure(ScriptTx& tx, const RelationHandle& base, IndexHelpers& h,
                      std::span<const DataValue> new_row, const Tuple* old_row);
// Each HNSW index: every node of the row with these key values leaves the graph.
void hnsw_remove_closure(ScriptTx& tx, const RelationHandle& base, std::span<const DataValue> key);

}  // namespace drelm
