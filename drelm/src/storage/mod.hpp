// The storage interface: one ordered key-value store of byte strings behind one transaction
// interface. Every byte of a database, catalogue and rows alike, goes through it.
//
// Contract shared by both engines (mem.hpp, rocks.hpp):
// - Keys order bytewise as unsigned bytes, a proper prefix first. Every range is [lower, upper):
//   lower inclusive, upper exclusive; a range with lower >= upper is empty.
// - Keys, values and bounds are borrowed byte slices; everything handed out is a fresh copy.
// - Failures are thrown as `ErrorReport`. A sequence throws its error from `next()` and yields
//   nothing afterwards.
// - A sequence reads through its transaction and must be dropped before the transaction is
//   committed or dropped; items come in ascending key order. A transaction and its sequences
//   belong to one thread at a time, except `par_put` and `par_del` where `supports_par_put()`.
// - Transactions keep their engine's store alive, so dropping the last engine handle first is
//   safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drelm/value.hpp"

namespace drelm {

// Byte strings, as the key encoding makes them; they compare bytewise as unsigned bytes.
using Bytes = std::string;
using ByteView = std::string_view;
using KvPair = std::pair<Bytes, Bytes>;

// A lazy sequence: `next()` gives the next item, none at the end, or throws its error.
template <class T>
class Sequence {
 public:
  virtual ~Sequence() = default;
  virtual std::optional<T> next() = 0;
};
using KvSequence = Sequence<KvPair>;
using TupleSequence = Sequence<Tuple>;

// Reads ranges of one store one after another through one iterator, as the probes of a join
// do: each `seek` abandons the range before it. Same rules as a sequence (ascending keys, errors
// thrown from `next`, dropped before its transaction is committed or dropped).
class RangeReader {
 public:
  virtual ~RangeReader() = default;
  // Begins the range [lower, upper), which must lie within the bounds the reader was made for.
  virtual void seek(ByteView lower, ByteView upper) = 0;
  // The next entry of the range, or false at its end. The views stay valid until the next call
  // and while nothing is written to the transaction.
  virtual bool next(ByteView& key, ByteView& value) = 0;
};

class StorageTx {
 public:
  virtual ~StorageTx() = default;

