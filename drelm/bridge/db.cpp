// Opening the transaction database with the engine's recipe, compaction, and the close with
// optional destruction of the files.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <rocksdb/cache.h>
#include <rocksdb/convenience.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/options_util.h>

#include "bridge/internal.hpp"

namespace drelm::bridge {

// Builds RocksDB's options in layers, opens the transaction database with them and wraps it in a
// bridge that starts transactions, readers and compactions. `open` begins with a fixed recipe,
// lets an options file replace it, then applies the caller's flags and a logger that forwards to
// the engine's sink. RocksDB's results reach the caller through `fill_status`, while using a
// bridge that has no database aborts through `bridge_fault`. Transactions share ownership of the
// bridge, so its destructor, which may also delete the files, runs only after the last of them is
// gone.
void fill_status(const rocksdb::Status& from, RocksDbStatus& to) {
  // The three casts carry the numbers over unchanged, so our enums must keep RocksDB's numbering.
  to.code = static_cast<StatusCode>(from.code());
  to.subcode = static_cast<StatusSubCode>(from.subcode());
  to.severity = static_cast<StatusSeverity>(from.severity());
  if (from.ok() || from.IsNotFound()) {
    to.message.clear();
  } else {
    to.message = from.ToString();
  }
}

// Aborts without unwinding: no destructor runs, so `destroy_on_exit` has no effect on this path.
void bridge_fault(const char* what) {
  std::fprintf(stderr, "drelm bridge: %s\n", what);
  std::abort();
}

namespace {

// RocksDB's diagnostic records, handed to the engine's sink instead of a LOG file.
class SinkLogger final : public rocksdb::Logger {
 public:
  // DEBUG_LEVEL is the lowest threshold, so RocksDB holds nothing back by level and `wants` alone
  // decides.
  explicit SinkLogger(InfoLog sink)
      : rocksdb::Logger(rocksdb::InfoLogLevel::DEBUG_LEVEL), sink_(std::move(sink)) {}

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap);
  }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    const InfoLogLevel ours = to_ours(level);
    // An empty `wants` drops every record before the cost of formatting. A sink that sets `wants`
    // must set `write` too, since calling an empty std::function throws.
    if (!sink_.wants || !sink_.wants(ours)) return;
    char small[512];
    va_list again;
    // The first vsnprintf uses up `ap`, so a second pass needs its own copy, and each return below
    // must end that copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, format, ap);
    if (n < 0) {
      va_end(again);
      return;
    }
    // vsnprintf returns the full length without the terminator. A record of 511 characters fits in
    // `small`; one of 512 would lose its last character, so it is formatted again into 513 bytes.
    if (static_cast<std::size_t>(n) < sizeof small) {
      va_end(again);
      write(ours, std::string_view(small, static_cast<std::size_t>(n)));
      return;
    }
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.pop_back();
    write(ours, text);
  }
  void LogHeader(const char* format, va_list ap) override {
    Logv(rocksdb::InfoLogLevel::HEADER_LEVEL, format, ap);
  }

 private:
  static InfoLogLevel to_ours(rocksdb::InfoLogLevel level) {
    // Levels 0 to 5 map straight across; a number outside them, such as 6, becomes Header.
    const auto n = static_cast<int>(level);
    return n >= 0 && n <= static_cast<int>(InfoLogLevel::Header) ? static_cast<InfoLogLevel>(n)
                                                                 : InfoLogLevel::Header;
  }

  // Without the line ends some records carry.
  void write(InfoLogLevel level, std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    sink_.write(level, text);
  }

  InfoLog sink_;
};

// 512 MiB. OptimizeLevelStyleCompaction makes a quarter of it the memtable size, so that flag
// raises MEMTABLE_BYTES from 8 MiB to 128 MiB.
constexpr std::uint64_t MEMTABLE_BUDGET = 536'870'912;
// A memtable is flushed to a table file at this size, and the write-ahead logs together are held
// to WAL_BUDGET (older memtables flushed to let the oldest log go). RocksDB's default of 64 MiB a
// memtable kept a program's graph writes in memory and in one growing log for good: a graph of a
// few megabytes never reached a table file.
constexpr std::size_t MEMTABLE_BYTES = 8 << 20;
constexpr std::uint64_t WAL_BUDGET = 32 << 20;
constexpr std::size_t SHARED_CACHE_BYTES = 1'073'741'824;

