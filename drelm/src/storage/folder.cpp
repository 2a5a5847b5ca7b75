// Opening a store by engine name, and the RocksDB database folder: the manifest is settled
// before RocksDB sees the folder, then RocksDB opens "data" with the engine's options.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/utf8.h>

#include "bridge/bridge.hpp"
#include "bridge/salvage.hpp"
#include "catalog/manifest.hpp"
#include "data/errors.hpp"
#include "data/log.hpp"
#include "drelm/db.hpp"
#include "drelm/error.hpp"
#include "storage/mem.hpp"
#include "storage/rocks.hpp"

namespace drelm {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> rocks_logger() { return named_logger("drelm::storage::rocks"); }

// RocksDB's diagnostic records under this target: its debug records at trace, info and header
// records at debug, warnings at warn, errors at error and fatal ones at critical, so that a
// failed background flush or compaction reaches the program's default level. While the store
// opens (until `opened` is set) warnings and errors go at debug too: RocksDB calls ordinary
// events of an open errors (a new database's missing folder) or warnings (its settings), and
// what fails there reaches the engine as a status.
bridge::InfoLog rocks_info_log(std::shared_ptr<std::atomic<bool>> opened) {
  static constexpr spdlog::level::level_enum LEVELS[] = {
      spdlog::level::trace, spdlog::level::debug,    spdlog::level::warn,
      spdlog::level::err,   spdlog::level::critical, spdlog::level::debug};
  auto level = [opened](bridge::InfoLogLevel l) {
    const auto mapped = LEVELS[static_cast<std::size_t>(l)];
    if (mapped != spdlog::level::critical && mapped >= spdlog::level::warn &&
        !opened->load(std::memory_order_acquire)) {
      return spdlog::level::debug;
    }
    return mapped;
  };
  std::shared_ptr<spdlog::logger> log = rocks_logger();
  return bridge::InfoLog{
      [log, level](bridge::InfoLogLevel l) { return log->should_log(level(l)); },
      [log, level](bridge::InfoLogLevel l, std::string_view text) { log->log(level(l), text); }};
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string text_path(const fs::path& p) {
  if (!valid_utf8(p.native())) throw adhoc_error("bad path name");
  return p.native();
}

// The whole content of the file at `p`; a failure to open or read it (a folder in its place, no
// permission) is thrown with the system's text.
Bytes read_whole_file(const fs::path& p) {
  auto system_error = [] {
    return report_from_std_error(std::error_code(errno, std::generic_category()).message());
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(p.c_str(), "rb"), &std::fclose);
  if (!f) throw system_error();
  Bytes bytes;
  char buf[4096];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    bytes.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) throw system_error();
  return bytes;
}

// Reads and checks the manifest; true when the folder has none yet (it is new).
bool manifest_is_new(const fs::path& folder) {
  const fs::path m = folder / "manifest";
  std::error_code ec;
  if (!fs::exists(m, ec)) return true;
  DbManifest manifest = with_context("when reading manifest",
                                     [&] { return manifest_from_msgpack(read_whole_file(m)); });
  if (manifest.storage_version != CURRENT_STORAGE_VERSION) {
    throw adhoc_error(fmt::format("Unknown storage version {}", manifest.storage_version));
  }
  return false;
}

// Writes the manifest of a new folder. It is written only once RocksDB has made its data, so a
// crash while a folder is being made never leaves a manifest without data (which could not be
// opened again): the next open sees a new folder and finishes it.
void write_manifest(const fs::path& folder) {
  const fs::path m = folder / "manifest";
  with_context("when serializing manifest", [&] {
    // Written beside and renamed into place, so a crash never leaves a torn manifest.
    const Bytes bytes = manifest_to_msgpack(DbManifest{CURRENT_STORAGE_VERSION});
    const fs::path tmp = folder / "manifest.tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.flush();
      if (!out)
        throw report_from_std_error(std::error_code(errno, std::generic_category()).message());
    }
    std::error_code rename_ec;
    fs::rename(tmp, m, rename_ec);
    if (rename_ec) throw report_from_std_error(rename_ec.message());
  });
}

}  // namespace

