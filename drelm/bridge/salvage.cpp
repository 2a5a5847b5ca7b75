// RocksDB's repair over a copy, then every entry that reads back copied into a new database.
#include "bridge/salvage.hpp"

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/write_batch.h>

#include "bridge/internal.hpp"

namespace drelm::bridge {
namespace {

namespace fs = std::filesystem;

// The repair's own records say little the counts do not; they are not kept.
class QuietLogger final : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

constexpr std::size_t BATCH_BYTES = 4 << 20;

// Writes entries into the new database a batch at a time.
class Sink {
 public:
  explicit Sink(rocksdb::DB& db) : db_(db) {}

  rocksdb::Status put(const rocksdb::Slice& key, const rocksdb::Slice& value) {
    rocksdb::Status s = batch_.Put(key, value);
    if (!s.ok()) return s;
    ++written_;
    return batch_.GetDataSize() >= BATCH_BYTES ? flush() : rocksdb::Status::OK();
  }
  rocksdb::Status flush() {
    if (batch_.Count() == 0) return rocksdb::Status::OK();
    rocksdb::Status s = db_.Write(rocksdb::WriteOptions(), &batch_);
    batch_.Clear();
    return s;
  }
  // Whether the new database (after a flush) holds `key`.
  bool holds(const rocksdb::Slice& key) {
    std::string value;
    return db_.Get(rocksdb::ReadOptions(), key, &value).ok();
  }
  std::uint64_t written() const { return written_; }

 private:
  rocksdb::DB& db_;
  rocksdb::WriteBatch batch_;
  std::uint64_t written_ = 0;
};

using MakeIterator = std::function<std::unique_ptr<rocksdb::Iterator>()>;
using Take = std::function<rocksdb::Status(const rocksdb::Slice&, const rocksdb::Slice&)>;

// Every entry the iterators read: forward until damage stops the scan, then backward from the
// end down to the last key read forward. A failure of `take` stops the scan and is returned.
rocksdb::Status read_both_ways(const MakeIterator& make, const Take& take, SalvageCounts& counts) {
  std::optional<std::string> last;
  auto forward = make();
  for (forward->SeekToFirst(); forward->Valid(); forward->Next()) {
    if (auto s = take(forward->key(), forward->value()); !s.ok()) return s;
    last.emplace(forward->key().data(), forward->key().size());
  }
  if (forward->status().ok()) return rocksdb::Status::OK();
  ++counts.unreadable_spans;
  forward.reset();
  auto backward = make();
  for (backward->SeekToLast(); backward->Valid(); backward->Prev()) {
    if (last && backward->key().compare(*last) <= 0) break;
    if (auto s = take(backward->key(), backward->value()); !s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

rocksdb::ReadOptions checked_reads() {
  rocksdb::ReadOptions r;
  r.verify_checksums = true;
  r.fill_cache = false;
  r.total_order_seek = true;
  return r;
}

// The table files of a folder, newest (highest number) first.
std::vector<fs::path> table_files(const fs::path& folder) {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".sst" || !it->is_regular_file(ec)) continue;
    std::uint64_t number = 0;
    for (const char c : p.stem().string()) {
      if (c < '0' || c > '9') break;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    found.emplace_back(number, p);
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [number, path] : found) out.push_back(std::move(path));
  return out;
}

// The entries of single table files that the new database does not hold yet.
rocksdb::Status read_tables(const std::vector<fs::path>& tables, const rocksdb::Options& options,
                            Sink& sink, SalvageCounts& counts) {
  if (auto s = sink.flush(); !s.ok()) return s;
  for (const auto& table : tables) {
    rocksdb::SstFileReader reader(options);
    if (!reader.Open(table.string()).ok()) continue;  // nothing of it reads
    const Take take = [&sink](const rocksdb::Slice& key, const rocksdb::Slice& value) {
      return sink.holds(key) ? rocksdb::Status::OK() : sink.put(key, value);
    };
    const MakeIterator make = [&reader] {
      return std::unique_ptr<rocksdb::Iterator>(reader.NewIterator(checked_reads()));
    };
    if (auto s = read_both_ways(make, take, counts); !s.ok()) return s;
    if (auto s = sink.flush(); !s.ok()) return s;
  }
  return rocksdb::Status::OK();
}

}  // namespace

void salvage(const std::string& work_path, const std::string& into_path, SalvageCounts& counts,
             RocksDbStatus& status) {
  status = RocksDbStatus{};
  counts = SalvageCounts{};
  rocksdb::Options lenient;
  lenient.info_log = std::make_shared<QuietLogger>();
  lenient.paranoid_checks = false;
  lenient.wal_recovery_mode = rocksdb::WALRecoveryMode::kSkipAnyCorruptedRecords;
  lenient.skip_checking_sst_file_sizes_on_db_open = true;
  const rocksdb::Status repaired = rocksdb::RepairDB(work_path, lenient);

  rocksdb::Options fresh;
  fresh.info_log = lenient.info_log;
  fresh.create_if_missing = true;
  fresh.error_if_exists = true;
  rocksdb::DB* made = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(fresh, into_path, &made);
  if (!s.ok()) {
    fill_status(s, status);
    return;
  }
  std::unique_ptr<rocksdb::DB> into(made);
  Sink sink(*into);

  const fs::path lost = fs::path(work_path) / "lost";
  const std::vector<fs::path> set_aside = table_files(lost);
  counts.tables_set_aside = set_aside.size();
  rocksdb::DB* opened = nullptr;
  s = repaired.ok() ? rocksdb::DB::OpenForReadOnly(lenient, work_path, &opened) : repaired;
  if (s.ok()) {
    std::unique_ptr<rocksdb::DB> work(opened);
    const MakeIterator make = [&work] {
      return std::unique_ptr<rocksdb::Iterator>(work->NewIterator(checked_reads()));
    };
    s = read_both_ways(
        make, [&sink](const rocksdb::Slice& k, const rocksdb::Slice& v) { return sink.put(k, v); },
        counts);
    if (s.ok()) s = read_tables(set_aside, lenient, sink, counts);
  } else {
    // The repair did not finish (a log already written into a table, still in the folder, comes
    // back from it as a second table of the same sequence numbers, which its version check
    // refuses): each table file on its own, the newest first, the tables it made of the logs
    // among them.
    std::vector<fs::path> tables = table_files(work_path);
    tables.insert(tables.end(), set_aside.begin(), set_aside.end());
    counts.tables_set_aside = tables.size();
    s = read_tables(tables, lenient, sink, counts);
  }
  if (s.ok()) s = sink.flush();
  if (s.ok()) s = into->Close();
  counts.entries = sink.written();
  fill_status(s, status);
}

}  // namespace drelm::bridge
