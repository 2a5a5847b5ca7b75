/*
 * Turns a change to one base row into writes on the relation's plain, full-text, MinHash-LSH and
 * HNSW indices. The prepare functions fill an IndexHelpers keyed by index name, and the closures
 * that take one look their entries up by the same names, so it must be prepared from the same set
 * of indices before the first row. Plain upkeep and the removals from LSH and HNSW indices need no
 * helpers. Removing plain or full-text entries takes the old row's values, so the caller must have
 * read them before they are lost.
 */
#include "query/mutation/index_upkeep.hpp"

#include <algorithm>

#include "runtime/fts_index.hpp"
#include "runtime/hnsw.hpp"
#include "runtime/index_build.hpp"
#include "runtime/index_tokenizers.hpp"
#include "runtime/minhash_lsh.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {
namespace {

// The whole entry lives in the key and its value is empty. `mapping` picks from the row, so
// deleting an entry requires the same column values that wrote it.
Bytes plain_entry_key(const PlainIndexEntry& e, std::span<const DataValue> row) {
  return encode_key_for_store(*e.relation, project_row(row, e.mapping));
}

// The graph nodes a row holds for one index: one per vector column, one per vector of a list.
std::vector<CompoundKey> hnsw_nodes(const HnswIndexManifest& m, std::size_t n_keys,
                                    std::span<const DataValue> row) {
  std::vector<CompoundKey> out;
  const Tuple key(row.begin(),
                  row.begin() + static_cast<std::ptrdiff_t>(std::min(n_keys, row.size())));
  // Fields are positions in the full row, keys included. For a row of id, text, v, vs with fields
  // 2 and 3, a vector in v gives (key, 2, -1) and two vectors in vs give (key, 3, 0) and (key, 3,
  // 1).
  for (std::uint64_t field : m.vec_fields) {
    if (field >= row.size()) continue;
    const DataValue& v = row[field];
    if (v.is_vec()) {
      out.push_back(CompoundKey{key, field, -1});
    } else if (v.is_list()) {
      auto items = v.get_list();
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The index is the place in the list, not a count of vectors: a vector, a null and a
        // vector give 0 and 2.
        if (items[i].is_vec()) out.push_back(CompoundKey{key, field, static_cast<std::int32_t>(i)});
      }
    }
  }
  return out;
}

// Throws LockMissing when `base`'s writers must run one at a time and this one runs beside others,
// or without its lock (script_tx.hpp).
void require_serial_writers(const ScriptTx& tx, const RelationHandle& base) {
  if (!tx.serial_upkeep) return;
  require_relation_lock(tx, base.name);
  // The binary search relies on `shared_relations` being sorted by name.
  if (std::binary_search(tx.shared_relations.begin(), tx.shared_relations.end(), base.name)) {
    throw LockMissing{base.name, true};
  }
}

}  // namespace

void prepare_hnsw_filters(const RelationHandle& base, IndexHelpers& out) {
  for (const auto& [name, e] : base.hnsw_indices) {
    // An index without a filter gets no entry, which hnsw_put_closure reads as an empty filter.
    if (!e.manifest.index_filter) continue;
    out.hnsw_filters.emplace(name, compile_index_expr(*e.manifest.index_filter, base.metadata));
  }
}

void prepare_text_extractors(ScriptTx& tx, const RelationHandle& base, IndexHelpers& out) {
  auto add = [&](const std::string& name, const RelationHandle& index, const std::string& extractor,
                 const TokenizerConfig& tokenizer, const std::vector<TokenizerConfig>& filters) {
    TokenPipelinePtr pipeline = index_pipeline(tx, index.name, tokenizer, filters);
    // Full-text and LSH indices share this map, so a name must be unique across both kinds:
    // emplace keeps the first entry.
    out.text_extractors.emplace(
        name, TextExtractor{std::move(pipeline), compile_index_expr(extractor, base.metadata)});
  };
  for (const auto& [name, e] : base.fts_indices) {
    add(name, *e.relation, e.manifest.extractor, e.manifest.tokenizer, e.manifest.filters);
  }
  for (const auto& [name, e] : base.lsh_indices) {
    add(name, *e.relation, e.manifest.extractor, e.manifest.tokenizer, e.manifest.filters);
  }
}

void prepare_lsh_permutations(const RelationHandle& base, IndexHelpers& out) {
  for (const auto& [name, e] : base.lsh_indices) {
    const auto& p = e.manifest.perms;
    std::vector<std::uint32_t> words(p.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Assembling the word byte by byte gives the same seeds on any host byte order: bytes 1, 2,
      // 0, 0 make 1 + 2 * 256 = 513. Each byte is widened to unsigned 32 bits first, so a top byte
      // of 128 or more does not shift into a sign bit.
      words[i] = std::uint32_t{p[4 * i]} | std::uint32_t{p[4 * i + 1]} << 8 |
                 std::uint32_t{p[4 * i + 2]} << 16 | std::uint32_t{p[4 * i + 3]} << 24;
    }
    out.lsh_perms.emplace(name, std::move(words));
  }
}

IndexHelpers prepare_all_index_helpers(ScriptTx& tx, const RelationHandle& base) {
  IndexHelpers h;
  prepare_hnsw_filters(base, h);
  prepare_text_extractors(tx, base, h);
  prepare_lsh_permutations(base, h);
  return h;
}

