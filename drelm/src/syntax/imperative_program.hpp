// The syntax tree of imperative scripts ("%if", "%loop", braced clauses, ...).
//
// Contract: a program owns its statements, a statement its clause programs, system operation,
// branches and body. Every name is the text as the script spelled it; a `store_as` name always
// begins with "_". Labels are not matched with loops here.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "syntax/program.hpp"
#include "syntax/sys_op.hpp"

namespace drelm {

struct ImperativeStmt;
using ImperativeProgram = std::vector<ImperativeStmt>;

// A braced query, optionally stored into a temporary relation ("as _name").
struct ImperativeClause {
  RuleProgram program;
  std::optional<std::string> store_as;
};

struct ImperativeSysOp {
  SysOp sys_op;
  std::optional<std::string> store_as;
};

struct ImperativeCondition {
  std::variant<std::string, ImperativeClause> node;  // TempRelation or Clause
};

struct ImperativeReturnItem {
  std::variant<std::string, ImperativeClause> node;  // Relation or Clause
};

struct ImperativeStmt {
  struct Break {
    std::optional<std::string> label;
    SourceSpan span;
  };
  struct Continue {
    std::optional<std::string> label;
    SourceSpan span;
  };
  struct Return {
    std::vector<ImperativeReturnItem> returns;
  };
  struct Query {
    ImperativeClause clause;
  };
  struct SysOpStmt {
    ImperativeSysOp op;
  };
  struct IgnoreErrorQuery {
    ImperativeClause clause;
  };
  struct If {
    ImperativeCondition condition;
    ImperativeProgram then_branch;
    ImperativeProgram else_branch;
    bool negated = false;
  };
  struct Loop {
    std::optional<std::string> label;
    ImperativeProgram body;
  };
  struct TempSwap {
    std::string left;
    std::string right;
  };
  struct TempDebug {
    std::string name;
  };
  using Node = std::variant<Break, Continue, Return, Query, SysOpStmt, IgnoreErrorQuery, If, Loop,
                            TempSwap, TempDebug>;
  Node node;
};

// Adds to `names` the stored relations that `stmt` may write (recursively through branches and
// loop bodies): a query's output relation unless its name begins with "_"; the relations that a
// system operation removes, renames (old then new), indexes ("rel" and "rel:idx") or whose index
// it drops ("rel:idx"). Never fails.
void collect_write_relation_names(const ImperativeStmt& stmt, std::set<std::string>& names);

}  // namespace drelm
