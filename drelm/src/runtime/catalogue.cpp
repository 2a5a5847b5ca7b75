/*
 * Keeps the relation records as entries under relation id 0, keyed by name, in the transaction's
 * temporary store or in the main storage depending on the name. Reads of stored entries may be
 * answered by a shared cache. Writes of stored entries mark the transaction as having changed the
 * catalogue, after which it reads its records from storage and adds none to the cache. Such a
 * transaction has to end through commit_script_tx, which tells the cache about the changed keys
 * around the storage commit.
 */
#include "runtime/catalogue.hpp"

#include <algorithm>

#include "data/errors.hpp"
#include "data/memcmp.hpp"
#include "runtime/catalogue_cache.hpp"
#include "runtime/index_tokenizers.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {
namespace {

// The id in the form of a key without columns, which key_relation_id can read back.
Bytes id_value(std::uint64_t id) { return encode_tuple_key(id, {}); }

std::optional<Bytes> read_entry(const ScriptTx& tx, std::string_view name, bool lock) {
  Bytes key = catalogue_key(name);
  if (is_temp_relation_name(name)) return tx.temp.get(key);
  return tx.storage().get(key, lock);
}

// The key of a stored name goes into catalogue_reads even when the name is free, so its absence
// counts as something this transaction has read.
bool entry_taken(const ScriptTx& tx, std::string_view name, bool lock) {
  Bytes key = catalogue_key(name);
  if (is_temp_relation_name(name)) return tx.temp.exists(key);
  const bool taken = tx.storage().exists(key, lock);
  tx.catalogue_reads.insert(std::move(key));
  return taken;
}

// Every write of a stored catalogue entry goes through these two.
void note_catalogue_write(ScriptTx& tx, ByteView key) {
  tx.catalogue_written = true;
  // The last-id entry is no relation's record, so it marks the catalogue as written but stays out
  // of the set of changed keys given to the cache.
  if (ByteView(last_id_key()) != key) tx.catalogue_writes.emplace(key);
}
void catalogue_put(ScriptTx& tx, ByteView key, ByteView value) {
  note_catalogue_write(tx, key);
  tx.storage().put(key, value);
}
void catalogue_del(ScriptTx& tx, std::string_view name) {
  const Bytes key = catalogue_key(name);
  note_catalogue_write(tx, key);
  tx.storage().del(key);
  tx.vacated_names.emplace_back(name);
}

// The stored [Null] entry raised to at least `id`.
void raise_last_id(ScriptTx& tx, std::uint64_t id) {
  Bytes key = last_id_key();
  std::optional<Bytes> old = tx.storage().get(key, true);
  if (old && old->size() >= 8) id = std::max(id, key_relation_id(*old));
  catalogue_put(tx, key, id_value(id));
}

// Renames one index relation's entry and returns its handle under the new name.
RelationHandle move_index_relation(ScriptTx& tx, const RelationHandle& index,
                                   std::string_view new_name) {
  // The index's own entry is read again under a lock rather than taken from the copy inside the
  // base relation's handle. Its id stays the same, so rows keyed by that id need no move.
  RelationHandle moved = get_relation(tx, index.name, true);
  catalogue_del(tx, moved.name);
  moved.name = std::string(new_name);
  catalogue_put(tx, catalogue_key(moved.name), serialize_relation_handle(moved, false));
  return moved;
}

// The stored record of a stored relation through the transaction's cache: taken from it when the
// cache's rules allow, else read (and locked when asked), decoded unless the cache holds the same
// bytes, and kept.
RelationHandle cached_relation(const ScriptTx& tx, std::string_view name, bool lock) {
  CatalogueCache& cache = *tx.catalogue_cache;
  const std::uint64_t generation = tx.catalogue_generation;
  // A locking read has to reach the storage to take its lock, and a transaction that has written
  // the catalogue must see its own entries, which the cache does not hold.
  if (!lock && !tx.catalogue_written) {
    if (auto hit = cache.find(name, generation)) {
      // A hit is recorded as a read just like a storage read, so catalogue_reads does not depend
      // on what the cache holds.
      tx.catalogue_reads.insert(catalogue_key(name));
      return *hit;
    }
  }
  Bytes key = catalogue_key(name);
  std::optional<Bytes> entry = tx.storage().get(key, lock);
  tx.catalogue_reads.insert(std::move(key));
  if (!entry) throw report_stored_relation_not_found_error(std::string(name));
  std::shared_ptr<const RelationHandle> record = cache.find_bytes(name, *entry);
  if (!record) record = std::make_shared<const RelationHandle>(decode_relation_handle(*entry));
  // A record this transaction may have written itself stays its own until the commit.
  if (!tx.catalogue_written) cache.keep(name, generation, std::move(*entry), record);
  return *record;
}

// The index relation names that renaming `old_base` to `new_base` moves, each with its target.
std::vector<std::pair<std::string, std::string>> index_relation_moves(const RelationHandle& h,
                                                                      std::string_view new_base) {
  // An LSH index gives two moves, its relation and the inverse, whose name ends in ":inv".
  // rename_relation builds the same target names again when it moves them, so the two must stay in
  // step.
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const std::string& index, const RelationHandle& rel, std::string_view suffix) {
    out.emplace_back(rel.name, index_relation_name(new_base, index) + std::string(suffix));
  };
  for (const auto& [n, e] : h.indices) add(n, *e.relation, "");
  for (const auto& [n, e] : h.hnsw_indices) add(n, *e.relation, "");
  for (const auto& [n, e] : h.fts_indices) add(n, *e.relation, "");
  for (const auto& [n, e] : h.lsh_indices) {
    add(n, *e.relation, "");
    add(n, *e.inverse, ":inv");
  }
  return out;
}

}  // namespace