rocksdb::Options base_options() {
  rocksdb::Options o;
  o.compression = rocksdb::kLZ4Compression;
  o.bottommost_compression = rocksdb::kZSTD;
  o.level_compaction_dynamic_level_bytes = true;
  o.compaction_pri = rocksdb::kMinOverlappingRatio;
  o.max_background_jobs = 6;
  o.bytes_per_sync = 1'048'576;
  o.write_buffer_size = MEMTABLE_BYTES;
  // One memtable fills while the other is flushed; if the second fills before that flush ends,
  // writes wait.
  o.max_write_buffer_number = 2;
  o.max_total_wal_size = WAL_BUDGET;
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 16'384;
  // Index and filter blocks then count against the block cache and can be evicted, except those of
  // level 0 files, which the next line pins.
  table.cache_index_and_filter_blocks = true;
  table.pin_l0_filter_and_index_blocks_in_cache = true;
  table.format_version = 5;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return o;
}

// Each call makes a new cache, so it is shared by the column families of one open, not between
// databases. Without the strict limit, an insert may exceed the capacity when blocks are pinned,
// rather than fail.
std::shared_ptr<rocksdb::Cache> shared_cache() {
  rocksdb::LRUCacheOptions c;
  c.capacity = SHARED_CACHE_BYTES;
  c.num_shard_bits = -1;
  c.strict_capacity_limit = false;
  c.high_pri_pool_ratio = 0.5;
  c.low_pri_pool_ratio = 0.0;
  c.metadata_charge_policy = rocksdb::kFullChargeCacheMetadata;
  return rocksdb::NewLRUCache(c);
}

// Loads an options file over `o`; fails without touching `o`.
rocksdb::Status load_options_file(const RocksDbOptions& in,
                                  const std::shared_ptr<rocksdb::Cache>& cache,
                                  rocksdb::Options& o) {
  rocksdb::ConfigOptions config;
  rocksdb::DBOptions db_options;
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  rocksdb::Status s = rocksdb::LoadOptionsFromFile(config, in.options_path, &db_options, &families);
  if (!s.ok()) return s;
  if (cache) {
    for (auto& family : families) {
      auto* table =
          family.options.table_factory
              ? family.options.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>()
              : nullptr;
      // GetOptions points into the factory's own options, so this changes the family in place; it
      // gives null for a table format that is not block based.
      if (table != nullptr) table->block_cache = cache;
    }
  }
  rocksdb::ColumnFamilyOptions family_options =
      families.empty() ? rocksdb::ColumnFamilyOptions() : families.front().options;
  // A replacement, not a merge: nothing from `base_options` survives a loaded file. Only the first
  // family, the default one in an options file, supplies the column family settings.
  o = rocksdb::Options(db_options, family_options);
  return s;
}

}  // namespace

