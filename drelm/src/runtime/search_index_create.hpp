// Creating full-text, HNSW and MinHash-LSH indices over a stored relation that may already hold
// rows. Each checks the definition, creates its index relation(s) ("<base>:<index>", and for
// MinHash-LSH also "<base>:<index>:inv"), reads every base row before writing any entry (HNSW
// and MinHash-LSH buffer them in a SpillBuffer; full-text gathers the postings of each row as
// the scan reads it), fills the index and records it in the base handle, written in the array
// form.
// A temporary base relation is refused before anything is read (index_build.hpp). The base
// relation's access level is not consulted. On any error the caller does not commit.
#pragma once

#include <cstddef>
#include <filesystem>

#include "catalog/index_manifest.hpp"
#include "catalog/relation_handle.hpp"
#include "runtime/script_tx.hpp"
#include "runtime/spill_buffer.hpp"
#include "syntax/sys_op.hpp"

namespace drelm {

// The memory bound of a full-text index creation: past `memory_bytes` of words and postings
// held, those are written as a sorted run to an unnamed temporary file (scratch_file.hpp) in
// `folder` (empty: the store's own folder, or the system's temporary folder where the store has
// none), and the runs are merged as the index is written. A failure of the file fails the
// creation.
struct FtsSpillLimits {
  std::size_t memory_bytes = std::size_t{2} << 20;
  std::filesystem::path folder;
};

// Index relation: keys word, src_<each base key>; non-keys offset_from, offset_to, position
// ([Int] each) and total_length (Int). A row whose extractor gives Null is not indexed; one
// that gives neither Null nor a text fails the creation (FtsExtractError). `read_before_commit`
// false promises that nothing reads the new index in `tx` before it commits (the script is this
// one operation), which lets the store keep its entries out of the transaction's own reads.
// The postings are held in memory until they are written, in key order, up to the bound of
// `spill`.
void create_fts_index(ScriptTx& tx, const FtsIndexConfig& config, bool read_before_commit = true,
                      const FtsSpillLimits& spill = {});

// Checks every vector field (exists; a vector, or a list of vectors, of the index's element
// type and dimension) before creating the graph relation; the filter, if any, is compiled after
// the base rows are buffered. `read_before_commit` as for full-text creation.
void create_hnsw_index(ScriptTx& tx, const HnswIndexConfig& config, SpillLimits limits = {},
                       bool read_before_commit = true);
// The graph of `manifest` over every row of `base`, written into the empty relation `rel`.
void fill_hnsw_index(ScriptTx& tx, const RelationHandle& base, const RelationHandle& rel,
                     const HnswIndexManifest& manifest, SpillLimits limits = {},
                     bool read_before_commit = true);

// Chooses bands and rows for the threshold and weights, draws that many seeds from the thread's
// random generator, and signs every base row; the band and inverse rows are held in memory and
// written in key order. `read_before_commit` as for full-text creation.
void create_minhash_lsh_index(ScriptTx& tx, const MinHashLshIndexConfig& config,
                              bool read_before_commit = true);

}  // namespace drelm
