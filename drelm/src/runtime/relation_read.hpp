// Reads and scans of stored and temporary relations.
//
// Every operation turns its arguments into key bytes (stored_rows.hpp) and reads one store: the
// script's temporary store when the handle's `is_temp` is set, the storage transaction
// otherwise; never both. Scans are lazy, yield full rows (key columns, then non-key columns) in
// ascending key order, and throw the store's error from `next()`. A sequence must be dropped
// before its transaction is committed or dropped. Reads never ask for locks.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "catalog/relation_handle.hpp"
#include "drelm/named_rows.hpp"
#include "runtime/script_tx.hpp"

namespace drelm {

// Every row of the relation.
std::unique_ptr<TupleSequence> relation_scan_all(const RelationHandle& handle, const ScriptTx& tx);
// `relation_scan_all` of a relation read once, as an index build reads its base: what it reads
// may stay out of the store's caches.
std::unique_ptr<TupleSequence> relation_scan_all_once(const RelationHandle& handle,
                                                      const ScriptTx& tx);
// Every row as of `valid_at` (the last key column holds a Validity).
std::unique_ptr<TupleSequence> relation_scan_all_for_ra(RelationId id, bool is_temp,
                                                        const ScriptTx& tx, ValidityTs valid_at);
// The rows whose key begins with `prefix`, cut to the key columns.
std::unique_ptr<TupleSequence> relation_scan_prefix(const RelationHandle& handle,
                                                    const ScriptTx& tx,
                                                    std::span<const DataValue> prefix);
std::unique_ptr<TupleSequence> relation_skip_scan_prefix(const RelationHandle& handle,
                                                         const ScriptTx& tx,
                                                         std::span<const DataValue> prefix,
                                                         ValidityTs valid_at);
// The rows whose key begins with `prefix` and whose next key columns lie from `lower` up to
// `upper`, both included (every key beginning with prefix + upper is included). Not cut.
std::unique_ptr<TupleSequence> relation_scan_bounded_prefix(const RelationHandle& handle,
                                                            const ScriptTx& tx,
                                                            std::span<const DataValue> prefix,
                                                            std::span<const DataValue> lower,
                                                            std::span<const DataValue> upper);
std::unique_ptr<TupleSequence> relation_skip_scan_bounded_prefix(
    const RelationHandle& handle, const ScriptTx& tx, std::span<const DataValue> prefix,
    std::span<const DataValue> lower, std::span<const DataValue> upper, ValidityTs valid_at);

// The full row under the key `key` (the first k values), or none.
std::optional<Tuple> relation_get(const RelationHandle& handle, const ScriptTx& tx,
                                  std::span<const DataValue> key);
// relation_get into the caller's buffers, which it empties first: the stored key's bytes into
// `key_bytes` and the row into `row`; false (`row` empty) when no row is stored under the key.
bool relation_get_into(const RelationHandle& handle, const ScriptTx& tx,
                       std::span<const DataValue> key, Bytes& key_bytes, Tuple& row);
// The non-key values of the row under `key`, or none.
std::optional<Tuple> relation_get_value_only(const RelationHandle& handle, const ScriptTx& tx,
                                             std::span<const DataValue> key);
bool relation_exists(const RelationHandle& handle, const ScriptTx& tx,
                     std::span<const DataValue> key);

// The rows of one relation whose keys begin with a prefix, for one prefix after another through
// one storage reader, as the probes of a join read them; full rows in key order, as
// relation_scan_prefix gives them. The handle and the transaction must outlive it.
class RelationPrefixReader {
 public:
  RelationPrefixReader(const RelationHandle& handle, const ScriptTx& tx);
  ~RelationPrefixReader();
  // Begins the rows under `prefix` (cut to the key columns).
  void open(std::span<const DataValue> prefix);
  // Begins the rows under `prefix` (fewer values than the key columns) whose next key column
  // lies from `lower` up to `upper`, both included (Null: no lower limit, Bot: no upper one).
  // A temporary relation gives every row under the prefix.
  void open_bounded(std::span<const DataValue> prefix, const DataValue& lower,
                    const DataValue& upper);
  // Replaces `row` with the next row; false at the end.
  bool next(Tuple& row);

 private:
  const RelationHandle& handle_;
  const ScriptTx& tx_;
  std::unique_ptr<RangeReader> reader_;  // stored relations
  std::unique_ptr<TupleSequence> temp_;  // temporary ones: a scan per prefix
  const Bytes id_prefix_;
  Bytes lower_, upper_;
};

// Headers the key column names then the non-key column names; all rows in key order.
NamedRows collect_relation_rows(const RelationHandle& handle, const ScriptTx& tx);

// The raw reads behind the operations above: the store a handle's rows live in.
std::optional<Bytes> relation_store_get(const ScriptTx& tx, bool is_temp, ByteView key);
std::unique_ptr<TupleSequence> relation_store_range(const ScriptTx& tx, bool is_temp,
                                                    ByteView lower, ByteView upper);

}  // namespace drelm
