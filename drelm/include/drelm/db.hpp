// The engine's front door: a database over the in-memory store or a RocksDB folder, and
// DrelmScript run against it.
//
// Contract:
// - `open_database` and `run_script` never throw: an engine failure comes back as the
//   ErrorReport of its kind (message, code, help, labels), exactly as the engine raised it.
// - Every script runs in one storage transaction: all of its writes are committed together, or
//   none (a failed script leaves the store as it was).
// - `run_script` may be called from any number of threads at once on one instance. A script
//   holds a lock on each stored relation it writes, and on each its triggers write, from before
//   its transaction until after its commit. Writers of one relation share it (the storage engine
//   settles their keys) unless the relation has an HNSW index: then they run one at a time. An
//   index creation or removal excludes writers of its base relation until it has committed. On
//   the in-memory engine a writing script excludes every other script for its whole run.
//   "::running", "::kill" and "::fixed_rules" never wait for any of these.
// - A script may run more than once, committing only its last run: on RocksDB, a writer (it
//   reads each commit as it lands) during whose run a catalogue change of a relation it looked
//   up, wrote or locked committed runs again from the start, at most 10 times, then fails with
//   "the catalogue changed while the script ran, 10 times over; try again"; changes of other
//   relations send it nowhere. A run that found it needs a lock it did not take (a relation its
//   triggers write, or an HNSW index that makes writers run one at a time) runs again holding
//   it, and fails with "the indices of relation '<name>' kept changing while the script ran"
//   when that keeps happening. A kill ("::kill") or a time limit (":timeout", counted from the
//   first start) ends the script at once with eval::killed, whatever the catalogue did,
//   committing nothing.
// - `read_only` forbids writing stored relations (temporary "_" relations stay writable).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "drelm/error.hpp"
#include "drelm/named_rows.hpp"
#include "drelm/value.hpp"

namespace drelm {

class Database;

using Params = std::map<std::string, DataValue, std::less<>>;

class DatabaseInstance {
 public:
  enum class Kind { Mem, RocksDb };

  DatabaseInstance(Kind kind, std::shared_ptr<Database> db);
  Kind kind() const { return kind_; }

  std::expected<NamedRows, ErrorReport> run_script(std::string_view script, Params params,
                                                   bool read_only) const;

 private:
  Kind kind_;
  std::shared_ptr<Database> db_;
};

// `engine` is "mem" (a new empty store; `path` unused) or "rocksdb" (the database folder at
// `path`, created when missing). `options` is not read.
std::expected<DatabaseInstance, ErrorReport> open_database(std::string_view engine,
                                                           std::string_view path,
                                                           std::string_view options = "{}");

// What `salvage_database` carried over.
struct SalvageReport {
  std::uint64_t entries = 0;           // stored entries written into the new folder
  std::uint64_t unreadable_spans = 0;  // places where reading met damage (entries lost there)
  std::uint64_t tables_set_aside = 0;  // table files the repair could not take back whole
};

// Copies what can still be read of the RocksDB database folder `damaged` into the new folder
// `into` (which must not exist), which then opens with `open_database` as a database of its own.
// `damaged` is only read: RocksDB's repair runs over a copy of its files, the copy is opened
// without the checks that refuse damage, and every stored entry that reads back with a sound
// checksum is written; a scan stopped by damage goes on from the other end. Entries in the
// damaged places are lost, and an entry removed after it was written to a table the repair set
// aside may come back. Error: `damaged` has no database files, or `into` could not be made or
// written; nothing is left at `into` then. Blocks its thread for as long as the copy takes.
std::expected<SalvageReport, ErrorReport> salvage_database(std::string_view damaged,
                                                           std::string_view into);

// The diagnostic form: NamedRows { headers: ["a"], rows: [[1]], next: None }.
std::string named_rows_debug_text(const NamedRows& rows);

}  // namespace drelm
