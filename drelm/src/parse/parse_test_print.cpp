/*
 * Renders syntax trees as text that a test can compare with a plain string, and parses scripts
 * under fixed conditions to obtain those trees. The print functions visit the variant in a node
 * and return a string; lists go through small helpers that print the items and join them, so
 * print_atom, print_stmt and print_fts recurse through atoms, branch and fts_list. print_script is
 * the entry for a whole script and hands over to the rule, imperative or system printer. script
 * and script_error give the parser the same rule registry and the same current time on each call.
 */
#include "parse/parse_test_print.hpp"

#include <gtest/gtest.h>

#include "drelm/value.hpp"

namespace drelm::testing {

namespace {

// Puts sep before each part except the first, so {"a", "b"} with ", " gives "a, b" and an empty
// list gives "". Callers rely on the latter to print bare brackets for empty lists.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string syms(const std::vector<Symbol>& s) {
  std::vector<std::string> parts;
  for (const Symbol& x : s) parts.emplace_back(x.view());
  return join(parts, ", ");
}

// Entries come out in the iteration order of M, which expected strings in tests have to follow.
template <class M>
std::string expr_map(const M& m) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : m) parts.push_back(k + ": " + expr_text(v));
  return join(parts, ", ");
}

// Brings its own leading space, so callers append it directly after a list: 5 gives " @ 5", and no
// value gives nothing.
std::string valid(const std::optional<ValidityTs>& v) {
  return v ? " @ " + std::to_string(*v) : std::string();
}

std::string exprs(const std::vector<Expr>& args) {
  std::vector<std::string> parts;
  for (const Expr& e : args) parts.push_back(expr_text(e));
  return join(parts, ", ");
}

std::string atoms(const std::vector<ParsedAtom>& list) {
  std::vector<std::string> parts;
  for (const ParsedAtom& a : list) parts.push_back(print_atom(a));
  return join(parts, ", ");
}

// Reads aggrs in parallel with head by index. An aggrs list shorter than head is fine: the
// remaining variables print plain. With a second variable b aggregated under the surface name f
// and one argument 3, the result is "a, f(b, 3)".
std::string head_text(const std::vector<Symbol>& head,
                      const std::vector<std::optional<HeadAggregation>>& aggrs) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < head.size(); ++i) {
    std::string p(head[i].view());
    if (i < aggrs.size() && aggrs[i]) {
      std::string args;
      // The separator goes in front of each argument because the variable comes first inside the
      // parentheses; with no arguments the text stays "f(b)".
      for (const DataValue& v : aggrs[i]->args) args += ", " + data_value_text(v);
      p = std::string(aggrs[i]->aggr.surface_name()) + "(" + p + args + ")";
    }
    parts.push_back(p);
  }
  return join(parts, ", ");
}

// Prints the three argument forms apart: a rule as name[...], a stored relation bound by position
// as *name[...], and one bound by column name as *name{...}. The final else takes whatever
// alternative is left, so a new one in the variant needs its own branch above it.
std::string fixed_arg(const FixedRuleArg& a) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FixedRuleArg::Rule>) {
          return std::string(x.name.view()) + "[" + syms(x.bindings) + "]";
        } else if constexpr (std::is_same_v<T, FixedRuleArg::Stored>) {
          return "*" + std::string(x.name.view()) + "[" + syms(x.bindings) + valid(x.valid_at) +
                 "]";
        } else {
          std::vector<std::string> parts;
          for (const auto& [k, v] : x.bindings) parts.push_back(k + ": " + std::string(v.view()));
          return "*" + std::string(x.name.view()) + "{" + join(parts, ", ") + valid(x.valid_at) +
                 "}";
        }
      },
      a.node);
}

// Pairs cols with binds by index and tolerates a shorter binds.
std::string columns(const std::vector<ColumnDef>& cols, const std::vector<Symbol>& binds) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    std::string p = cols[i].name + ": " + fmt_col_type(cols[i].typing);
    if (cols[i].default_gen) p += " default " + expr_text(*cols[i].default_gen);
    // The binding is shown when it differs from the column name: column a bound to x ends in " =
    // x", while a bound to a prints no binding.
    if (i < binds.size() && binds[i].view() != cols[i].name)
      p += " = " + std::string(binds[i].view());
    parts.push_back(p);
  }
  return join(parts, ", ");
}

