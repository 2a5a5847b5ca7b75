/*
 * Maps the node of one "::" operation to the matching SysOp. parse_sys_op chooses by the node's
 * rule and takes the operands by child position, with small helpers for names, nested queries,
 * constants and index clauses. Script parameters reach process ids, explained queries and advanced
 * index options, but not trigger bodies. All index families share one drop operation, while
 * creation differs by family.
 */
#include "parse/parse_sys.hpp"

#include <cmath>

#include "data/errors.hpp"
#include "expr/eval.hpp"
#include "parse/node_util.hpp"
#include "parse/parse_expr.hpp"
#include "parse/parse_query.hpp"

namespace drelm {

namespace {

using R = GrammarRule;

// Reads the children as names, starting at index from. Callers pass 1 or 2 to skip leading
// children that have another meaning.
std::vector<Symbol> symbols_from(const ParseNode& n, std::size_t from = 0) {
  std::vector<Symbol> out;
  std::size_t i = 0;
  for (ParseNode c : n.children()) {
    if (i++ >= from) out.push_back(symbol_of(c));
  }
  return out;
}

// Explain keeps the program this returns, while set_triggers drops it and uses the call only as a
// check.
RuleProgram inner_query(const ParseNode& n, const ParamMap& params,
                        const FixedRuleRegistry& fixed_rules, ValidityTs now) {
  std::vector<ParseNode> items = children_of(n);
  return parse_query(items, params, fixed_rules, now);
}

// The words are matched exactly, and a word outside this list is treated as a malformed tree. A
// new level therefore needs a line here as well as in the grammar.
AccessLevel access_level_of(const ParseNode& n) {
  std::string_view t = n.text();
  if (t == "hidden") return AccessLevel::Hidden;
  if (t == "read_only") return AccessLevel::ReadOnly;
  if (t == "protected") return AccessLevel::Protected;
  if (t == "normal") return AccessLevel::Normal;
  bad_tree_shape(n, "access level");
}

// Collects the trigger bodies as source text, not as programs. Clauses of one kind add up in
// script order, so two "on put" clauses give two put triggers, and a script without clauses gives
// three empty lists.
SysOp::SetTriggers set_triggers(const ParseNode& n, const FixedRuleRegistry& fixed_rules,
                                ValidityTs now) {
  SysOp::SetTriggers out;
  out.relation = symbol_of(n.child(0));
  std::size_t i = 0;
  for (ParseNode clause : n.children()) {
    // The first child is the relation name, already read above.
    if (i++ == 0) continue;
    ParseNode kind = clause.child(0);
    ParseNode body = clause.child(1);
    // Trigger scripts run later with no parameters, so they are checked without any.
    inner_query(body, ParamMap{}, fixed_rules, now);
    // The text is an exact slice of the source: "{?[b] := b = 2 }" stores the blank before the
    // brace too. It is copied into a string of its own, so it does not depend on the tree.
    std::string text(body.text());
    if (kind.rule() == R::trigger_put) {
      out.put_triggers.push_back(std::move(text));
    } else if (kind.rule() == R::trigger_rm) {
      out.rm_triggers.push_back(std::move(text));
    } else if (kind.rule() == R::trigger_replace) {
      out.replace_triggers.push_back(std::move(text));
    } else {
      bad_tree_shape(kind, "trigger clause");
    }
  }
  return out;
}

// The id may be any constant expression, so "$pid" works as well as a literal.
std::int64_t kill_id(const ParseNode& n, const ParamMap& params) {
  DataValue v = eval_to_const(build_expr(n.child(0), params));
  if (v.is_int()) return v.get_int();
  // A whole float such as 12.0 is accepted as 12, while 1.5 is an error. NaN equals nothing,
  // itself included, so it fails this test too.
  if (v.is_float() && std::round(v.get_float()) == v.get_float()) {
    return saturating_f64_to_i64(v.get_float());
  }
  throw adhoc_error("Process ID must be an integer");
}

SysOp::DropIndex drop_index(const ParseNode& n) {
  return SysOp::DropIndex{symbol_of(n.child(0)), symbol_of(n.child(1))};
}

SysOp::Node advanced_index(const ParseNode& op, const ParamMap& params) {
  ParseNode inner = op.child(0);
  // Drop is handled first because its node has the same two names in every family and needs no
  // option reader.
  if (inner.rule() == R::index_drop) return drop_index(inner);
  switch (op.rule()) {
    case R::vec_idx_op:
      return SysOp::CreateHnswIndex{parse_hnsw_index(inner, params)};
    case R::fts_idx_op:
      return SysOp::CreateFtsIndex{parse_fts_index(inner, params)};
    // The caller passes three rules only, so what remains here is the LSH one.
    default:
      return SysOp::CreateLshIndex{parse_lsh_index(inner, params)};
  }
}

}  // namespace

SysOp parse_sys_op(std::span<const ParseNode> items, const ParamMap& params,
                   const FixedRuleRegistry& fixed_rules, ValidityTs now) {
  // The span must not be empty, since front() on an empty span is undefined.
  const ParseNode& n = items.front();
  switch (n.rule()) {
    case R::compact_op:
      return SysOp{SysOp::Compact{}};
    case R::list_fixed_rules:
      return SysOp{SysOp::ListFixedRules{}};
    case R::running_op:
      return SysOp{SysOp::ListRunning{}};
    case R::list_relations_op:
      return SysOp{SysOp::ListRelations{}};
    case R::list_columns_op:
      return SysOp{SysOp::ListColumns{symbol_of(n.child(0))}};
    case R::list_indices_op:
      return SysOp{SysOp::ListIndices{symbol_of(n.child(0))}};
    case R::trigger_relation_show_op:
      return SysOp{SysOp::ShowTriggers{symbol_of(n.child(0))}};
    case R::describe_relation_op: {
      // A missing description becomes an empty string, so "::describe rel" still yields an
      // operation.
      std::string desc = n.child_count() > 1 ? parse_string(n.child(1)) : std::string();
      return SysOp{SysOp::DescribeRelation{symbol_of(n.child(0)), std::move(desc)}};
    }
    case R::remove_relations_op:
      return SysOp{SysOp::RemoveRelations{symbols_from(n)}};
    case R::rename_relations_op: {
      SysOp::RenameRelations r;
      // The order within a pair matters: "a -> b" is stored as (a, b), the present name first.
      for (ParseNode p : n.children())
        r.pairs.emplace_back(symbol_of(p.child(0)), symbol_of(p.child(1)));
      return SysOp{std::move(r)};
    }
    case R::kill_op:
      return SysOp{SysOp::KillRunning{kill_id(n, params)}};
    case R::explain_op:
      return SysOp{SysOp::Explain{inner_query(n.child(0), params, fixed_rules, now)}};
    case R::access_level_op:
      // The level is child 0, so the relation names start at 1.
      return SysOp{SysOp::SetAccessLevel{symbols_from(n, 1), access_level_of(n.child(0))}};
    case R::trigger_relation_op:
      return SysOp{set_triggers(n, fixed_rules, now)};
    case R::index_op: {
      ParseNode inner = n.child(0);
      if (inner.rule() == R::index_drop) return SysOp{drop_index(inner)};
      // Children 0 and 1 are the relation and the index name; everything from 2 on is a column.
      SysOp::CreateIndex c{symbol_of(inner.child(0)), symbol_of(inner.child(1)),
                           symbols_from(inner, 2)};
      // The grammar lets "{}" through, so the empty column list has to be caught here.
      if (c.columns.empty()) throw report_empty_index(span_of(inner));
      return SysOp{std::move(c)};
    }
    case R::vec_idx_op:
    case R::fts_idx_op:
    case R::lsh_idx_op:
      return SysOp{advanced_index(n, params)};
    default:
      bad_tree_shape(n, "system operation");
  }
}

}  // namespace drelm
