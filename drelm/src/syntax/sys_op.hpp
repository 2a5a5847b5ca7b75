// The syntax tree of system operations ("::" scripts).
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

#include "drelm/value.hpp"
#include "syntax/access_level.hpp"
#include "syntax/index_config.hpp"
#include "syntax/program.hpp"

namespace drelm {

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
