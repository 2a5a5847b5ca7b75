// A stored relation read once into memory, in key order, for a join that probes it many times
// in one evaluation: a probe is then a search in memory rather than a seek in the storage.
// Immutable once loaded, so any number of sources may read one copy. Rows are full rows (key
// columns, then the others), as the relation's reads give them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "catalog/relation_handle.hpp"
#include "query/ra_iter.hpp"
#include "runtime/large_buffer.hpp"
#include "runtime/script_tx.hpp"
#include "storage/mod.hpp"

namespace drelm {

class LoadedRelation {
 public:
  // Nothing read yet. The handle and the transaction must outlive the copy.
  LoadedRelation(const RelationHandle& handle, const ScriptTx& tx);
  ~LoadedRelation();
  LoadedRelation(LoadedRelation&&) noexcept;
  LoadedRelation& operator=(LoadedRelation&&) noexcept;

  // Reads on, in key order, until it holds `rows` rows or every row; true once it holds every
  // row (only then may it be probed). Looks at the cancel flag every few thousand rows.
  bool read_until(std::size_t rows, const CancelFlag* cancel);
  bool complete() const { return scan_ == nullptr && reader_ == nullptr; }

  // The rows [first, second) whose first columns equal `prefix` (at most the key columns); the
  // first probe of each prefix width hashes the rows' distinct prefixes of that width.
  // Precondition: complete(). One thread at a time.
  std::pair<std::size_t, std::size_t> range(std::span<const DataValue> prefix);
  // The same before every row is read, where the rows held settle it: a run of the prefix
  // followed by a row of another, or no run though the prefix sorts before the last row held.
  // None where the rows not yet read may hold more.
  std::optional<std::pair<std::size_t, std::size_t>> known_range(std::span<const DataValue> prefix);
  std::span<const DataValue> row(std::size_t i) const {
    return {values_.data() + starts_[i], starts_[i + 1] - starts_[i]};
  }
  std::size_t size() const { return starts_.size() - 1; }

 private:
  // The runs of rows that share their first `width` columns, hashed by those columns.
  struct PrefixRuns {
    struct Run {
      std::uint32_t begin = 0, end = 0;  // end 0: an empty slot
    };
    LargeVector<Run> slots;  // a power of two, at most half full
    unsigned shift = 64;
    std::size_t rows = 0;   // how many rows were held when hashed
    std::size_t count = 0;  // runs hashed
    std::size_t last = 0;   // the slot of the last run hashed
  };
  void index_width(std::size_t width);
  // The run of `prefix` among the rows held, hashed again if rows came since: {0, 0} for none.
  std::pair<std::size_t, std::size_t> run_of(std::span<const DataValue> prefix);
  std::span<const DataValue> head(std::size_t i, std::size_t width) const {
    auto r = row(i);
    return r.first(std::min(r.size(), width));
  }

  // What reads the rows: a reader for a stored relation, a scan for a temporary one; none
  // once every row is read.
  std::unique_ptr<RangeReader> reader_;
  std::unique_ptr<TupleSequence> scan_;
  std::vector<PrefixRuns> by_width_;  // by prefix width; empty slots: not hashed yet
  std::vector<DataValue> values_;
  std::vector<std::size_t> starts_{0};  // row i is values_[starts_[i], starts_[i + 1])
  // Probes often come in key order (a closure's new nodes, read in order): the rows next to
  // the last run found settle the next probe's run without hashing the rows. None where they
  // do not settle it.
  std::optional<std::pair<std::size_t, std::size_t>> run_after_last(
      std::span<const DataValue> prefix);
  void found(std::size_t width, std::pair<std::size_t, std::size_t> run);
  // The row after the last run found (0: none yet) and that run's prefix width.
  std::size_t next_width_ = 0, next_run_ = 0;
};

}  // namespace drelm
