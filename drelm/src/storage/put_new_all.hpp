#pragma once
// Writes of a run of new keys, for index creation.
#include <cstddef>

#include "storage/mod.hpp"

namespace drelm {

// `put_new_unread_all` of what `next` gives, or, where the transaction may read the keys again
// before it commits (`read_again`), `put_new` of each after `reserve_writes`.
inline void put_new_all(StorageTx& tx, std::size_t count, std::size_t bytes,
                        const StorageTx::KvSource& next, bool read_again) {
  if (!read_again) {
    tx.put_new_unread_all(count, bytes, next);
    return;
  }
  tx.reserve_writes(count, bytes);
  ByteView key, value;
  while (next(key, value)) tx.put_new(key, value);
}

}  // namespace drelm
