// The syntax tree of system operations ("::" scripts) and the configurations of index creation.
//
// Contract: a SysOp owns everything it holds; nothing refers back into the script text. Names
// are Symbols with the text as written (dotted names whole) and the span of their node. The
// variant order is fixed: the runtime matches on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/index_manifest.hpp"
#include "catalog/relation_handle.hpp"
#include "drelm/value.hpp"
#include "parse/program.hpp"

namespace drelm {

// AccessLevel is the catalogue's own type.

// HnswDistance and TokenizerConfig (a tokenizer or filter: its name as written and its
// evaluated arguments) are the catalogue's own types.

struct HnswIndexConfig {
  std::string base_relation;
  std::string index_name;
  std::uint64_t vec_dim = 0;
  VecElementType dtype = VecElementType::F32;
  std::vector<std::string> vec_fields;
  HnswDistance distance = HnswDistance::L2;
  std::uint64_t ef_construction = 0;
  std::uint64_t m_neighbours = 0;
  std::optional<std::string> index_filter;
  bool extend_candidates = false;
  bool keep_pruned_connections = false;
};

// A text index definition gives exactly what its manifest stores (extractor as expression text).
using FtsIndexConfig = FtsIndexManifest;

struct MinHashLshIndexConfig {
  std::string base_relation;
  std::string index_name;
  std::string extractor;
  TokenizerConfig tokenizer;
  std::vector<TokenizerConfig> filters;
  std::uint64_t n_gram = 1;
  std::uint64_t n_perm = 200;
  double false_positive_weight = 0.5;  // normalised: the two weights sum to 1
  double false_negative_weight = 0.5;
  double target_threshold = 0.9;
};

struct SysOp {
  struct Compact {};
  struct ListColumns {
    Symbol relation;
  };
  struct ListIndices {
    Symbol relation;
  };
  struct ListRelations {};
  struct ListRunning {};
  struct ListFixedRules {};
  struct KillRunning {
    std::int64_t id = 0;
  };
  struct Explain {
    RuleProgram program;
  };
  struct RemoveRelations {
    std::vector<Symbol> relations;
  };
  struct RenameRelations {
    std::vector<std::pair<Symbol, Symbol>> pairs;  // (old, new)
  };
  struct ShowTriggers {
    Symbol relation;
  };
  struct SetTriggers {
    Symbol relation;
    std::vector<std::string> put_triggers;
    std::vector<std::string> rm_triggers;
    std::vector<std::string> replace_triggers;
  };
  struct SetAccessLevel {
    std::vector<Symbol> relations;
    AccessLevel level = AccessLevel::Normal;
  };
  struct CreateIndex {
    Symbol relation;
    Symbol index;
    std::vector<Symbol> columns;  // at least one
  };
  struct CreateHnswIndex {
    HnswIndexConfig config;
  };
  struct CreateFtsIndex {
    FtsIndexConfig config;
  };
  struct CreateLshIndex {
    MinHashLshIndexConfig config;
  };
  struct DropIndex {
    Symbol relation;
    Symbol index;
  };
  struct DescribeRelation {
    Symbol relation;
    std::string description;
  };
  using Node = std::variant<Compact, ListColumns, ListIndices, ListRelations, ListRunning,
                            ListFixedRules, KillRunning, Explain, RemoveRelations, RenameRelations,
                            ShowTriggers, SetTriggers, SetAccessLevel, CreateIndex, CreateHnswIndex,
                            CreateFtsIndex, CreateLshIndex, DropIndex, DescribeRelation>;
  Node node;
};

}  // namespace drelm
