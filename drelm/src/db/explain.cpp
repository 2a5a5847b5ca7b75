/*
 * Turns a compiled program into a table of plan steps without running it. explain_compiled goes
 * through the strata and their groups; for ordinary rules it calls rule_rows, which walks the
 * rule's operator tree and makes a JSON object for each node it shows. HEADERS ties the two halves
 * together: its strings are the fields the objects are filled by, and the last pass looks them up
 * to build the tuples, so a field that an object lacks becomes a null cell.
 */
#include "db/explain.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "data/json.hpp"
#include "expr/expr.hpp"
#include "query/ra.hpp"
#include "syntax/rule_symbol.hpp"

namespace drelm {

namespace {

// Both the column order of the result and the lookup keys: a field that rule_rows spells
// differently from here would vanish from the table without an error.
const std::vector<std::string> HEADERS = {"stratum",  "rule_idx",     "rule",
                                          "atom_idx", "op",           "ref",
                                          "joins_on", "filters/expr", "out_relation"};

nlohmann::json names(const std::vector<Symbol>& symbols) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : symbols) out.push_back(std::string(s.view()));
  return out;
}

nlohmann::json texts(const std::vector<Expr>& exprs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : exprs) out.push_back(expr_text(e));
  return out;
}

// Tests whether the keys occupy the leading columns of the right side, in whatever order they are
// listed. With bindings a, b, c the keys b, a give positions 1, 0, sorted 0, 1, which passes; a, c
// give 0, 2 and fail at index 1. An empty key list passes, a repeated key fails.
bool is_prefix(const RaNode& right, const std::vector<Symbol>& keys) {
  const auto bindings = output_bindings(right);
  std::vector<std::size_t> positions;
  for (const auto& k : keys) {
    auto at = std::find(bindings.begin(), bindings.end(), k);
    positions.push_back(static_cast<std::size_t>(at - bindings.begin()));
  }
  std::sort(positions.begin(), positions.end());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] != i) return false;
  }
  return true;
}

std::string join_name(const RaJoin& join) {
  const RaNode& right = *join.right;
  const bool prefix = is_prefix(right, join.right_keys);
  // A negated join on fixed rows gets none of these names; it matches neither store test below and
  // ends as generic_mat_join.
  if (const auto* fixed = std::get_if<RaFixed>(&right.node); fixed && !join.negated) {
    return fixed->rows.empty()       ? "null_join"
           : fixed->rows.size() == 1 ? "singleton_join"
                                     : "fixed_join";
  }
  if (std::holds_alternative<RaTempStore>(right.node)) {
    return join.negated ? (prefix ? "mem_neg_prefix_join" : "mem_neg_mat_join")
                        : (prefix ? "mem_prefix_join" : "mem_mat_join");
  }
  if (std::holds_alternative<RaStored>(right.node)) {
    return join.negated ? (prefix ? "stored_neg_prefix_join" : "stored_neg_mat_join")
                        : (prefix ? "stored_prefix_join" : "stored_mat_join");
  }
  return "generic_mat_join";
}

// Pairs the keys by position. A left name that occurs twice keeps its last partner, since the
// object holds one value per name.
nlohmann::json key_map(const RaJoin& join) {
  nlohmann::json map = nlohmann::json::object();
  const std::size_t n = std::min(join.left_keys.size(), join.right_keys.size());
  for (std::size_t i = 0; i < n; ++i) {
    map[std::string(join.left_keys[i].view())] = std::string(join.right_keys[i].view());
  }
  return map;
}

const char* search_op(SearchKind kind) {
  switch (kind) {
    case SearchKind::Hnsw:
      return "hnsw_index";
    case SearchKind::Fts:
      return "fts_index";
    case SearchKind::Lsh:
      return "lsh_index";
  }
  return "index";
}