Bytes catalogue_key(std::string_view name) {
  const DataValue v[] = {DataValue::str(name)};
  return encode_tuple_key(0, v);
}

// A null in place of the name, so no relation name can collide with this key.
Bytes last_id_key() {
  const DataValue v[] = {DataValue::null()};
  return encode_tuple_key(0, v);
}

// Temporary relations bypass the cache. The handle is returned by value, so a caller can edit it
// and must write it back for the change to be stored.
RelationHandle get_relation(const ScriptTx& tx, std::string_view name, bool lock_for_update) {
  if (tx.catalogue_cache && !is_temp_relation_name(name)) {
    return cached_relation(tx, name, lock_for_update);
  }
  std::optional<Bytes> entry = read_entry(tx, name, lock_for_update);
  if (!entry) throw report_stored_relation_not_found_error(std::string(name));
  return decode_relation_handle(*entry);
}

bool lookup_relation_or_temp(const ScriptTx& tx, std::string_view name) {
  return entry_taken(tx, name, false);
}

RelationHandle create_relation(ScriptTx& tx, const Symbol& name, StoredRelationMetadata metadata) {
  const std::string_view text = name.view();
  const bool temp = is_temp_relation_name(text);
  if (entry_taken(tx, text, true)) throw report_rel_name_conflict_error(std::string(text));

  RelationHandle h;
  h.name = std::string(text);
  h.metadata = std::move(metadata);
  h.is_temp = temp;
  if (temp) {
    // fetch_add gives the value before the increment, so a counter at 0 yields id 1.
    h.id = RelationId{std::uint64_t{tx.temp_counter.fetch_add(1)} + 1};
  } else {
    // A failed exchange reloads next, so the bound is checked again for the new value. A counter
    // at 7 yields id 8. The counter is not lowered again if the transaction fails later, so ids
    // can have gaps.
    std::uint64_t next = tx.relation_counter->load();
    // Refuse an id beyond the bound before the counter moves.
    do checked_relation_id(next + 1);
    while (!tx.relation_counter->compare_exchange_weak(next, next + 1));
    h.id = RelationId{next + 1};
  }
  Bytes bytes = serialize_relation_handle(h, true);
  Bytes key = catalogue_key(text);
  if (temp) {
    tx.temp.put(key, bytes);
    tx.temp.put(last_id_key(), id_value(h.id.id));
  } else {
    catalogue_put(tx, key, bytes);
    raise_last_id(tx, h.id.id);
  }
  return h;
}