// Returns null only when the options file fails to load. If the database itself fails to open, the
// caller gets a bridge without one, so check `status` or `has_db` before `transact`, `reader` or
// `compact_range`, which abort.
std::shared_ptr<RocksDbBridge> open(const RocksDbOptions& in, RocksDbStatus& status) {
  status = RocksDbStatus{};
  rocksdb::Options o = base_options();
  std::shared_ptr<rocksdb::Cache> cache;
  if (in.shared_block_cache != 0) cache = shared_cache();
  if (!in.options_path.empty()) {
    rocksdb::Status s = load_options_file(in, cache, o);
    if (!s.ok()) {
      fill_status(s, status);
      return nullptr;
    }
  }
  if (in.prepare_for_bulk_load) o.PrepareForBulkLoad();
  // Replaces the six background jobs of the recipe or the file's number: 12 here gives 12 jobs.
  if (in.increase_parallelism > 0) o.IncreaseParallelism(static_cast<int>(in.increase_parallelism));
  if (in.optimize_level_style_compaction) o.OptimizeLevelStyleCompaction(MEMTABLE_BUDGET);
  o.create_if_missing = in.create_if_missing;
  o.paranoid_checks = in.paranoid_checks;
  // A log whose tail a crash cut short opens, its whole records replayed; any other damage in a
  // log fails the open as corruption. RocksDB's default stops the replay silently at the damage,
  // and the tables written after that open are ahead of the log, so the next open is refused.
  o.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
  // When the flag is off, blob settings from an options file stay as loaded.
  if (in.enable_blob_files) {
    o.enable_blob_files = true;
    o.min_blob_size = in.min_blob_size;
    o.blob_file_size = in.blob_file_size;
    o.enable_blob_garbage_collection = in.enable_blob_garbage_collection;
  }
  if (in.use_bloom_filter) {
    rocksdb::BlockBasedTableOptions table;
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(in.bloom_filter_bits_per_key, false));
    table.whole_key_filtering = in.bloom_filter_whole_key_filtering;
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  }
  if (in.use_capped_prefix_extractor) {
    o.prefix_extractor.reset(rocksdb::NewCappedPrefixTransform(
        static_cast<std::size_t>(in.capped_prefix_extractor_len)));
  }
  // Comes second, so the fixed extractor wins when both flags are set.
  if (in.use_fixed_prefix_extractor) {
    o.prefix_extractor.reset(
        rocksdb::NewFixedPrefixTransform(static_cast<std::size_t>(in.fixed_prefix_extractor_len)));
  }
  o.create_missing_column_families = true;
  o.info_log = std::make_shared<SinkLogger>(in.info_log);

  auto impl = std::make_unique<RocksDbBridge::Impl>();
  impl->destroy_on_exit = in.destroy_on_exit;
  impl->db_path = in.db_path;
  rocksdb::TransactionDB* db = nullptr;
  rocksdb::Status s =
      rocksdb::TransactionDB::Open(o, rocksdb::TransactionDBOptions(), in.db_path, &db);
  fill_status(s, status);
  if (s.ok()) {
    impl->db.reset(db);
    // Done only after a successful open, when this process holds RocksDB's lock on the folder and
    // no transaction of this bridge can have written a run yet.
    remove_sorted_run_files(in.db_path);
  }
  return std::make_shared<RocksDbBridge>(std::move(impl));
}

RocksDbBridge::RocksDbBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RocksDbBridge::~RocksDbBridge() {
  // A failed open leaves `db` empty, so files that could not be opened are never destroyed.
  if (!impl_->destroy_on_exit || !impl_->db) return;  // freeing the database closes it
  std::fprintf(stderr, "destroying database on exit: %s\n", impl_->db_path.c_str());
  rocksdb::Status s = impl_->db->Close();
  if (!s.ok()) std::fprintf(stderr, "%s\n", s.ToString().c_str());
  // DestroyDB needs the folder's lock, so the handle must be gone first. A failed Close is only
  // printed and the destruction goes on.
  impl_->db.reset();
  rocksdb::Options quiet;
  quiet.info_log = std::make_shared<SinkLogger>(InfoLog{});
  s = rocksdb::DestroyDB(impl_->db_path, quiet);
  if (!s.ok()) std::fprintf(stderr, "%s\n", s.ToString().c_str());
}

bool RocksDbBridge::has_db() const { return impl_->db != nullptr; }

const std::string& RocksDbBridge::db_path() const { return impl_->db_path; }

std::unique_ptr<TxBridge> RocksDbBridge::transact() {
  if (!impl_->db) bridge_fault("transact on a bridge without database");
  // `shared_from_this` requires the bridge to be held by a shared_ptr, as `open` makes it.
  return std::make_unique<TxBridge>(shared_from_this());
}

std::unique_ptr<TxBridge> RocksDbBridge::reader() {
  if (!impl_->db) bridge_fault("reader on a bridge without database");
  return std::make_unique<TxBridge>(shared_from_this(), TxBridge::ReaderTag{});
}

void RocksDbBridge::compact_range(ByteSlice lower, ByteSlice upper, RocksDbStatus& status) {
  if (!impl_->db) bridge_fault("compact_range on a bridge without database");
  rocksdb::Slice lo = to_slice(lower);
  rocksdb::Slice hi = to_slice(upper);
  // RocksDB takes only a null pointer as an open end. Both bounds are always passed, so an empty
  // `upper` means the empty key, not the end of the key space.
  rocksdb::Status s = impl_->db->CompactRange(rocksdb::CompactRangeOptions(),
                                              impl_->db->DefaultColumnFamily(), &lo, &hi);
  fill_status(s, status);
}

}  // namespace drelm::bridge
