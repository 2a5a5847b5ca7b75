/*
 * Creates plain indices and removes indices of any kind, keeping the base relation's handle in
 * step with the index relations. Creation checks the name and columns, creates the relation, fills
 * it from the base rows and only then records it in the handle. Removal takes the entry out of the
 * handle, destroys its relations and returns their key ranges.
 */
#include "runtime/plain_index.hpp"

#include <algorithm>

#include "data/errors.hpp"
#include "runtime/index_build.hpp"
#include "runtime/index_tokenizers.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {

void create_index(ScriptTx& tx, const Symbol& base_name, const Symbol& index_name,
                  std::span<const Symbol> columns, SpillLimits limits) {
  refuse_temp_index_base(base_name.view());
  RelationHandle base = get_relation(tx, base_name.view(), true);
  const std::string index(index_name.view());
  if (relation_has_index(base, index)) throw report_index_already_exists(index, base.name);

  std::vector<ColumnDef> keys;
  for (const Symbol& col : columns) {
    const ColumnDef* def = find_base_column(base.metadata, col.view());
    if (def == nullptr) {
      throw report_col_in_index_not_found(std::string(col.view()), index, base.name);
    }
    keys.push_back(*def);
  }
  // Adds the base keys not requested. For keys a, b and value c, an index on c gets the key (c, a,
  // b).
  for (const ColumnDef& k : base.metadata.keys) {
    bool requested = std::any_of(columns.begin(), columns.end(),
                                 [&](const Symbol& c) { return c.view() == k.name; });
    if (!requested) keys.push_back(k);
  }
  RelationHandle rel = create_index_relation(tx, base.name, index, std::move(keys), {});
  // For each index key column, its position in a base row: 2, 0, 1 in that example.
  std::vector<std::uint64_t> mapping = index_column_positions(rel.metadata.keys, base.metadata);

  StorageTx& store = tx.storage();
  auto write = [&](const Tuple& row, bool parallel) {
    Bytes key = encode_key_for_store(rel, project_row(row, mapping));
    if (parallel) {
      store.par_put(key, {});
    } else {
      store.put(key, {});
    }
  };
  if (store.supports_par_put()) {
    auto scan = relation_scan_all_once(base, tx);
    while (auto row = scan->next()) write(*row, true);
  } else {
    // All base rows are read into the buffer before the first put.
    SpillBuffer buffer(limits);
    buffer_base_rows(tx, base, buffer);
    while (auto row = buffer.pop()) write(*row, false);
  }

  // `mapping` is moved away here, so this must follow the last call of `write`, which reads it by
  // reference.
  base.indices.emplace(index, PlainIndexEntry{rel, std::move(mapping)});
  put_relation_handle(tx, base, false);
}

std::vector<KeyRange> remove_index(ScriptTx& tx, const Symbol& base_name,
                                   const Symbol& index_name) {
  RelationHandle base = get_relation(tx, base_name.view(), true);
  const std::string index(index_name.view());
  // Must run before the entry is erased below, since it looks the index up in the handle.
  if (base.lsh_indices.contains(index) || base.fts_indices.contains(index)) reset_tokenizers(tx);

  std::vector<std::string> doomed;
  if (auto it = base.indices.find(index); it != base.indices.end()) {
    // The name is copied before the erase, which invalidates the iterator.
    doomed.push_back(it->second.relation->name);
    base.indices.erase(it);
  } else if (auto h = base.hnsw_indices.find(index); h != base.hnsw_indices.end()) {
    doomed.push_back(h->second.relation->name);
    base.hnsw_indices.erase(h);
  } else if (auto l = base.lsh_indices.find(index); l != base.lsh_indices.end()) {
    doomed.push_back(l->second.relation->name);
    doomed.push_back(l->second.inverse->name);
    base.lsh_indices.erase(l);
  } else if (auto f = base.fts_indices.find(index); f != base.fts_indices.end()) {
    doomed.push_back(f->second.relation->name);
    base.fts_indices.erase(f);
  } else {
    // An unknown name throws before any relation is destroyed or the handle is written.
    throw report_tx_index_not_found(index, base.name);
  }

  std::vector<KeyRange> ranges;
  for (const std::string& name : doomed) {
    auto r = destroy_relation(tx, name);
    ranges.insert(ranges.end(), r.begin(), r.end());
  }
  put_relation_handle(tx, base, false);
  return ranges;
}

}  // namespace drelm
