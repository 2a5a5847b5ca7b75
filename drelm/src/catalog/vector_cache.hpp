#pragma once
// The vectors of one HNSW insertion or search, the three distances and the MinHash seeds.
//
// A `VectorCache` lives for one operation and belongs to one thread (no lock). Each vector is
// read from its base row and copied at most once; entries are never evicted or updated (but by
// `put`), so a row changed during the operation is seen as it was first loaded. Every failure is
// a thrown ad-hoc ErrorReport.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "catalog/index_manifest.hpp"
#include "drelm/value.hpp"

namespace drelm {

// One vector of the base relation: the row's key values, the column position (one of the
// manifest's vec_fields) and the sub-index (-1: the column holds the vector; otherwise the
// vector's position in the column's list).
struct CompoundKey {
  std::vector<DataValue> keys;
  std::uint64_t field = 0;
  std::int32_t sub_index = -1;
  friend bool operator==(const CompoundKey&, const CompoundKey&) = default;
};

struct CompoundKeyHash {
  std::size_t operator()(const CompoundKey& k) const;
};

// "([keys], field, sub_index)" with the keys in their display form.
std::string compound_key_text(const CompoundKey& k);

// The point lookup of a base row by its key values: the whole row (key columns, then the
// others), nothing when no row has that key; storage errors are thrown.
using BaseRowLookup = std::function<std::optional<Tuple>(std::span<const DataValue> keys)>;

// The vector value of node `k` in its base row (none: no such row). Fails with "Cannot find
// compound key for HNSW: <key>", "Cannot interpret <value> as list" or "Cannot interpret <value>
// as vector".
const DataValue& hnsw_row_vector(const CompoundKey& k, const std::optional<Tuple>& row);

class VectorCache {
 public:
  explicit VectorCache(HnswDistance distance) : distance_(distance) {}

  HnswDistance distance() const { return distance_; }
  bool contains(const CompoundKey& k) const { return vectors_.contains(k); }
  std::size_t size() const { return vectors_.size(); }
  // Drops every vector (references handed out before become invalid).
  void clear() { vectors_.clear(); }

  // Loads the key's vector unless already cached. Fails with "Cannot find compound key for
  // HNSW: <key>", "Cannot interpret <value> as list" or "Cannot interpret <value> as vector", or
  // with the lookup's own error; the cache is unchanged then.
  void load(const CompoundKey& k, const BaseRowLookup& lookup) { get(k, lookup); }
  // The key's vector, loaded as by `load` unless already cached.
  const Vector& get(const CompoundKey& k, const BaseRowLookup& lookup);

  // Caches `v` under `k`, replacing what was there: the vector of a node being inserted, which
  // its base row may not hold yet.
  void put(const CompoundKey& k, Vector v) { vectors_.insert_or_assign(k, std::move(v)); }

  // The cached vector; fails for a key that was never loaded.
  const Vector& vector(const CompoundKey& k) const;

 private:
  HnswDistance distance_;
  std::unordered_map<CompoundKey, Vector, CompoundKeyHash> vectors_;
};

// The distance of two vectors of the same element type and length: L2 the sum of squared
// differences (no root), InnerProduct 1 - a.b, Cosine 1 - a.b / sqrt(|a|^2 |b|^2) (NaN for a zero
// vector). F64 works in double precision throughout; F32 accumulates the sums in single
// precision, widens each, and does the rest in double. Different element types fail with
// "Cannot compute L2 distance between <a> and <b>" (or "inner product", "cosine distance");
// different lengths fail too.
double vector_distance(HnswDistance d, const Vector& a, const Vector& b);
// The distance of `q` to each of `vs` (n elements each) into out[0 .. vs.size()), each exactly
// as vector_distance computes it for q and that vector.
void vector_distances(HnswDistance d, const float* q, std::span<const float* const> vs,
                      std::size_t n, double* out);
void vector_distances(HnswDistance d, const double* q, std::span<const double* const> vs,
                      std::size_t n, double* out);
// For each of `vs`, a number at most the L2 distance that vector_distances gives for q and that
// vector, within a few parts in a hundred thousand of it, summed in whatever order runs fastest: a
// search may pass over a node whose floor is already further than what it keeps, without measuring
// it exactly. -infinity where no floor is known: another distance than L2, or a sum that is not
// finite.
void vector_distance_floors(HnswDistance d, const float* q, std::span<const float* const> vs,
                            std::size_t n, double* out);

void hnsw_get_vector(VectorCache& cache, const CompoundKey& k, const BaseRowLookup& lookup);
const Vector& hnsw_cached_vector(const VectorCache& cache, const CompoundKey& k);
double hnsw_key_distance(const VectorCache& cache, const CompoundKey& a, const CompoundKey& b);
double hnsw_cached_distance(const VectorCache& cache, const Vector& query, const CompoundKey& k);

// The seeds of a MinHash-LSH manifest's perms: 4 bytes each, least significant first; a trailing
// part shorter than 4 bytes is ignored.
std::vector<std::uint32_t> minhash_seeds_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace drelm
