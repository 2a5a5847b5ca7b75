#pragma once
// Writes of a run of new keys, for index creation.
#include <cstddef>

#include "storage/mod.hpp"

namespace drelm {

// The keys `next` gives, in strictly ascending order within [lower, upper), the range of a
// relation this transaction created: `put_new_range_all` of them, or, where the transaction
// may read the keys again before it commits (`read_again`), `put_new` of each after
// `reserve_writes`.
inline void put_new_all(StorageTx& tx, ByteView lower, ByteView upper, std::size_t count,
                        std::size_t bytes, const StorageTx::KvSource& next, bool read_again) {
  if (!read_again) {
    tx.put_new_range_all(lower, upper, count, bytes, next);
    return;
  }
  tx.reserve_writes(count, bytes);
  ByteView key, value;
  while (next(key, value)) tx.put_new(key, value);
}

// Whether put_new_all of a run of `bytes` takes its rows out of this process's memory as they
// are written, rather than holding them until the commit.
inline bool put_new_all_leaves_memory(const StorageTx& tx, std::size_t bytes, bool read_again) {
  return !read_again && tx.range_run_leaves_memory(bytes);
}

}  // namespace drelm