  // The value under `key`, or none. `for_update` locks the key for this transaction until it
  // ends where the engine has key locks.
  virtual std::optional<Bytes> get(ByteView key, bool for_update) = 0;
  // `get` of each key in turn; the first failure ends it.
  virtual std::vector<std::optional<Bytes>> multi_get(std::span<const Bytes> keys, bool for_update);
  virtual void put(ByteView key, ByteView value) = 0;
  // `put` of a key that no other transaction writes while this one is open: a key of a relation
  // this transaction created, or one whose writers the caller's own locks exclude (the rows of an
  // HNSW graph, written under its base relation's exclusive lock). Engines with key locks take
  // none for it.
  virtual void put_new(ByteView key, ByteView value) { put(key, value); }
  // `put_new` of a key that this transaction does not read again (get, exists, scan) before it
  // commits or is dropped: engines may leave it out of what the transaction's own reads see.
  // Savepoints undo it as any write.
  virtual void put_new_unread(ByteView key, ByteView value) { put_new(key, value); }
  // A hint ahead of `count` writes of `bytes` of keys and values in all: engines that gather a
  // transaction's writes in one buffer may make room for them at once.
  virtual void reserve_writes(std::size_t count, std::size_t bytes) {
    static_cast<void>(count);
    static_cast<void>(bytes);
  }
  // `put_new_unread` of each key and value `next` gives until it returns false (its views stay
  // valid until its next call): about `count` of them, of `bytes` in all. Engines may write
  // them as one run, all or none on a failure. `next` must not use the transaction.
  using KvSource = std::function<bool(ByteView& key, ByteView& value)>;
  virtual void put_new_unread_all(std::size_t count, std::size_t bytes, const KvSource& next) {
    reserve_writes(count, bytes);
    ByteView key, value;
    while (next(key, value)) put_new_unread(key, value);
  }
  // `put_new_unread_all` of keys given in strictly ascending order, each within [lower, upper):
  // a range that holds no committed key and that no other transaction writes (the rows of a
  // relation this transaction created). Engines may write them beside the transaction, to
  // appear with its commit and never without it.
  virtual void put_new_range_all(ByteView lower, ByteView upper, std::size_t count,
                                 std::size_t bytes, const KvSource& next) {
    static_cast<void>(lower);
    static_cast<void>(upper);
    put_new_unread_all(count, bytes, next);
  }
  // Whether a run of `bytes` that `put_new_range_all` writes leaves this process's memory as it
  // is written (to a file beside the store) instead of staying in it until the commit: a writer
  // that holds much while it makes the run may then keep it until the run is out.
  virtual bool range_run_leaves_memory(std::size_t bytes) const {
    static_cast<void>(bytes);
    return false;
  }
  // A folder of the store's own for the temporary files of work larger than memory should hold
  // (beside the store's files, on its disk), or empty where the store has none.
  virtual std::filesystem::path scratch_folder() const { return {}; }
  // Whether `par_put` and `par_del` may be called (from several threads at once).
  virtual bool supports_par_put() const = 0;
  virtual void par_put(ByteView key, ByteView value) = 0;
  virtual void del(ByteView key) = 0;
  virtual void par_del(ByteView key) = 0;
  // Deletes every key of [lower, upper) that the transaction sees, its own writes included; like
  // every write, the deletion takes effect at commit.
  virtual void del_range_from_persisted(ByteView lower, ByteView upper) = 0;
  virtual bool exists(ByteView key, bool for_update) = 0;
  virtual void commit() = 0;
  // Savepoints, nested as a stack: `set_savepoint` marks the transaction's writes so far;
  // `rollback_to_savepoint` undoes every write made since the newest mark (deletions by
  // `del_range_from_persisted` included) and removes the mark; `pop_savepoint` removes the mark
  // and keeps the writes. Both fail without a mark. No sequence may be open across a rollback.
  virtual void set_savepoint() = 0;
  virtual void rollback_to_savepoint() = 0;
  virtual void pop_savepoint() = 0;
  // Rows decoded from keys and values: the key's values, then the value's columns.
  virtual std::unique_ptr<TupleSequence> range_scan_tuple(ByteView lower, ByteView upper) = 0;
  // `range_scan_tuple` of a range read once from end to end, as an index build reads its base
  // rows: engines may leave what it reads out of their caches.
  virtual std::unique_ptr<TupleSequence> range_scan_tuple_once(ByteView lower, ByteView upper) {
    return range_scan_tuple(lower, upper);
  }
  // Rows as of `valid_at`, for relations whose last key column is a `Validity`: for each key
  // prefix (all key columns but the last) at most one row, the newest version not later than
  // `valid_at`, and only if that version is an assertion.
  virtual std::unique_ptr<TupleSequence> range_skip_scan_tuple(ByteView lower, ByteView upper,
                                                               ValidityTs valid_at) = 0;
  virtual std::unique_ptr<KvSequence> range_scan(ByteView lower, ByteView upper) = 0;
  // A reader of ranges within [lower, upper). The default opens a range scan per seek.
  virtual std::unique_ptr<RangeReader> range_reader(ByteView lower, ByteView upper);
  virtual std::uint64_t range_count(ByteView lower, ByteView upper) = 0;
  virtual std::unique_ptr<KvSequence> total_scan() = 0;
  // For a transaction opened by `StorageEngine::transact_blind_write`: the keys written from now
  // on are checked as any writer's are. Called before the transaction first reads a key it may
  // write. Does nothing for any other transaction, or when called again.
  virtual void check_writes() {}
};

class StorageEngine {
 public:
  virtual ~StorageEngine() = default;
  // Opens a transaction; `write` asks for one that may write.
  virtual std::unique_ptr<StorageTx> transact(bool write) = 0;
  // A write transaction for writes that depend on nothing it reads (each key's new value is
  // given whatever the key holds). Where writers check each key they write against what was
  // committed since they began, so that one that read the key learns that another wrote it
  // meanwhile, this one checks none until `StorageTx::check_writes`; its keys are locked as any
  // writer's are. The default is `transact(true)`.
  virtual std::unique_ptr<StorageTx> transact_blind_write() { return transact(true); }
  // Asks the store to compact [lower, upper).
  virtual void range_compact(ByteView lower, ByteView upper) = 0;
};

// Opens a store by engine name: "mem" (a new empty in-memory store; `path` unused) or "rocksdb"
// (the database folder at `path`). `options` is accepted and not read. Any other name fails with
// "database engine '<name>' not supported (maybe not compiled in)".
std::shared_ptr<StorageEngine> open_storage_engine(std::string_view engine,
                                                   const std::filesystem::path& path,
                                                   std::string_view options);

}  // namespace drelm