bool has_any_index(const RelationHandle& base) { return relation_has_indices(base); }

void plain_index_insert(ScriptTx& tx, const RelationHandle& base, std::span<const DataValue> row) {
  for (const auto& [name, e] : base.indices) tx.storage().put(plain_entry_key(e, row), {});
}

void plain_index_remove(ScriptTx& tx, const RelationHandle& base, std::span<const DataValue> row) {
  for (const auto& [name, e] : base.indices) tx.storage().del(plain_entry_key(e, row));
}

void index_update_closure(ScriptTx& tx, const RelationHandle& base,
                          std::span<const DataValue> new_row, std::span<const DataValue> old_row) {
  for (const auto& [name, e] : base.indices) {
    // The delete must come first. When no indexed column changed, both keys are equal, and the
    // opposite order would erase the entry just written.
    tx.storage().del(plain_entry_key(e, old_row));
    tx.storage().put(plain_entry_key(e, new_row), {});
  }
}

void fts_remove_closure(ScriptTx& tx, const RelationHandle& base, IndexHelpers& h,
                        std::span<const DataValue> old_row) {
  for (const auto& [name, e] : base.fts_indices) {
    // `at` throws if prepare_text_extractors has not run for this index. Removal uses the same
    // extractor and pipeline as the put, applied to the old row.
    const TextExtractor& x = h.text_extractors.at(name);
    fts_remove_document(tx, old_row, IndexExtractor{x.code, &h.stack}, *x.pipeline,
                        base.metadata.keys.size(), *e.relation);
  }
}

// Takes only the new row; the text of a replaced row is the business of fts_remove_closure, which
// needs the old one.
void fts_put_closure(ScriptTx& tx, const RelationHandle& base, IndexHelpers& h,
                     std::span<const DataValue> new_row) {
  for (const auto& [name, e] : base.fts_indices) {
    const TextExtractor& x = h.text_extractors.at(name);
    fts_put_document(tx, new_row, IndexExtractor{x.code, &h.stack}, *x.pipeline,
                     base.metadata.keys.size(), *e.relation);
  }
}

void lsh_remove_closure(ScriptTx& tx, const RelationHandle& base,
                        std::span<const DataValue> old_row) {
  for (const auto& [name, e] : base.lsh_indices) {
    // Works from the inverse relation instead of an extractor and pipeline, hence no IndexHelpers
    // here.
    lsh_remove(tx, old_row, base.metadata.keys.size(), std::nullopt, *e.relation, *e.inverse);
  }
}

void lsh_put_closure(ScriptTx& tx, const RelationHandle& base, IndexHelpers& h,
                     std::span<const DataValue> new_row) {
  for (const auto& [name, e] : base.lsh_indices) {
    const TextExtractor& x = h.text_extractors.at(name);
    // An LSH index has entries in two helper maps, so both prepare_text_extractors and
    // prepare_lsh_permutations must have run, or `at` throws.
    const LshIndexRefs refs{&*e.relation, &*e.inverse, &e.manifest, h.lsh_perms.at(name)};
    lsh_put(tx, new_row, IndexExtractor{x.code, &h.stack}, *x.pipeline, base.metadata.keys.size(),
            refs);
  }
}

void hnsw_put_closure(ScriptTx& tx, const RelationHandle& base, IndexHelpers& h,
                      std::span<const DataValue> new_row, const Tuple* old_row) {
  // Checked before any graph is touched, so a refusal leaves every HNSW index of this row as it
  // was. A relation without such indices skips the check.
  if (!base.hnsw_indices.empty()) require_serial_writers(tx, base);
  const std::size_t n = base.metadata.keys.size();
  for (const auto& [name, e] : base.hnsw_indices) {
    if (old_row != nullptr) {
      const auto now = hnsw_nodes(e.manifest, n, new_row);
      for (const CompoundKey& node : hnsw_nodes(e.manifest, n, *old_row)) {
        // Nodes are compared by key, field and list place, not by vector value. If vs shrinks from
        // two vectors to one, (key, 3, 1) is removed, while (key, 3, 0) stays for hnsw_put even if
        // its vector changed.
        if (std::find(now.begin(), now.end(), node) == now.end()) {
          hnsw_remove_vector(tx, HnswIndexRefs{&base, &*e.relation, &e.manifest}, node);
        }
      }
    }
    auto f = h.hnsw_filters.find(name);
    std::span<const Bytecode> filter;
    // Unlike the `at` lookups above, a missing entry raises nothing: without prepare_hnsw_filters,
    // an index that has a filter would be put with an empty one.
    if (f != h.hnsw_filters.end()) filter = f->second;
    hnsw_put(tx, HnswIndexRefs{&base, &*e.relation, &e.manifest}, filter, h.stack, new_row);
  }
}

// The key values are enough here, so a removal need not supply the old vectors.
void hnsw_remove_closure(ScriptTx& tx, const RelationHandle& base, std::span<const DataValue> key) {
  if (!base.hnsw_indices.empty()) require_serial_writers(tx, base);
  for (const auto& [name, e] : base.hnsw_indices) {
    hnsw_remove(tx, HnswIndexRefs{&base, &*e.relation, &e.manifest}, key);
  }
}

}  // namespace drelm