std::shared_ptr<RocksStorageEngine> new_rocksdb_storage(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    throw report_bad_db_init(
        fmt::format("cannot create directory {}: {}", path.native(), ec.message()));
  }
  const bool is_new = manifest_is_new(path);

  bridge::RocksDbOptions options;
  options.db_path = text_path(path / "data");
  const fs::path options_file = path / "options";
  if (fs::exists(options_file, ec)) {
    options.options_path = text_path(options_file);
    rocks_logger()->info("RockDB storage engine will use options file {}", options.options_path);
  }
  options.create_if_missing = is_new;
  options.paranoid_checks = true;
  options.use_bloom_filter = true;
  options.bloom_filter_bits_per_key = 9.9;
  options.bloom_filter_whole_key_filtering = true;
  options.use_capped_prefix_extractor = true;
  options.capped_prefix_extractor_len = 9;
  options.blob_file_size = 268'435'456;
  auto opened = std::make_shared<std::atomic<bool>>(false);
  options.info_log = rocks_info_log(opened);

  bridge::RocksDbStatus status;
  auto db = bridge::open(options, status);
  if (!status.ok()) throw rocksdb_error(status);
  opened->store(true, std::memory_order_release);
  if (is_new) write_manifest(path);
  return std::make_shared<RocksStorageEngine>(std::move(db));
}

SalvageReport salvage_rocksdb_folder(const fs::path& damaged, const fs::path& into) {
  std::error_code ec;
  const fs::path data = damaged / "data";
  if (!fs::is_directory(data, ec)) throw adhoc_error("the damaged folder holds no database files");
  if (fs::exists(into, ec) || ec) throw adhoc_error("the folder to salvage into already exists");
  if (!fs::create_directories(into, ec) || ec) {
    throw report_bad_db_init("cannot create the folder to salvage into: " + ec.message());
  }
  // Whatever fails below leaves no folder behind.
  struct Made {
    const fs::path& path;
    bool keep = false;
    ~Made() {
      std::error_code ignored;
      if (!keep) fs::remove_all(path, ignored);
    }
  } made{into};
  // The repair rewrites the files it works on: it works on copies of the plain files (links are
  // not followed), each copied as far as it reads. Table files, which RocksDB never changes once
  // written (the repair only renames them), are linked instead where the file system allows, so
  // a large graph is not copied whole.
  const fs::path work = into / "work";
  fs::create_directory(work, ec);
  if (ec) throw report_bad_db_init("cannot create the folder to salvage into: " + ec.message());
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code copy_ec;
    if (!it->is_regular_file(copy_ec) || it->is_symlink(copy_ec)) continue;
    const fs::path target = work / it->path().filename();
    if (it->path().extension() == ".sst") {
      fs::create_hard_link(it->path(), target, copy_ec);
      if (!copy_ec) continue;
    }
    fs::copy_file(it->path(), target, copy_ec);
  }
  SalvageReport report;
  bridge::SalvageCounts counts;
  bridge::RocksDbStatus status;
  bridge::salvage(text_path(work), text_path(into / "data"), counts, status);
  fs::remove_all(work, ec);
  if (!status.ok()) throw rocksdb_error(status);
  write_manifest(into);
  made.keep = true;
  report.entries = counts.entries;
  report.unreadable_spans = counts.unreadable_spans;
  report.tables_set_aside = counts.tables_set_aside;
  return report;
}

std::shared_ptr<StorageEngine> open_storage_engine(std::string_view engine, const fs::path& path,
                                                   std::string_view) {
  if (engine == "mem") return std::make_shared<MemStorageEngine>();
  if (engine == "rocksdb") return new_rocksdb_storage(path);
  throw adhoc_error(
      fmt::format("database engine '{}' not supported (maybe not compiled in)", engine));
}

}  // namespace drelm