// Collects rows from the head down and appends them reversed, so inputs stand above the step that
// consumes them. For a head over a filter over a join of stores A and B, the numbers are head 0,
// filter 1, join 2, B 3, A 4, and the table reads A, B, join, filter, head.
void rule_rows(std::size_t stratum, int rule_idx, const std::string& rule, const CompiledRule& r,
               std::vector<nlohmann::json>& out) {
  std::string head_op = "out";
  // One ordinary aggregation outweighs the meet ones in either order: once head_op is aggr_out, a
  // later meet aggregation no longer finds "out" and leaves it alone.
  for (const auto& a : r.aggregations) {
    if (!a) continue;
    if (!a->aggr.is_meet) {
      head_op = "aggr_out";
    } else if (head_op == "out") {
      head_op = "meet_aggr_out";
    }
  }
  std::vector<nlohmann::json> rows;
  auto base = [&](int atom, const RaNode& node, const std::string& op) {
    nlohmann::json row = {{"stratum", stratum},
                          {"rule_idx", rule_idx},
                          {"rule", rule},
                          {"atom_idx", atom},
                          {"op", op}};
    row["out_relation"] = names(output_bindings(node));
    return row;
  };
  rows.push_back(base(0, r.relation, head_op));
  std::vector<const RaNode*> stack = {&r.relation};
  // Zero is the head's. The number advances only where a row is made, so nodes passed over below
  // leave no gap.
  int atom = 1;
  while (!stack.empty()) {
    const RaNode* node = stack.back();
    stack.pop_back();
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, RaFixed>) {
            if (node->is_unit()) return;
            rows.push_back(base(atom++, *node, "fixed"));
          } else if constexpr (std::is_same_v<T, RaJoin>) {
            // Joining onto the unit relation just yields the right side, so the walk continues
            // there without a row. A negated join tests for absence instead and keeps its row.
            if (!n.negated && n.left->is_unit()) {
              stack.push_back(n.right.get());
              return;
            }
            auto row = base(atom++, *node, join_name(n));
            row["joins_on"] = key_map(n);
            rows.push_back(std::move(row));
            // The right side is pushed last and so visited first; the final reversal then lists
            // the left side's rows before it.
            stack.push_back(n.left.get());
            stack.push_back(n.right.get());
          } else if constexpr (std::is_same_v<T, RaReorder>) {
            rows.push_back(base(atom++, *node, "reorder"));
            stack.push_back(n.child.get());
          } else if constexpr (std::is_same_v<T, RaFilter>) {
            auto row = base(atom++, *node, "filter");
            row["filters/expr"] = texts(n.filters);
            rows.push_back(std::move(row));
            stack.push_back(n.child.get());
          } else if constexpr (std::is_same_v<T, RaUnify>) {
            auto row = base(atom++, *node, n.spread ? "multi-unify" : "unify");
            row["ref"] = std::string(n.target.view());
            row["filters/expr"] = expr_text(n.expr);
            rows.push_back(std::move(row));
            stack.push_back(n.child.get());
          } else if constexpr (std::is_same_v<T, RaTempStore>) {
            auto row = base(atom++, *node, "load_mem");
            row["ref"] = rule_symbol_text(n.rule);
            row["filters/expr"] = texts(n.filters);
            rows.push_back(std::move(row));
          } else if constexpr (std::is_same_v<T, RaStored>) {
            auto row =
                base(atom++, *node, n.valid_at ? "load_stored_with_validity" : "load_stored");
            row["ref"] = ":" + n.relation.name;
            row["filters/expr"] = texts(n.filters);
            rows.push_back(std::move(row));
          } else {
            static_assert(std::is_same_v<T, RaSearch>);
            auto row = base(atom++, *node, search_op(n.spec.kind));
            const std::string query(n.spec.query.view());
            row["ref"] = ":" + query;
            // A plain string here, unlike the object of key pairs that a join puts in this column.
            row["joins_on"] = query;
            nlohmann::json filters = nlohmann::json::array();
            if (n.spec.filter) filters.push_back(expr_text(*n.spec.filter));
            row["filters/expr"] = filters;
            rows.push_back(std::move(row));
          }
        },
        node->node);
  }
  out.insert(out.end(), rows.rbegin(), rows.rend());
}

}  // namespace

NamedRows explain_compiled(const CompiledProgram& strata) {
  std::vector<nlohmann::json> rows;
  for (std::size_t s = 0; s < strata.size(); ++s) {
    // Runs across all rule groups of one stratum: two rules of one symbol and one of the next get
    // 0, 1 and 2. A fixed group shows 0 and does not advance it.
    int counter = -1;
    for (const auto& [symbol, group] : strata[s]) {
      const std::string name = rule_symbol_text(symbol);
      if (group.is_fixed()) {
        rows.push_back(
            {{"stratum", s}, {"rule_idx", 0}, {"rule", name}, {"atom_idx", 0}, {"op", "algo"}});
        continue;
      }
      for (const auto& rule : group.rules()) rule_rows(s, ++counter, name, rule, rows);
    }
  }
  NamedRows out;
  out.headers = HEADERS;
  for (const auto& row : rows) {
    Tuple tuple;
    for (const auto& h : HEADERS) {
      // Presence is tested first because indexing a const JSON object cannot supply a missing key.
      tuple.push_back(row.contains(h) ? data_value_from_json(row[h]) : DataValue::null());
    }
    out.rows.push_back(std::move(tuple));
  }
  return out;
}

}  // namespace drelm
