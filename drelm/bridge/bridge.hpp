// The engine's thin layer over RocksDB: a pessimistic transaction database, its transactions and
// their iterators. Only byte slices, text, the records of options.hpp and status.hpp and pointers
// to these classes cross this header; no RocksDB header is seen by its users.
//
// No operation throws: every RocksDB outcome is copied into a `RocksDbStatus` out-parameter that
// the caller provides (initialised to kOk with an empty message), and the caller decides.
//
// Ownership: a `RocksDbBridge` is held through a shared pointer. Every `TxBridge` it makes keeps
// the bridge alive, and every `IterBridge` keeps its transaction alive, so releasing the engine's
// last handle while a transaction or iterator lives closes nothing under them.
//
// Thread safety: a RocksDB transaction may not be used from two threads at once. Each `TxBridge`
// therefore serialises every call that reaches its transaction, its iterators' calls included,
// on one mutex of its own; `put` and `del` may come from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/options.hpp"
#include "bridge/status.hpp"

namespace drelm::bridge {

// Byte strings travel as chars: RocksDB's own slices and the engine's keys are char-based.
using ByteSlice = std::string_view;
using Bytes = std::string;

class TxBridge;
class IterBridge;
struct TxState;

// A value read by `TxBridge::get`.
class PinnableSlice {
 public:
  PinnableSlice();
  ~PinnableSlice();
  PinnableSlice(const PinnableSlice&) = delete;
  PinnableSlice& operator=(const PinnableSlice&) = delete;