// Indexed in print_program by the numeric value of the store operation, so the entries must keep
// the order of that enum, and a new operation needs its word at the matching place.
constexpr const char* kOps[] = {"create", "replace", "put",    "insert",    "update",
                                "rm",     "delete",  "ensure", "ensure_not"};

// The text stands between the quotes as it is, with no escaping. The star and the boost are left
// out for a plain term, and a boost of exactly 1.0 counts as plain, so an explicit boost of 1
// prints the same as none.
std::string literal(const FtsQueryLiteral& l) {
  std::string out = "'" + l.text + "'";
  if (l.prefix) out += "*";
  if (l.booster != 1.0) out += "^" + data_value_text(DataValue::from_float(l.booster));
  return out;
}

std::string fts_list(const std::vector<FtsQueryExpr>& items) {
  std::vector<std::string> parts;
  for (const FtsQueryExpr& e : items) parts.push_back(print_fts(e));
  return join(parts, ", ");
}

// The parentheses around the conditional are needed: + binds tighter than ?:, so without them the
// whole concatenation would become the condition.
std::string clause(const ImperativeClause& c) {
  return "{" + print_program(c.program) + "}" + (c.store_as ? " as " + *c.store_as : "");
}

// Calls print_stmt, which calls back here for the bodies of if and loop. An empty program gives
// "", which is how a missing else shows up as "else()".
std::string branch(const ImperativeProgram& p) {
  std::vector<std::string> parts;
  for (const ImperativeStmt& s : p) parts.push_back(print_stmt(s));
  return join(parts, "; ");
}

}  // namespace

// Nested atoms print in prefix form, such as "or(and(a, b), not c)", so the grouping the parser
// chose is visible without knowing operator precedence. Negation recurses directly; conjunction
// and disjunction recurse through atoms.
std::string print_atom(const ParsedAtom& a) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        using A = ParsedAtom;
        if constexpr (std::is_same_v<T, A::RuleApply>) {
          return std::string(x.name.view()) + "[" + exprs(x.args) + "]";
        } else if constexpr (std::is_same_v<T, A::RelationApply>) {
          return "*" + std::string(x.name.view()) + "[" + exprs(x.args) + valid(x.valid_at) + "]";
        } else if constexpr (std::is_same_v<T, A::NamedRelationApply>) {
          return "*" + std::string(x.name.view()) + "{" + expr_map(x.args) + valid(x.valid_at) +
                 "}";
        } else if constexpr (std::is_same_v<T, A::Predicate>) {
          return expr_text(x.expr);
        } else if constexpr (std::is_same_v<T, A::Negation>) {
          return "not " + print_atom(x.inner.get());
        } else if constexpr (std::is_same_v<T, A::Conjunction>) {
          return "and(" + atoms(x.inner) + ")";
        } else if constexpr (std::is_same_v<T, A::Disjunction>) {
          return "or(" + atoms(x.inner) + ")";
        } else if constexpr (std::is_same_v<T, A::Unification>) {
          // The separator is the sole trace of is_multi: "x in e" when it is set, "x = e"
          // otherwise.
          return std::string(x.binding.view()) + (x.is_multi ? " in " : " = ") + expr_text(x.expr);
        } else {
          // The last alternative is an index search. Its bar is printed even between empty maps,
          // so bindings and parameters cannot be confused: no parameters gives "{k: v | }".
          return "~" + std::string(x.relation.view()) + ":" + std::string(x.index.view()) + "{" +
                 expr_map(x.bindings) + " | " + expr_map(x.parameters) + "}";
        }
      },
      a.node);
}

