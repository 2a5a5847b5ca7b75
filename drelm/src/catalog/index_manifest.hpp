#pragma once
// The stored parameters of the three kinds of search index and of their tokenizers.
//
// Each record is written in the form of the write (record_codec.hpp): `TokenizerConfig` {name,
// args}, `FtsIndexManifest` (5 fields), `MinHashLshIndexManifest` (11 fields, `perms` as an
// array of one unsigned integer per byte, never a bin item), `HnswIndexManifest` (14 fields,
// `level_multiplier` always as float 64, `index_filter` nil when absent). `HnswDistance` and
// `VecElementType` are written as their variant names. Readers take stored values as they are:
// the creation rules (index_create.hpp) are not checked again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "data/msgpack.hpp"
#include "drelm/value.hpp"
#include "syntax/index_config.hpp"

namespace drelm {

// "L2", "InnerProduct", "Cosine": the stored form and the JSON form.
std::string_view hnsw_distance_name(HnswDistance d);

struct HnswIndexManifest {
  std::string base_relation;
  std::string index_name;
  std::uint64_t vec_dim = 0;
  VecElementType dtype = VecElementType::F32;
  std::vector<std::uint64_t> vec_fields;  // column positions, key columns first
  HnswDistance distance = HnswDistance::L2;
  std::uint64_t ef_construction = 0;
  std::uint64_t m_neighbours = 0;
  std::uint64_t m_max = 0;
  std::uint64_t m_max0 = 0;
  double level_multiplier = 0;
  std::optional<std::string> index_filter;  // source text of the filter expression
  bool extend_candidates = false;
  bool keep_pruned_connections = false;
  friend bool operator==(const HnswIndexManifest&, const HnswIndexManifest&) = default;
};

// A text index stores exactly what its definition gives.
using FtsIndexManifest = FtsIndexConfig;

struct MinHashLshIndexManifest {
  std::string base_relation;
  std::string index_name;
  std::string extractor;
  std::uint64_t n_gram = 0;
  TokenizerConfig tokenizer;
  std::vector<TokenizerConfig> filters;
  std::uint64_t num_perm = 0;
  std::uint64_t n_bands = 0;
  std::uint64_t n_rows_in_band = 0;
  double threshold = 0;
  std::vector<std::uint8_t> perms;  // seed k in bytes 4k..4k+3, least significant first
  friend bool operator==(const MinHashLshIndexManifest&, const MinHashLshIndexManifest&) = default;
};

// Writers fail only for a tokenizer argument without a stored form (a regular expression); the
// writer's buffer is then left as it was.
void tokenizer_config_to_msgpack(const TokenizerConfig& t, MsgpackWriter& w);
inline void write_tokenizer_config_msgpack(const TokenizerConfig& t, MsgpackWriter& w) {
  tokenizer_config_to_msgpack(t, w);
}
TokenizerConfig tokenizer_config_from_msgpack(MsgpackReader& r);

void hnsw_distance_to_msgpack(HnswDistance d, MsgpackWriter& w);
HnswDistance hnsw_distance_from_msgpack(MsgpackReader& r);

void hnsw_index_manifest_to_msgpack(const HnswIndexManifest& m, MsgpackWriter& w);
HnswIndexManifest hnsw_index_manifest_from_msgpack(MsgpackReader& r);

void fts_index_manifest_to_msgpack(const FtsIndexManifest& m, MsgpackWriter& w);
FtsIndexManifest fts_index_manifest_from_msgpack(MsgpackReader& r);

void minhash_lsh_index_manifest_to_msgpack(const MinHashLshIndexManifest& m, MsgpackWriter& w);
MinHashLshIndexManifest minhash_lsh_index_manifest_from_msgpack(MsgpackReader& r);

// {"name": name, "args": [each argument in its tagged JSON form]}; a regular-expression argument
// fails as its tagged form does.
nlohmann::json tokenizer_config_to_json(const TokenizerConfig& t);

}  // namespace drelm