  ByteSlice as_bytes() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class RocksDbBridge : public std::enable_shared_from_this<RocksDbBridge> {
 public:
  struct Impl;
  explicit RocksDbBridge(std::unique_ptr<Impl> impl);
  // With `destroy_on_exit`, closes the database and destroys its files, reporting failures on
  // standard error; otherwise just closes it.
  ~RocksDbBridge();
  RocksDbBridge(const RocksDbBridge&) = delete;
  RocksDbBridge& operator=(const RocksDbBridge&) = delete;

  // Whether the open succeeded; a bridge without database only serves to be released.
  bool has_db() const;
  const std::string& db_path() const;

  // A new transaction object, not begun: call `set_snapshot` (optional) and `start` first.
  // Requires `has_db()`.
  std::unique_ptr<TxBridge> transact();
  // A transaction that only reads, begun: it sees the database as of one snapshot taken now, as
  // `transact` + `set_snapshot(true)` + `start` + `read_at_snapshot` + `read_only` would, but
  // without a RocksDB transaction (no write batch, no lock tracking). `for_update` reads take no
  // lock; `commit` does nothing; savepoints are only counted. Requires `has_db()`.
  std::unique_ptr<TxBridge> reader();

  // Compacts the default column family from `lower` to `upper`.
  void compact_range(ByteSlice lower, ByteSlice upper, RocksDbStatus& status);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the database described by `options`. A failed options file gives no bridge; a failed
// RocksDB open gives a bridge without database. `status` tells which.
std::shared_ptr<RocksDbBridge> open(const RocksDbOptions& options, RocksDbStatus& status);

class TxBridge {
 public:
  explicit TxBridge(std::shared_ptr<RocksDbBridge> db);
  // A reader at its own snapshot (see `RocksDbBridge::reader`).
  struct ReaderTag {};
  TxBridge(std::shared_ptr<RocksDbBridge> db, ReaderTag);
  // Frees the transaction; RocksDB abandons it when it was not committed.
  ~TxBridge();
  TxBridge(const TxBridge&) = delete;
  TxBridge& operator=(const TxBridge&) = delete;

  // The folder of the database it runs on (RocksDbBridge::db_path).
  const std::string& db_path() const;

  // Before `start`: whether the transaction takes a snapshot when it begins. After: true takes
  // a snapshot now, false does nothing.
  void set_snapshot(bool on);
  // Begins the RocksDB transaction, replacing any earlier one.
  void start();
  // After `start` with a snapshot: every later read, iterators included, sees the database as of
  // that snapshot (with the transaction's own writes over it) instead of what is committed at
  // the moment of the read.
  void read_at_snapshot();
  // After `read_at_snapshot`: the transaction only reads from now on (a write is a bridge
  // fault), so its iterators read the database at the snapshot directly, with no write batch
  // to merge in.
  void read_only();

  // `for_update` reads with an exclusive lock on the key held until the transaction ends.
  // kNotFound leaves the slice unset.
  std::unique_ptr<PinnableSlice> get(ByteSlice key, bool for_update, RocksDbStatus& status);
  void exists(ByteSlice key, bool for_update, RocksDbStatus& status);
  void put(ByteSlice key, ByteSlice value, RocksDbStatus& status);
  // A put that takes no key lock and is not checked for conflicts, for keys no other transaction
  // can write; the transaction's own reads and savepoints see it like any other write.
  void put_untracked(ByteSlice key, ByteSlice value, RocksDbStatus& status);
  // `put_untracked` left out of the index of the transaction's writes: the commit writes it and
  // savepoints undo it, but the transaction's own reads do not see it (RocksDB's index checks
  // every put for an earlier one of the same key, a search of the whole index).
  void put_unindexed(ByteSlice key, ByteSlice value, RocksDbStatus& status);
  // Makes room in the transaction's write batch for `count` more puts of `bytes` of keys and
  // values in all, so that a long run of puts does not grow it step by step (each step a copy
  // of everything so far into new memory). A hint: nothing is done while a savepoint is open or
  // the batch carries per-key protection, as the batch is moved into the larger buffer.
  void reserve_puts(std::size_t count, std::size_t bytes);
  // `put_unindexed` of each key and value `next` gives until it returns false, under one
  // taking of the lock (reserve_puts makes room beforehand). `next` must not use the
  // transaction.
  using KvSource = std::function<bool(ByteSlice& key, ByteSlice& value)>;
  void put_unindexed_all(const KvSource& next, RocksDbStatus& status);
  // Writes what `next` gives (keys in strictly ascending order, each within [lower, upper))
  // into a sorted table file beside the database, held neither in the write batch nor, after
  // the commit, in the memtable. The commit ingests the file first and then commits the batch;
  // should the batch's commit fail, the file's keys are deleted again. A rollback to a
  // savepoint set before the call, or a transaction that is never committed, drops the file.
  // Requires that no committed key lies in [lower, upper) and that no other transaction writes
  // there (the rows of a relation this transaction created, under an id never used before).
  // Nothing is written when `next` gives nothing. On a failure nothing stays of the run.
  void put_sorted_run(ByteSlice lower, ByteSlice upper, const KvSource& next,
                      RocksDbStatus& status);
  void del(ByteSlice key, RocksDbStatus& status);
  // With sorted runs, see `put_sorted_run`.
  void commit(RocksDbStatus& status);
  // Savepoints of the transaction's writes (a stack): roll back to the newest one, or pop it
  // keeping the writes; both give kNotFound without one.
  void set_savepoint();
  void rollback_to_savepoint(RocksDbStatus& status);
  void pop_savepoint(RocksDbStatus& status);

  // An iterator over committed data merged with this transaction's own writes; configure it,
  // then `start` it.
  std::unique_ptr<IterBridge> iterator();

 private:
  std::shared_ptr<TxState> state_;
};

class IterBridge {
 public:
  explicit IterBridge(std::shared_ptr<TxState> tx);
  ~IterBridge();
  IterBridge(const IterBridge&) = delete;
  IterBridge& operator=(const IterBridge&) = delete;

  // All before `start`.
  void set_auto_prefix_mode(bool on);
  void set_upper_bound(ByteSlice upper);
  // Off: the table blocks the iterator reads are not kept in the block cache (a scan read once).
  void set_fill_cache(bool on);

  void start();
  void seek(ByteSlice key);
  void next();
  bool is_valid() const;
  // Valid until the iterator moves or its transaction is written to.
  ByteSlice key() const;
  ByteSlice value() const;
  // Copies of the current key and value (either pointer may be null), taken under the
  // transaction's lock so that a write from another thread cannot move them meanwhile.
  void copy_current(Bytes* key, Bytes* value) const;
  // Whether the iterator is valid and, when it is, `copy_current`, under one lock.
  bool copy_if_valid(Bytes* key, Bytes* value) const;
  // Under one lock: `next` when `advance`, then whether the iterator is valid and, when it is,
  // the current entry in `key` and `value`. On a transaction that only reads these view the
  // iterator's own bytes (valid until it moves); otherwise they view copies made in `key_buf`
  // and `value_buf`.
  bool step(bool advance, ByteSlice& key, ByteSlice& value, Bytes& key_buf, Bytes& value_buf);
  void status(RocksDbStatus& status) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drelm::bridge