// Collects parts and joins them with "; ": first the rules in the iteration order of p.rules, then
// the options in the fixed order below. The place an option had in the script is therefore not
// visible in the result.
std::string print_program(const RuleProgram& p) {
  std::vector<std::string> parts;
  for (const auto& [name, set] : p.rules) {
    if (set.is_fixed()) {
      const FixedRuleApplication& f = set.fixed();
      std::vector<std::string> args;
      // Rule arguments come first and named options after them in one shared list, so a call with
      // both reads "F(r[a], k: v)/1", where the number after the slash is the stored arity.
      for (const FixedRuleArg& a : f.rule_args) args.push_back(fixed_arg(a));
      for (const auto& [k, v] : *f.options) args.push_back(k + ": " + expr_text(v));
      parts.push_back(std::string(name.view()) + "[" + syms(f.head) + "] <~ " +
                      std::string(f.fixed_name.view()) + "(" + join(args, ", ") + ")/" +
                      std::to_string(f.arity));
      // A set holds either one fixed application or a list of inline rules; skipping ahead keeps
      // set.rules() from being called on a fixed set.
      continue;
    }
    // Each inline rule becomes a part of its own, so a name with two definitions appears twice.
    // The top-level body atoms are joined by commas without an "and(" around them.
    for (const InlineRule& r : set.rules()) {
      parts.push_back(std::string(name.view()) + "[" + head_text(r.head, r.aggregations) +
                      "] := " + atoms(r.body));
    }
  }
  const QueryOutputOptions& o = p.options;
  // These tests ask whether a value is present, not whether it is nonzero, so an explicit zero
  // still prints as ":limit 0".
  if (o.limit) parts.push_back(":limit " + std::to_string(*o.limit));
  if (o.offset) parts.push_back(":offset " + std::to_string(*o.offset));
  // Goes through data_value_text so that seconds look like other floats in the output;
  // std::to_string would print six decimals.
  if (o.timeout) parts.push_back(":timeout " + data_value_text(DataValue::from_float(*o.timeout)));
  if (o.sleep) parts.push_back(":sleep " + data_value_text(DataValue::from_float(*o.sleep)));
  if (!o.sort_keys.empty()) {
    std::vector<std::string> keys;
    for (const SortKey& k : o.sort_keys) {
      // Descending keys get a minus and ascending ones no mark, as in ":sort -a, b".
      keys.push_back((k.direction == SortDirection::Desc ? "-" : "") + std::string(k.key.view()));
    }
    parts.push_back(":sort " + join(keys, ", "));
  }
  if (o.assertion) {
    parts.push_back(o.assertion->kind == QueryAssertion::Kind::AssertNone ? ":assert none"
                                                                          : ":assert some");
  }
  if (o.store) {
    const OutputRelationSpec& s = o.store->spec;
    // The std::string around ":" is required, since adding two character pointers does not
    // compile. Keys and values are matched with separate binding lists, and " => " appears even
    // when there are no value columns.
    parts.push_back(std::string(":") + kOps[static_cast<int>(o.store->op)] + " " +
                    std::string(s.name.view()) + " {" + columns(s.metadata.keys, s.key_bindings) +
                    " => " + columns(s.metadata.non_keys, s.value_bindings) + "}" +
                    (o.store->returning ? " :returning" : ""));
  }
  if (p.disable_magic_rewrite) parts.push_back(":disable_magic_rewrite");
  return join(parts, "; ");
}