void rename_relation(ScriptTx& tx, const Symbol& old_name, const Symbol& new_name) {
  const std::string_view from = old_name.view();
  const std::string_view to = new_name.view();
  if (is_temp_relation_name(from) || is_temp_relation_name(to)) throw adhoc_error("Bad name given");
  if (tx.storage().exists(catalogue_key(to), true)) {
    throw report_rel_name_conflict_error(std::string(to));
  }
  RelationHandle h = get_relation(tx, from, true);
  h.ensure_access(AccessOp::Rename);
  auto moves = index_relation_moves(h, to);
  // Every target name is checked before the first write, so a conflict throws while the catalogue
  // entries are still untouched.
  for (const auto& [src, dst] : moves) {
    if (tx.storage().exists(catalogue_key(dst), true)) throw report_rel_name_conflict_error(dst);
  }

  // Puts the moved handle back into the base handle, which embeds its index relations.
  auto rebase = [&](Owned<RelationHandle>& rel, std::string_view suffix_name) {
    *rel = move_index_relation(tx, *rel, suffix_name);
  };
  for (auto& [n, e] : h.indices) rebase(e.relation, index_relation_name(to, n));
  for (auto& [n, e] : h.hnsw_indices) {
    rebase(e.relation, index_relation_name(to, n));
    e.manifest.base_relation = std::string(to);
  }
  for (auto& [n, e] : h.fts_indices) {
    rebase(e.relation, index_relation_name(to, n));
    e.manifest.base_relation = std::string(to);
  }
  for (auto& [n, e] : h.lsh_indices) {
    rebase(e.relation, index_relation_name(to, n));
    rebase(e.inverse, index_relation_name(to, n) + ":inv");
    e.manifest.base_relation = std::string(to);
  }
  // Pipelines are cached under index relation names, which have just changed.
  if (!h.fts_indices.empty() || !h.lsh_indices.empty()) reset_tokenizers(tx);
  // The base entry is written last, once its embedded handles and manifests carry the new names.
  h.name = std::string(to);
  catalogue_del(tx, from);
  catalogue_put(tx, catalogue_key(to), serialize_relation_handle(h, false));
}

// Removes just the catalogue entry. The rows stay until the caller deletes the returned range,
// which spans all keys under the relation's id.
std::vector<KeyRange> destroy_relation(ScriptTx& tx, std::string_view name) {
  RelationHandle h = get_relation(tx, name, true);
  if (relation_has_indices(h)) {
    throw adhoc_error("Cannot remove stored relation `" + h.name + "` with indices attached.");
  }
  h.ensure_access(AccessOp::Remove);
  if (is_temp_relation_name(name)) {
    tx.temp.del(catalogue_key(name));
  } else {
    catalogue_del(tx, name);
  }
  return {KeyRange{relation_id_bytes(h.id), relation_id_upper_bytes(h.id)}};
}

// Overwrites whatever entry the name has, with no conflict or access check; those are left to the
// caller.
void put_relation_handle(ScriptTx& tx, const RelationHandle& handle, bool named) {
  Bytes key = catalogue_key(handle.name);
  Bytes bytes = serialize_relation_handle(handle, named);
  if (is_temp_relation_name(handle.name)) {
    tx.temp.put(key, bytes);
  } else {
    catalogue_put(tx, key, bytes);
  }
}

void commit_script_tx(ScriptTx& tx) {
  if (!tx.catalogue_written || !tx.catalogue_cache) {
    tx.storage().commit();
    publish_tokenizers(tx);
    return;
  }
  CatalogueCache& cache = *tx.catalogue_cache;
  // The change is announced before the storage commit and ended after it, on failure too, so the
  // cache is never left with an open change. Tokenizers are published only once the commit has
  // succeeded.
  const std::uint64_t change = cache.begin_change(tx.catalogue_writes);
  try {
    tx.storage().commit();
  } catch (...) {
    cache.end_change(change);
    throw;
  }
  cache.end_change(change);
  publish_tokenizers(tx);
}

}  // namespace drelm
