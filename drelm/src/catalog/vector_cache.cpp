// Vector cache, distances and MinHash seeds (contract in vector_cache.hpp).
#include "catalog/vector_cache.hpp"

#include <cmath>

#include "drelm/error.hpp"

namespace drelm {
namespace {

std::string vector_text(const Vector& v) { return data_value_text(DataValue::vec(v)); }

// The enumerator's number indexes the name table, so the names must stand in the order of
// HnswDistance's values.
[[noreturn]] void mismatch(HnswDistance d, const Vector& a, const Vector& b) {
  static constexpr std::string_view kWhat[] = {"L2 distance", "inner product", "cosine distance"};
  throw adhoc_error("Cannot compute " + std::string(kWhat[static_cast<std::size_t>(d)]) +
                    " between " + vector_text(a) + " and " + vector_text(b));
}

}  // namespace

std::size_t CompoundKeyHash::operator()(const CompoundKey& k) const {
  std::uint64_t h = hash_tuple(k.keys);
  h ^= (k.field + 0x9E3779B97F4A7C15ULL) + (h << 6) + (h >> 2);
  // Mixes into the h already changed by the field, so swapping field and sub-index gives a
  // different calculation. The cast through 32 bits turns -1 into 0xFFFFFFFF instead of extending
  // its sign to 64 bits.
  h ^= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.sub_index)) +
        0x9E3779B97F4A7C15ULL) +
       (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h);
}

std::string compound_key_text(const CompoundKey& k) {
  // Appended piece by piece: g++ 12 at -O3 warns wrongly about "(" + a temporary string.
  std::string out = "(";
  out += tuple_text(k.keys);
  out += ", " + std::to_string(k.field) + ", " + std::to_string(k.sub_index) + ")";
  return out;
}

// Gives a reference, not a copy, so `row` must outlive its use.
const DataValue& hnsw_row_vector(const CompoundKey& k, const std::optional<Tuple>& row) {
  if (!row) throw adhoc_error("Cannot find compound key for HNSW: " + compound_key_text(k));
  if (k.field >= row->size()) {
    throw adhoc_error("HNSW vector field " + std::to_string(k.field) + " lies outside a row of " +
                      std::to_string(row->size()) + " values");
  }
  const DataValue* value = &(*row)[k.field];
  // Any negative sub-index selects the column itself. With 0 or more the column must be a list,
  // and the vector check below then applies to the chosen item: sub-index 1 of [vector, "s"] fails
  // on "s".
  if (k.sub_index >= 0) {
    if (!value->is_list()) {
      throw adhoc_error("Cannot interpret " + data_value_text(*value) + " as list");
    }
    auto items = value->get_list();
    const auto at = static_cast<std::size_t>(k.sub_index);
    if (at >= items.size()) {
      throw adhoc_error("HNSW sub-index " + std::to_string(at) + " lies outside a list of " +
                        std::to_string(items.size()) + " values");
    }
    value = &items[at];
  }
  if (!value->is_vec()) {
    throw adhoc_error("Cannot interpret " + data_value_text(*value) + " as vector");
  }
  return *value;
}

const Vector& VectorCache::get(const CompoundKey& k, const BaseRowLookup& lookup) {
  if (auto it = vectors_.find(k); it != vectors_.end()) return it->second;
  const std::optional<Tuple> row = lookup(k.keys);
  // The map stores its own Vector before the local row is destroyed. Lookup and checks run first,
  // so a throw there adds no entry. Later insertions may rehash, but references to unordered_map
  // elements stay valid.
  return vectors_.emplace(k, hnsw_row_vector(k, row).get_vec()).first->second;
}

const Vector& VectorCache::vector(const CompoundKey& k) const {
  auto it = vectors_.find(k);
  if (it == vectors_.end()) {
    throw adhoc_error("HNSW vector not loaded for key " + compound_key_text(k));
  }
  return it->second;
}

double vector_distance(HnswDistance d, const Vector& a, const Vector& b) {
  // Must precede the accessors below: the branch tests only a's type, yet reads b as the same
  // type.
  if (a.type() != b.type()) mismatch(d, a, b);
  if (a.size() != b.size()) {
    throw adhoc_error("Cannot compute the distance between vectors of lengths " +
                      std::to_string(a.size()) + " and " + std::to_string(b.size()));
  }
  double out = 0;
  if (a.type() == VecElementType::F32) {
    const float* v = b.f32().data();
    // A batch of one: `&v` serves as an array holding a single vector pointer. For two empty
    // vectors the sums stay zero, giving 0 for L2, 1 for inner product and NaN for cosine.
    vector_distances(d, a.f32().data(), std::span(&v, 1), a.size(), &out);
  } else {
    const double* v = b.f64().data();
    vector_distances(d, a.f64().data(), std::span(&v, 1), a.size(), &out);
  }
  return out;
}

void hnsw_get_vector(VectorCache& cache, const CompoundKey& k, const BaseRowLookup& lookup) {
  cache.load(k, lookup);
}

const Vector& hnsw_cached_vector(const VectorCache& cache, const CompoundKey& k) {
  return cache.vector(k);
}

// Never loads, so both keys must have been cached by `load`, `get` or `put` beforehand.
double hnsw_key_distance(const VectorCache& cache, const CompoundKey& a, const CompoundKey& b) {
  return vector_distance(cache.distance(), cache.vector(a), cache.vector(b));
}

double hnsw_cached_distance(const VectorCache& cache, const Vector& query, const CompoundKey& k) {
  return vector_distance(cache.distance(), query, cache.vector(k));
}

std::vector<std::uint32_t> minhash_seeds_from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> seeds(bytes.size() / 4);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::uint8_t* p = &bytes[4 * i];
    // Each byte is widened before shifting, since a promoted int could overflow at << 24 for bytes
    // from 0x80. Bytes 78 56 34 12 give 0x12345678 whatever the machine's byte order.
    seeds[i] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  return seeds;
}

}  // namespace drelm
