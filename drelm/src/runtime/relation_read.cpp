/*
 * Turns a relation id and column values into key bytes that sort like the values, and reads the
 * one store that the temporary flag selects. Point reads encode a key and look it up, while scans
 * build a lower and an upper key and hand them to a store that yields rows lazily between them.
 * The as-of variants use the same bounds but pass a timestamp along, so the store picks the row
 * versions. For many prefixes in a row, the prefix reader keeps one storage reader and its bound
 * buffers, and moves them with each open before next hands out rows.
 */
#include "runtime/relation_read.hpp"

#include <algorithm>

#include "data/memcmp.hpp"
#include "data/value_msgpack.hpp"
#include "runtime/stored_rows.hpp"
#include "storage/rows.hpp"

namespace drelm {
namespace {

// The as-of twin of relation_store_range: both stores take the same bounds and timestamp, so the
// callers only pass the flag through.
std::unique_ptr<TupleSequence> skip_range(const ScriptTx& tx, bool is_temp, ByteView lower,
                                          ByteView upper, ValidityTs valid_at) {
  if (is_temp) return tx.temp.range_skip_scan_tuple(lower, upper, valid_at);
  return tx.storage().range_skip_scan_tuple(lower, upper, valid_at);
}

// Key bounds of a prefix scan: key(P) and key(P + [Bot]), P cut to the key columns.
std::pair<Bytes, Bytes> prefix_bounds(const RelationHandle& handle,
                                      std::span<const DataValue> prefix) {
  // The cut must come before encoding, as bytes past the last key column would match no stored
  // key. With keys a, b, c the prefix (1, 2, 1, 999) is encoded as (1, 2, 1).
  prefix = prefix.first(std::min(prefix.size(), handle.metadata.keys.size()));
  Bytes lower = encode_partial_key_for_store(handle, prefix);
  // Both bounds share the prefix bytes. Bot, which sorts after the values a column holds, then
  // lifts the upper one past every key that continues the prefix, so prefix (2) spans (2) to (2,
  // Bot).
  Bytes upper = lower;
  encode_value_key(upper, DataValue::bot());
  return {std::move(lower), std::move(upper)};
}

// Extends one encoded prefix in two directions. For prefix (1), lower (5) and upper (10) the
// bounds are (1, 5) and (1, 10, Bot). The values are encoded as given, so prefix and limits
// together must fit within the key columns.
std::pair<Bytes, Bytes> bounded_bounds(const RelationHandle& handle,
                                       std::span<const DataValue> prefix,
                                       std::span<const DataValue> lower,
                                       std::span<const DataValue> upper) {
  Bytes lo = encode_partial_key_for_store(handle, prefix);
  Bytes hi = lo;
  for (const DataValue& v : lower) encode_value_key(lo, v);
  for (const DataValue& v : upper) encode_value_key(hi, v);
  // The closing Bot makes the upper limit inclusive: without it (1, 10, 2) would sort after the
  // bound (1, 10) and be lost.
  encode_value_key(hi, DataValue::bot());
  return {std::move(lo), std::move(hi)};
}

}  // namespace

// The false argument asks the storage transaction for no lock; the temporary store takes no such
// argument.
std::optional<Bytes> relation_store_get(const ScriptTx& tx, bool is_temp, ByteView key) {
  if (is_temp) return tx.temp.get(key);
  return tx.storage().get(key, false);
}

std::unique_ptr<TupleSequence> relation_store_range(const ScriptTx& tx, bool is_temp,
                                                    ByteView lower, ByteView upper) {
  if (is_temp) return tx.temp.range_scan_tuple(lower, upper);
  return tx.storage().range_scan_tuple(lower, upper);
}

std::unique_ptr<TupleSequence> relation_scan_all(const RelationHandle& handle, const ScriptTx& tx) {
  // The id alone gives both bounds, so the scan covers whatever key columns the relation has and
  // stops before the next id.
  return relation_store_range(tx, handle.is_temp, relation_id_bytes(handle.id),
                              relation_id_upper_bytes(handle.id));
}

std::unique_ptr<TupleSequence> relation_scan_all_once(const RelationHandle& handle,
                                                      const ScriptTx& tx) {
  const Bytes lower = relation_id_bytes(handle.id), upper = relation_id_upper_bytes(handle.id);
  // Only the storage transaction has a read-once scan; a temporary relation gets the ordinary one,
  // with the same rows.
  if (handle.is_temp) return tx.temp.range_scan_tuple(lower, upper);
  return tx.storage().range_scan_tuple_once(lower, upper);
}

// Takes the bare id and flag instead of a handle, because bounds over a whole relation need no
// column metadata.
std::unique_ptr<TupleSequence> relation_scan_all_for_ra(RelationId id, bool is_temp,
                                                        const ScriptTx& tx, ValidityTs valid_at) {
  return skip_range(tx, is_temp, relation_id_bytes(id), relation_id_upper_bytes(id), valid_at);
}

std::unique_ptr<TupleSequence> relation_scan_prefix(const RelationHandle& handle,
                                                    const ScriptTx& tx,
                                                    std::span<const DataValue> prefix) {
  auto [lower, upper] = prefix_bounds(handle, prefix);
  return relation_store_range(tx, handle.is_temp, lower, upper);
}

std::unique_ptr<TupleSequence> relation_skip_scan_prefix(const RelationHandle& handle,
                                                         const ScriptTx& tx,
                                                         std::span<const DataValue> prefix,
                                                         ValidityTs valid_at) {
  auto [lower, upper] = prefix_bounds(handle, prefix);
  return skip_range(tx, handle.is_temp, lower, upper, valid_at);
}

std::unique_ptr<TupleSequence> relation_scan_bounded_prefix(const RelationHandle& handle,
                                                            const ScriptTx& tx,
                                                            std::span<const DataValue> prefix,
                                                            std::span<const DataValue> lower,
                                                            std::span<const DataValue> upper) {
  auto [lo, hi] = bounded_bounds(handle, prefix, lower, upper);
  return relation_store_range(tx, handle.is_temp, lo, hi);
}

std::unique_ptr<TupleSequence> relation_skip_scan_bounded_prefix(
    const RelationHandle& handle, const ScriptTx& tx, std::span<const DataValue> prefix,
    std::span<const DataValue> lower, std::span<const DataValue> upper, ValidityTs valid_at) {
  auto [lo, hi] = bounded_bounds(handle, prefix, lower, upper);
  return skip_range(tx, handle.is_temp, lo, hi, valid_at);
}

// Runs relation_get_into with fresh buffers; a caller making many look-ups can call that directly
// and reuse its own.
std::optional<Tuple> relation_get(const RelationHandle& handle, const ScriptTx& tx,
                                  std::span<const DataValue> key) {
  Bytes k;
  Tuple row;
  if (!relation_get_into(handle, tx, key, k, row)) return std::nullopt;
  return row;
}

bool relation_get_into(const RelationHandle& handle, const ScriptTx& tx,
                       std::span<const DataValue> key, Bytes& key_bytes, Tuple& row) {
  // Clearing before the look-up keeps the promise that a miss leaves the row empty, even when the
  // buffer still held an earlier row.
  row.clear();
  encode_tuple_key_into(key_bytes, handle.id.id, key);
  std::optional<Bytes> value = relation_store_get(tx, handle.is_temp, key_bytes);
  if (!value) return false;
  // The key columns come back from the encoded key and the value's columns are appended behind
  // them, so this order gives the full row. The count passed is the width of that whole row, not
  // of the key alone.
  decode_tuple_key_into(row, key_bytes,
                        handle.metadata.keys.size() + handle.metadata.non_keys.size());
  decode_value_into_tuple(row, *value);
  return true;
}

// Skips decoding the key, so the tuple starts at the first non-key column: key (2, 3, 1) of a row
// (2, 3, 1, 231) gives just (231).
std::optional<Tuple> relation_get_value_only(const RelationHandle& handle, const ScriptTx& tx,
                                             std::span<const DataValue> key) {
  std::optional<Bytes> value =
      relation_store_get(tx, handle.is_temp, encode_partial_key_for_store(handle, key));
  if (!value) return std::nullopt;
  Tuple out;
  decode_value_into_tuple(out, *value);
  return out;
}

// Asks the store for presence only, so no value is decoded.
bool relation_exists(const RelationHandle& handle, const ScriptTx& tx,
                     std::span<const DataValue> key) {
  Bytes k = encode_partial_key_for_store(handle, key);
  if (handle.is_temp) return tx.temp.exists(k);
  return tx.storage().exists(k, false);
}

// Opens one storage reader over the whole id range, which each open then narrows by seeking. For a
// temporary relation the reader stays null, and open makes a scan instead.
RelationPrefixReader::RelationPrefixReader(const RelationHandle& handle, const ScriptTx& tx)
    : handle_(handle), tx_(tx), id_prefix_(relation_id_bytes(handle.id)) {
  if (!handle.is_temp) {
    reader_ =
        tx.storage().range_reader(relation_id_bytes(handle.id), relation_id_upper_bytes(handle.id));
  }
}

RelationPrefixReader::~RelationPrefixReader() = default;

void RelationPrefixReader::open(std::span<const DataValue> prefix) {
  // The stored path below builds its bounds without prefix_bounds, so it needs this cut of its
  // own; for the temporary path the second cut changes nothing.
  prefix = prefix.first(std::min(prefix.size(), handle_.metadata.keys.size()));
  if (handle_.is_temp) {
    auto [lower, upper] = prefix_bounds(handle_, prefix);
    // Replacing the scan drops the one of the previous prefix, along with any rows not yet read
    // from it.
    temp_ = tx_.temp.range_scan_tuple(lower, upper);
    return;
  }
  // The bounds of prefix_bounds, built in buffers kept from one prefix to the next.
  lower_.assign(id_prefix_);
  for (const DataValue& v : prefix) encode_value_key(lower_, v);
  upper_.assign(lower_);
  encode_value_key(upper_, DataValue::bot());
  reader_->seek(lower_, upper_);
}

void RelationPrefixReader::open_bounded(std::span<const DataValue> prefix, const DataValue& lower,
                                        const DataValue& upper) {
  // With every key column fixed there is no next column to limit, so this becomes a plain open. A
  // temporary relation also ignores the limits, so the caller must still test the rows it gets
  // against them.
  if (handle_.is_temp || prefix.size() >= handle_.metadata.keys.size()) {
    open(prefix);
    return;
  }
  lower_.assign(id_prefix_);
  for (const DataValue& v : prefix) encode_value_key(lower_, v);
  // The copy has to be taken before the lower limit is appended, or the upper bound would carry
  // that limit too.
  upper_.assign(lower_);
  // A Null lower limit adds nothing, so the range starts at the prefix itself. A Bot upper limit
  // is skipped because the Bot appended next already ends the range: Null to Bot gives the same
  // bounds as open, while 5 to 10 under (1) gives (1, 5) and (1, 10, Bot).
  if (!lower.is_null()) encode_value_key(lower_, lower);
  if (!upper.is_bot()) encode_value_key(upper_, upper);
  encode_value_key(upper_, DataValue::bot());
  reader_->seek(lower_, upper_);
}

bool RelationPrefixReader::next(Tuple& row) {
  // The scan is set only by an open on a temporary relation. Such a relation has no storage reader
  // either, so an open must come before the first call.
  if (temp_) {
    auto next = temp_->next();
    if (!next) return false;
    row = std::move(*next);
    return true;
  }
  // These are views rather than owned bytes, so they are decoded into the row before the reader
  // moves again.
  ByteView key, value;
  if (!reader_->next(key, value)) return false;
  decode_row_into(key, value, row);
  return true;
}

// Holds every row in memory at once, unlike the lazy scans it drains. An empty relation still
// gives its headers.
NamedRows collect_relation_rows(const RelationHandle& handle, const ScriptTx& tx) {
  NamedRows out;
  out.headers = column_name_texts(handle.metadata);
  auto scan = relation_scan_all(handle, tx);
  while (auto row = scan->next()) out.rows.push_back(std::move(*row));
  return out;
}

}  // namespace drelm