// Writes the operation's name followed by its operands. The final else prints the description of a
// relation, so an operation added to the variant has to be handled before it.
std::string print_sys(const SysOp& op) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SysOp::Compact>) {
          return "Compact";
        } else if constexpr (std::is_same_v<T, SysOp::ListColumns>) {
          return "ListColumns " + std::string(x.relation.view());
        } else if constexpr (std::is_same_v<T, SysOp::ListIndices>) {
          return "ListIndices " + std::string(x.relation.view());
        } else if constexpr (std::is_same_v<T, SysOp::ListRelations>) {
          return "ListRelations";
        } else if constexpr (std::is_same_v<T, SysOp::ListRunning>) {
          return "ListRunning";
        } else if constexpr (std::is_same_v<T, SysOp::ListFixedRules>) {
          return "ListFixedRules";
        } else if constexpr (std::is_same_v<T, SysOp::KillRunning>) {
          return "KillRunning " + std::to_string(x.id);
        } else if constexpr (std::is_same_v<T, SysOp::Explain>) {
          // An explained program is printed in full by print_program, so its text matches that of
          // the same program run as a query, apart from the wrapper.
          return "Explain {" + print_program(x.program) + "}";
        } else if constexpr (std::is_same_v<T, SysOp::RemoveRelations>) {
          return "RemoveRelations " + syms(x.relations);
        } else if constexpr (std::is_same_v<T, SysOp::RenameRelations>) {
          std::vector<std::string> parts;
          for (const auto& [a, b] : x.pairs) {
            parts.push_back(std::string(a.view()) + " -> " + std::string(b.view()));
          }
          return "RenameRelations " + join(parts, ", ");
        } else if constexpr (std::is_same_v<T, SysOp::ShowTriggers>) {
          return "ShowTriggers " + std::string(x.relation.view());
        } else if constexpr (std::is_same_v<T, SysOp::SetTriggers>) {
          // The three lists are printed even when empty, as in "put[] rm[] replace[]", which shows
          // where each trigger landed. The bar separates script texts, which may contain commas
          // themselves.
          return "SetTriggers " + std::string(x.relation.view()) + " put[" +
                 join(x.put_triggers, "|") + "] rm[" + join(x.rm_triggers, "|") + "] replace[" +
                 join(x.replace_triggers, "|") + "]";
        } else if constexpr (std::is_same_v<T, SysOp::SetAccessLevel>) {
          // Indexed by the numeric value of the access level, so the names must stay in the order
          // of that enum.
          constexpr const char* levels[] = {"Hidden", "ReadOnly", "Protected", "Normal"};
          return std::string("SetAccessLevel ") + levels[static_cast<int>(x.level)] + " " +
                 syms(x.relations);
        } else if constexpr (std::is_same_v<T, SysOp::CreateIndex>) {
          return "CreateIndex " + std::string(x.relation.view()) + ":" +
                 std::string(x.index.view()) + " [" + syms(x.columns) + "]";
        } else if constexpr (std::is_same_v<T, SysOp::CreateHnswIndex>) {
          // For the HNSW, full-text and LSH indexes just the relation and index name are printed.
          // A test about other settings has to inspect the config itself, as two different configs
          // can print alike.
          return "CreateHnswIndex " + x.config.base_relation + ":" + x.config.index_name;
        } else if constexpr (std::is_same_v<T, SysOp::CreateFtsIndex>) {
          return "CreateFtsIndex " + x.config.base_relation + ":" + x.config.index_name;
        } else if constexpr (std::is_same_v<T, SysOp::CreateLshIndex>) {
          return "CreateLshIndex " + x.config.base_relation + ":" + x.config.index_name;
        } else if constexpr (std::is_same_v<T, SysOp::DropIndex>) {
          return "DropIndex " + std::string(x.relation.view()) + ":" + std::string(x.index.view());
        } else {
          return "DescribeRelation " + std::string(x.relation.view()) + " '" + x.description + "'";
        }
      },
      op.node);
}

// Prints one statement; clauses go through clause and nested bodies through branch, which
// separates statements with "; ". Labels are optional and bring their own leading space, so an
// unlabelled loop prints as "loop(...)".
std::string print_stmt(const ImperativeStmt& s) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        using S = ImperativeStmt;
        if constexpr (std::is_same_v<T, S::Break>) {
          return "break" + (x.label ? " " + *x.label : "");
        } else if constexpr (std::is_same_v<T, S::Continue>) {
          return "continue" + (x.label ? " " + *x.label : "");
        } else if constexpr (std::is_same_v<T, S::Return>) {
          std::vector<std::string> parts;
          for (const ImperativeReturnItem& i : x.returns) {
            // A returned item is either a clause, printed in braces, or a bare name, so "return
            // {...}, t" tells the two apart.
            if (const auto* c = std::get_if<ImperativeClause>(&i.node)) {
              parts.push_back(clause(*c));
            } else {
              parts.push_back(std::get<std::string>(i.node));
            }
          }
          return "return " + join(parts, ", ");
        } else if constexpr (std::is_same_v<T, S::Query>) {
          return clause(x.clause);
        } else if constexpr (std::is_same_v<T, S::SysOpStmt>) {
          return "{::" + print_sys(x.op.sys_op) + "}" +
                 (x.op.store_as ? " as " + *x.op.store_as : "");
        } else if constexpr (std::is_same_v<T, S::IgnoreErrorQuery>) {
          return "ignore_error " + clause(x.clause);
        } else if constexpr (std::is_same_v<T, S::If>) {
          std::string cond;
          if (const auto* c = std::get_if<ImperativeClause>(&x.condition.node)) {
            cond = clause(*c);
          } else {
            cond = std::get<std::string>(x.condition.node);
          }
          // Negation is kept as its own keyword instead of swapping the branches, so a test can
          // see that the parser left them in place. Both branches are printed, an empty one as
          // "()".
          return std::string(x.negated ? "if_not " : "if ") + cond + " then(" +
                 branch(x.then_branch) + ") else(" + branch(x.else_branch) + ")";
        } else if constexpr (std::is_same_v<T, S::Loop>) {
          return "loop" + (x.label ? " " + *x.label : "") + "(" + branch(x.body) + ")";
        } else if constexpr (std::is_same_v<T, S::TempSwap>) {
          return "swap " + x.left + " " + x.right;
        } else {
          return "debug " + x.name;
        }
      },
      s.node);
}

