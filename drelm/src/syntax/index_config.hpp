// The options of the three kinds of search-index creation as a script gives them, and the
// tokenizer and distance words they name. The catalogue stores these words in its manifests
// (catalog/index_manifest.hpp); index creation derives the rest of a manifest from a config.
//
// Contract: a config owns its strings and lists; nothing refers back into the script. Defaults
// are those of an option the script leaves out; the parser has checked every value it set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drelm/value.hpp"

namespace drelm {

// One tokenizer or token filter of a text index: its name, matched exactly by the text-index
// code, and its positional arguments as constant values.
struct TokenizerConfig {
  std::string name;
  std::vector<DataValue> args;
  friend bool operator==(const TokenizerConfig&, const TokenizerConfig&) = default;
};

// Fixed: the stored form and the JSON form are the variant names (catalog/index_manifest.hpp).
enum class HnswDistance : std::uint8_t { L2 = 0, InnerProduct = 1, Cosine = 2 };

struct HnswIndexConfig {
  std::string base_relation;
  std::string index_name;
  std::uint64_t vec_dim = 0;
  VecElementType dtype = VecElementType::F32;
  std::vector<std::string> vec_fields;  // column names, in the order given
  HnswDistance distance = HnswDistance::L2;
  std::uint64_t ef_construction = 0;  // required: the parser refuses 0
  std::uint64_t m_neighbours = 0;     // required: the parser refuses 0
  std::optional<std::string> index_filter;
  bool extend_candidates = false;
  bool keep_pruned_connections = false;
};

// A text index definition gives exactly what its manifest stores (extractor as expression text).
struct FtsIndexConfig {
  std::string base_relation;
  std::string index_name;
  std::string extractor;  // expression text
  TokenizerConfig tokenizer;
  std::vector<TokenizerConfig> filters;
  friend bool operator==(const FtsIndexConfig&, const FtsIndexConfig&) = default;
};

struct MinHashLshIndexConfig {
  std::string base_relation;
  std::string index_name;
  std::string extractor;
  TokenizerConfig tokenizer;
  std::vector<TokenizerConfig> filters;
  std::uint64_t n_gram = 1;
  std::uint64_t n_perm = 200;  // the longest signature allowed; the manifest may hold fewer
  // The parser stores the two weights normalised to sum 1; only their ratio matters.
  double false_positive_weight = 1.0;
  double false_negative_weight = 1.0;
  double target_threshold = 0.9;
};

}  // namespace drelm
