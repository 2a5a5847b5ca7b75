#pragma once
// MinHash signatures and the MinHash-LSH index: the band rows of one base relation in
// "<base>:<index>" (key [band key, the base row's key values], empty value) and the inverse rows
// in "<base>:<index>:inv" (key the base row's key, value [List of the row's band keys]).
//
// A signature has one unsigned 32-bit value per seed: the smallest XXH32 with that seed of any
// item's bytes (0xFFFFFFFF with no items). The items of a list are its distinct elements (their
// hash feed); those of a text its distinct token windows of n_gram tokens (the token count as 8
// little-endian bytes, then each token's bytes and 0xFF). Band i's key is the signature bytes
// (4 little-endian bytes per value) of its r values followed by i as 2 little-endian bytes.
//
// Every operation runs inside the caller's transaction and throws its errors unchanged, leaving
// the writes already made; the seeds, manifest and pipeline are only read.
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "catalog/index_create.hpp"  // lsh_choose_bands_and_rows and the probability integrals
#include "catalog/relation_handle.hpp"
#include "fts/pipeline.hpp"
#include "runtime/fts_index.hpp"  // IndexExtractor
#include "runtime/script_tx.hpp"

namespace drelm {

using MinHashSignature = std::vector<std::uint32_t>;

MinHashSignature minhash_compute(std::span<const DataValue> elements,
                                 std::span<const std::uint32_t> seeds);
MinHashSignature minhash_compute_2(const std::set<TokenWindow>& windows,
                                   std::span<const std::uint32_t> seeds);
// The calling thread's generator of seeds, seeded from the system's entropy source.
std::mt19937& minhash_seed_generator();
// `count` uniformly random seeds from the calling thread's generator.
std::vector<std::uint32_t> minhash_random_seeds(std::size_t count);

// The n_bands keys of a signature, 4 * rows + 2 bytes each.
std::vector<std::string> lsh_band_keys(const MinHashSignature& sig, std::uint64_t rows_in_band,
                                       std::uint64_t n_bands);

// The two relations of one index and its parameters.
struct LshIndexRefs {
  const RelationHandle* index = nullptr;
  const RelationHandle* inverse = nullptr;
  const MinHashLshIndexManifest* manifest = nullptr;
  std::span<const std::uint32_t> seeds;
};

// The band keys of `row`'s extracted value; none for Null, and lsh_put's refusal of other values.
std::optional<std::vector<std::string>> lsh_row_bands(std::span<const DataValue> row,
                                                      const IndexExtractor& extractor,
                                                      const TokenPipeline& pipeline,
                                                      const LshIndexRefs& refs);
// The key columns of the band row of `band` for the base key `key`, and the inverse row's value
// listing `bands`.
Tuple lsh_band_row_key(std::string_view band, std::span<const DataValue> key);
Tuple lsh_inverse_value(const std::vector<std::string>& bands);

// Replaces the bands of `row` (all columns, the first `num_keys` the key) by those of its
// extracted value: Null indexes nothing (the old bands are removed, the inverse row stays); a
// value neither Null, String nor List fails with "Cannot put value <v> into a LSH index".
void lsh_put(ScriptTx& tx, std::span<const DataValue> row, const IndexExtractor& extractor,
             const TokenPipeline& pipeline, std::size_t num_keys, const LshIndexRefs& refs);
// Removes the bands of the row whose key is row[0..num_keys): those given, or else those its
// inverse row lists (then deleting the inverse row too; no inverse row: nothing to do).
void lsh_remove(ScriptTx& tx, std::span<const DataValue> row, std::size_t num_keys,
                const std::optional<std::vector<std::string>>& band_keys,
                const RelationHandle& index, const RelationHandle& inverse);

// What an LSH search join asks.
struct LshSearchParams {
  const RelationHandle* base = nullptr;
  LshIndexRefs refs;
  std::optional<std::uint64_t> k;
  std::span<const Bytecode> filter;  // empty: none; else evaluated over each base row
  SourceSpan filter_span;
};

// The base rows sharing at least one band with the query (no similarity is computed). Null finds
// nothing; a value neither String nor List fails with "Cannot search for value <v> in a LSH
// index"; a candidate without its base row fails with "Tuple not found in base LSH relation".
std::vector<Tuple> lsh_search(const ScriptTx& tx, const DataValue& query,
                              const LshSearchParams& params, const TokenPipeline& pipeline,
                              std::vector<DataValue>& stack);

}  // namespace drelm
