// The open options the engine hands to the bridge. Field order and meaning are those of the
// open routine in db.cpp; the engine's own values are filled in by the storage layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace drelm::bridge {

// The levels of RocksDB's own diagnostic records, in its order.
enum class InfoLogLevel : std::uint8_t { Debug, Info, Warn, Error, Fatal, Header };

// Where RocksDB's diagnostic records go. `wants` is asked before a record is formatted, `write`
// gets the formatted text (no line end); either may be called from RocksDB's own threads.
struct InfoLog {
  std::function<bool(InfoLogLevel)> wants;
  std::function<void(InfoLogLevel, std::string_view)> write;
};

struct RocksDbOptions {
  std::string db_path;       // where RocksDB keeps the database
  std::string options_path;  // a RocksDB options file loaded first, when not empty
  bool prepare_for_bulk_load = false;
  std::uint64_t increase_parallelism = 0;  // a thread count when not 0
  bool optimize_level_style_compaction = false;
  bool create_if_missing = false;
  bool paranoid_checks = false;
  bool enable_blob_files = false;
  std::uint64_t min_blob_size = 0;
  std::uint64_t blob_file_size = 0;
  bool enable_blob_garbage_collection = false;
  bool use_bloom_filter = false;
  double bloom_filter_bits_per_key = 0.0;
  bool bloom_filter_whole_key_filtering = false;
  bool use_capped_prefix_extractor = false;
  std::uint64_t capped_prefix_extractor_len = 0;
  bool use_fixed_prefix_extractor = false;
  std::uint64_t fixed_prefix_extractor_len = 0;
  bool destroy_on_exit = false;          // destroy the database files when the bridge goes
  std::uint64_t shared_block_cache = 0;  // when not 0, a 1 GiB block cache for loaded families
  // RocksDB's diagnostic records, dropped when `wants` is empty. RocksDB never writes a log file
  // of its own into the database folder: on a full disk its file logger, after one failed
  // write, fails an assertion on the next (an abort in builds with assertions on).
  InfoLog info_log;
};

}  // namespace drelm::bridge
