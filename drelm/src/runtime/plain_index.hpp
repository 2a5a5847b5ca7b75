// Plain indices: a stored relation "<base>:<index>" holding every base row under another key
// order (the requested columns, then the base key columns not requested), with empty values,
// so that the key always holds the whole base key and two base rows never collide.
#pragma once

#include <span>
#include <vector>

#include "runtime/catalogue.hpp"
#include "runtime/spill_buffer.hpp"

namespace drelm {

// Creates and fills the index and records it (with its extraction map) in the base handle,
// written in the array form. Refuses a temporary base, a taken index name (IndexAlreadyExists)
// and a column the base lacks (ColInIndexNotFound) before creating anything. Where the storage
// supports parallel puts the entries are written as the base rows are read; otherwise the rows
// are buffered first (`limits` bounds the memory).
void create_index(ScriptTx& tx, const Symbol& base, const Symbol& index,
                  std::span<const Symbol> columns, SpillLimits limits = {});

// Removes an index of any kind by name, destroying the index relation (and a MinHash-LSH
// index's inverse relation) that the base handle names; answers their key ranges for the
// caller to delete. Removing a full-text or MinHash-LSH index empties the tokenizer cache.
// IndexNotFound when no index has the name.
std::vector<KeyRange> remove_index(ScriptTx& tx, const Symbol& base, const Symbol& index);

}  // namespace drelm