// The top level has the same form as a nested body, with no braces around it.
std::string print_imperative(const ImperativeProgram& p) { return branch(p); }

// And, Or and Not recurse through fts_list. Near holds plain literals instead of expressions, so
// it ends the recursion and prints its distance in front, as in "Near/3['a', 'b']".
std::string print_fts(const FtsQueryExpr& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FtsQueryLiteral>) {
          return literal(x);
        } else if constexpr (std::is_same_v<T, FtsQueryNear>) {
          std::vector<std::string> parts;
          for (const FtsQueryLiteral& l : x.terms) parts.push_back(literal(l));
          return "Near/" + std::to_string(x.distance) + "[" + join(parts, ", ") + "]";
        } else if constexpr (std::is_same_v<T, FtsQueryExpr::And>) {
          return "And[" + fts_list(x.items) + "]";
        } else if constexpr (std::is_same_v<T, FtsQueryExpr::Or>) {
          return "Or[" + fts_list(x.items) + "]";
        } else {
          return "Not(" + fts_list(x.sides) + ")";
        }
      },
      e.node);
}

// The leading word records which kind of script the parser recognised, so an imperative script
// with a single query differs from that query on its own.
std::string print_script(const ParsedScript& s) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, RuleProgram>) {
          return "Query " + print_program(x);
        } else if constexpr (std::is_same_v<T, ImperativeProgram>) {
          return "Imperative " + print_imperative(x);
        } else {
          return "Sys " + print_sys(x);
        }
      },
      s.node);
}

namespace {

// A fixed rule whose arity is the length of its "out" option's list (2 without one).
class OutRule final : public FixedRule {
 public:
  std::size_t output_arity(const FixedRuleOptions& options, std::span<const Symbol>,
                           SourceSpan) const override {
    // The option counts when its expression is an apply node, whatever is applied: three arguments
    // give 3. Another kind of expression falls back to 2, just like a missing option.
    auto it = options.find("out");
    if (it != options.end() && it->second.is_apply()) return it->second.as_apply().args.size();
    return 2;
  }
};

}  // namespace

// The registry is a function-local static, built on the first call and kept until the program
// ends, so the returned reference stays valid between tests.
const FixedRuleRegistry& test_fixed_rules() {
  static const FixedRuleRegistry registry = {
      {"Out", std::make_shared<OutRule>()},
      {"Constant", constant_fixed_rule()},
  };
  return registry;
}

// The fixed kTestNow takes the place of the clock, so scripts that refer to the current time give
// the same tree on each run.
ParsedScript script(std::string_view text, const ParamMap& params) {
  return parse_script(text, params, test_fixed_rules(), kTestNow);
}

// ADD_FAILURE marks the test as failed without leaving the function, and the printed tree shows
// what was parsed instead. Control then reaches the placeholder report at the end, so the caller
// still gets a value to examine. Exceptions of other types pass through to the caller.
ErrorReport script_error(std::string_view text, const ParamMap& params) {
  try {
    ParsedScript s = script(text, params);
    ADD_FAILURE() << "no error for " << text << ": " << print_script(s);
  } catch (const ErrorReport& e) {
    return e;
  }
  return adhoc_error("no error");
}

}  // namespace drelm::testing
