/*
 * Answers which columns each node of a plan tree yields, and runs the passes that change the tree:
 * placing predicates, dropping columns and turning variables into tuple positions. A node's
 * columns are built from its inputs upward, then cut by its own eliminated set; parents, positions
 * and the debug text rely on that same order of columns. add_filter works while the plan is still
 * being put together, prune_bindings then fills the eliminated sets, and fill_plan_binding_indices
 * comes last because positions depend on those sets. The last pass also stores each node's
 * columns, which plan_bindings answers from then on. The passes recurse, so they check the stack
 * room at each call.
 */
#include "query/ra.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "data/errors.hpp"
#include "data/stack_room.hpp"
#include "syntax/program.hpp"

namespace drelm {

namespace {

// Merges several lambdas into one visitor for std::visit. A lambda naming a concrete node type
// wins over a generic `const auto&` one, so the generic one serves as the default case.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 16 deduces no aggregate's arguments by itself

// Removes the eliminated symbols and keeps the order of the rest: [a, b, c] without {b} is [a, c].
// A null set means the node has none and leaves the list as it is. The list is taken by value so
// that callers can move theirs in.
std::vector<Symbol> minus(std::vector<Symbol> raw, const SymbolSet* eliminated) {
  if (eliminated == nullptr || eliminated->empty()) return raw;
  std::erase_if(raw, [&](const Symbol& s) { return eliminated->contains(s); });
  return raw;
}

// Null for the node kinds that have no eliminated set: both scans, the reorder and the search. The
// pointer refers into `n` and is good only as long as `n` stays in place.
const SymbolSet* eliminated_of(const RaNode& n) {
  return std::visit(Overload{[](const RaFixed& f) -> const SymbolSet* { return &f.eliminated; },
                             [](const RaJoin& j) -> const SymbolSet* { return &j.eliminated; },
                             [](const RaFilter& f) -> const SymbolSet* { return &f.eliminated; },
                             [](const RaUnify& u) -> const SymbolSet* { return &u.eliminated; },
                             [](const auto&) -> const SymbolSet* { return nullptr; }},
                    n.node);
}

void collect_all(const std::vector<Expr>& exprs, SymbolSet& out) {
  for (const Expr& e : exprs) collect_expr_bindings(e, out);
}

// True for an empty `vars`, so a predicate without variables counts as covered by any columns.
bool all_in(const SymbolSet& vars, const std::vector<Symbol>& bindings) {
  return std::ranges::all_of(
      vars, [&](const Symbol& v) { return std::ranges::find(bindings, v) != bindings.end(); });
}

}  // namespace

// One row of no columns: joining it with a relation gives that relation back. The single empty
// tuple matters, since no rows at all would make every inner join empty.
RaNode RaNode::unit(SourceSpan span) { return RaNode{RaFixed{{}, {Tuple{}}, {}, span}}; }

// The row count is part of the test because no columns and no rows is the empty relation, not the
// unit.
bool RaNode::is_unit() const {
  const auto* f = std::get_if<RaFixed>(&node);
  return f != nullptr && f->bindings.empty() && f->rows.size() == 1;
}

// A reorder has no span of its own and answers its child's; a search keeps its span in the spec.
SourceSpan RaNode::span() const {
  return std::visit(
      Overload{[](const RaReorder& r) { return r.child->span(); },
               [](const RaSearch& s) { return s.spec.span; }, [](const auto& n) { return n.span; }},
      node);
}

// The order is part of the contract, because fill_node resolves the search's filter to positions
// in this list. Absent extras leave no gap: bindings [k, v] with a distance d and a score s give
// [k, v, d, s].
std::vector<Symbol> SearchSpec::outputs() const {
  std::vector<Symbol> out = bindings;
  for (const auto* extra :
       {&bind_field, &bind_field_idx, &bind_distance, &bind_vector, &bind_score})
    if (extra->has_value()) out.push_back(**extra);
  return out;
}

namespace {

std::optional<std::uint64_t> positive_int(const DataValue& v) {
  const std::optional<std::uint64_t> n = output_count_option(v);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

}  // namespace

bool set_search_option(SearchSpec& spec, SearchOption option, const DataValue& v) {
  switch (option) {
    case SearchOption::K:
    case SearchOption::Ef: {
      // Checked before anything is written, so a refused value leaves both k and ef as they were.
      const std::optional<std::uint64_t> n = positive_int(v);
      if (!n) return false;
      if (option == SearchOption::K) {
        spec.k = *n;
      } else {
        spec.ef = *n;
      }
      return true;
    }
    case SearchOption::Radius: {
      // A value that is no number becomes 0.0 and fails the same test as a radius of zero. The
      // test is written as a negated comparison so that NaN, which compares false with everything,
      // is refused too.
      const double f = v.is_num() ? v.get_num().as_f64() : 0.0;
      if (!(f > 0.0)) return false;
      spec.radius = f;
      return true;
    }
    case SearchOption::ScoreKind:
      if (!v.is_str()) return false;
      if (v.get_str() == "tf") {
        spec.score_kind = SearchScoreKind::Tf;
      } else if (v.get_str() == "tf_idf") {
        spec.score_kind = SearchScoreKind::TfIdf;
      } else {
        return false;
      }
      return true;
  }
  // Reached only when `option` holds none of the enumerators; each case above returns by itself.
  return false;
}

std::string_view SearchSpec::node_name() const {
  switch (kind) {
    case SearchKind::Hnsw:
      return "HnswSearch";
    case SearchKind::Fts:
      return "FtsSearch";
    case SearchKind::Lsh:
      return "LshSearch";
  }
  return "";
}

namespace {

// The input a node extends (a join's left side), or null for a leaf; plans are deep along it.
const RaNode* spine_child(const RaNode& n) {
  return std::visit(Overload{[](const RaJoin& j) -> const RaNode* { return j.left.get(); },
                             [](const RaFilter& f) -> const RaNode* { return f.child.get(); },
                             [](const RaUnify& u) -> const RaNode* { return u.child.get(); },
                             [](const RaSearch& s) -> const RaNode* { return s.child.get(); },
                             [](const auto&) -> const RaNode* { return nullptr; }},
                    n.node);
}

// Appends what `n` adds to the columns of its spine child.
void append_own(const RaNode& n, std::vector<Symbol>& out) {
  // Fixed rows, scans and reorders assign instead of appending: spine_child answers null for them,
  // so they start the walk while `out` is still empty. A reorder therefore hides its child's
  // columns completely.
  std::visit(Overload{[&](const RaFixed& f) { out = f.bindings; },
                      [&](const RaTempStore& t) { out = t.bindings; },
                      [&](const RaStored& st) { out = st.bindings; },
                      [&](const RaReorder& r) { out = r.order; },
                      [&](const RaJoin& j) {
                        // A negated join yields rows of its left side only, so the right side's
                        // columns never enter the tuple.
                        if (j.negated) return;
                        // Starts a separate walk for the right input, so recursion grows only with
                        // joins nested on right sides, not with the length of the spine.
                        auto right = output_bindings(*j.right);
                        out.insert(out.end(), right.begin(), right.end());
                      },
                      [](const RaFilter&) {}, [&](const RaUnify& u) { out.push_back(u.target); },
                      [&](const RaSearch& se) {
                        out.insert(out.end(), se.own_bindings.begin(), se.own_bindings.end());
                      }},
             n.node);
}

}  // namespace

// Walks the spine from its leaf up without recursion, so the cost is the plan's size and not
// its depth times its width.
std::vector<Symbol> plan_bindings(const RaNode& node) {
  // Once the positions are filled, the stored columns are answered without looking at the inputs.
  // A node changed after that would still report its old columns.
  if (node.final_bindings) return *node.final_bindings;
  std::vector<const RaNode*> spine{&node};
  while (const RaNode* child = spine_child(*spine.back())) spine.push_back(child);
  std::vector<Symbol> out;
  // The spine was gathered from the top down, so it is read backwards, leaf first. For a filter
  // over a join that eliminates b, with [a, b] on the left and [c] on the right, `out` goes [a,
  // b], then [a, b, c], then [a, c], and the filter adds nothing.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    append_own(**it, out);
    // Inner nodes pass on their output columns, so their sets are removed before the parent
    // appends. The set of `node` itself stays unapplied; output_bindings removes it.
    if (*it != &node) out = minus(std::move(out), eliminated_of(**it));
  }
  return out;
}

std::vector<Symbol> output_bindings(const RaNode& node) {
  return minus(plan_bindings(node), eliminated_of(node));
}

// The answer runs parallel to `keys`: keys [c, a] in bindings [a, b, c] give [2, 0]. If a name
// occurs twice in `bindings`, the first position counts.
std::vector<std::size_t> binding_positions_of(const std::vector<Symbol>& bindings,
                                              const std::vector<Symbol>& keys) {
  std::vector<std::size_t> out;
  out.reserve(keys.size());
  for (const Symbol& k : keys) {
    auto it = std::ranges::find(bindings, k);
    if (it == bindings.end())
      throw adhoc_error("program logic error: join key " + std::string(k.view()) + " not found");
    out.push_back(static_cast<std::size_t>(it - bindings.begin()));
  }
  return out;
}

void check_time_travel(const RelationHandle& relation, SourceSpan span) {
  const auto& keys = relation.metadata.keys;
  // The empty test has to come first, because back() on an empty vector is undefined.
  if (keys.empty() || keys.back().typing.nullable ||
      keys.back().typing.coltype.kind != ColTypeKind::Validity)
    throw report_invalid_time_travel_scanning(relation.name, span);
}

RaNode stored_relation_node(std::vector<Symbol> bindings, RelationHandle relation, SourceSpan span,
                            std::optional<ValidityTs> valid_at) {
  // Has to run before the next line moves `relation` away. Without a validity time no demand is
  // made on the key columns.
  if (valid_at) check_time_travel(relation, span);
  return RaNode{RaStored{std::move(bindings), std::move(relation), {}, {}, valid_at, span}};
}

// Takes the plan by value and hands back either the same node or a new one on top. Scans and
// filter nodes take the predicate into their own list, an inner join splits it among its sides,
// and everything else, a negated join included, gets a filter node above it. With left columns [a,
// b] and right columns [c], `a > 1 && c < 2 && a < c` sends the first part left and the second
// right, and the third stays above the join.
RaNode add_filter(RaNode node, Expr filter) {
  check_stack_room();  // one call deeper per join it passes the filter down
  auto wrap = [&](RaNode n) {
    // Read first, since the braces below move `filter` away before they reach the span field. For
    // the same reason `wrap` can be used only once per call.
    SourceSpan span = filter.span();
    return RaNode{RaFilter{ra_box(std::move(n)), {std::move(filter)}, {}, {}, span}};
  };
  if (auto* t = std::get_if<RaTempStore>(&node.node)) {
    t->filters.push_back(std::move(filter));
    return node;
  }
  if (auto* s = std::get_if<RaStored>(&node.node)) {
    s->filters.push_back(std::move(filter));
    return node;
  }
  if (auto* f = std::get_if<RaFilter>(&node.node)) {
    f->filters.push_back(std::move(filter));
    return node;
  }
  auto* j = std::get_if<RaJoin>(&node.node);
  if (j == nullptr || j->negated) return wrap(std::move(node));
  // Worked out once before the loop. Filters pushed into a side do not change its output columns,
  // so both lists stay right for all the conjuncts.
  auto left_out = output_bindings(*j->left);
  auto right_out = output_bindings(*j->right);
  std::vector<Expr> remaining;
  // What remains above the join is labelled with the span of the whole predicate, not of one
  // conjunct.
  SourceSpan span = filter.span();
  for (Expr& conj : to_conjunction(filter)) {
    SymbolSet vars;
    collect_expr_bindings(conj, vars);
    // The left side is tried first, so a conjunct without variables goes there; on an inner join,
    // filtering either side by it has the same effect. The child is moved out and assigned back
    // into the same box, so the join keeps owning it.
    if (all_in(vars, left_out)) {
      *j->left = add_filter(std::move(*j->left), std::move(conj));
    } else if (all_in(vars, right_out)) {
      *j->right = add_filter(std::move(*j->right), std::move(conj));
    } else {
      remaining.push_back(std::move(conj));
    }
  }
  if (remaining.empty()) return node;
  return RaNode{RaFilter{ra_box(std::move(node)), std::move(remaining), {}, {}, span}};
}

namespace {

// The columns that the part of the plan above a node needs: grown for each node's inputs and
// shrunk again on the way back, so no node copies what its ancestors need.
class Needed {
 public:
  explicit Needed(const SymbolSet& initial) : set_(initial) {}
  const SymbolSet& set() const { return set_; }
  // Adds the symbols that are not there yet; `mark` is the undo point for `restore`.
  std::size_t mark() const { return added_.size(); }
  // Only a symbol that was really inserted is recorded. With {a} in the set, adding a and b and
  // then restoring removes b but keeps a, which an ancestor still needs.
  void add(const Symbol& s) {
    if (set_.insert(s).second) added_.push_back(s);
  }
  void add_all(const SymbolSet& symbols) {
    for (const Symbol& s : symbols) add(s);
  }
  // Undoes the newest additions first, so marks must be restored in the reverse order of taking
  // them.
  void restore(std::size_t mark) {
    while (added_.size() > mark) {
      set_.erase(added_.back());
      added_.pop_back();
    }
  }

 private:
  // The initial symbols are never in `added_`, so they survive every restore.
  SymbolSet set_;
  std::vector<Symbol> added_;
};

// Prunes `node` and answers its output columns. A node's surplus columns are found among the
// columns it has once its inputs are pruned: the outputs are those of eliminating against the
// unpruned inputs, without walking the inputs again for every node.
std::vector<Symbol> prune_node(RaNode& node, Needed& needed) {
  check_stack_room();  // one call deeper per plan level
  // `needed` must be back to what the nodes above ask for when this runs; otherwise a node's own
  // keys or filter variables would count as needed above it. With columns [a, b, c] and {a, c}
  // needed, b goes into the set and [a, c] is answered.
  auto eliminate = [&](SymbolSet& eliminated, std::vector<Symbol> bindings) {
    for (const Symbol& b : bindings)
      if (!needed.set().contains(b)) eliminated.insert(b);
    return minus(std::move(bindings), &eliminated);
  };
  // The child's columns when it must also keep `vars`.
  auto prune_keeping = [&](RaNode& child, const SymbolSet& vars) {
    const std::size_t mark = needed.mark();
    needed.add_all(vars);
    std::vector<Symbol> plan = prune_node(child, needed);
    needed.restore(mark);
    return plan;
  };
  return std::visit(
      Overload{[&](RaFixed& f) { return eliminate(f.eliminated, f.bindings); },
               [&](RaReorder& r) {
                 // The child's columns are not used: a reorder has no eliminated set and answers
                 // its whole order.
                 prune_node(*r.child, needed);
                 return r.order;
               },
               [&](RaJoin& j) {
                 // Each side is pruned with its own keys added, and the restore in between stops
                 // the left keys from keeping columns alive on the right. With left [a, k], right
                 // [m, b], keys k and m, and {a, b} needed above, both sides keep their key, the
                 // join sees [a, k, m, b], eliminates k and m, and outputs [a, b].
                 const std::size_t mark = needed.mark();
                 for (const Symbol& k : j.left_keys) needed.add(k);
                 if (!j.negated)
                   if (const auto* t = std::get_if<RaTempStore>(&j.right->node)) {
                     // Variables in the filters of a rule scan on the right are kept on the left
                     // as well, where the left has them.
                     SymbolSet vars;
                     collect_all(t->filters, vars);
                     needed.add_all(vars);
                   }
                 std::vector<Symbol> plan = prune_node(*j.left, needed);
                 needed.restore(mark);
                 // The right side of a negated join is not pruned and adds nothing to the plan's
                 // columns, in line with append_own and fill_node.
                 if (!j.negated) {
                   for (const Symbol& k : j.right_keys) needed.add(k);
                   std::vector<Symbol> right = prune_node(*j.right, needed);
                   needed.restore(mark);
                   plan.insert(plan.end(), right.begin(), right.end());
                 }
                 return eliminate(j.eliminated, std::move(plan));
               },
               [&](RaFilter& f) {
                 SymbolSet vars;
                 collect_all(f.filters, vars);
                 // The child must still deliver the columns the predicate reads; those that
                 // nothing above needs are dropped here, after the filter has used them.
                 return eliminate(f.eliminated, prune_keeping(*f.child, vars));
               },
               [&](RaUnify& u) {
                 SymbolSet vars;
                 collect_expr_bindings(u.expr, vars);
                 std::vector<Symbol> plan = prune_keeping(*u.child, vars);
                 // Added only after the child is pruned, since the target is made by this node. If
                 // nothing above needs it, it is eliminated at once.
                 plan.push_back(u.target);
                 return eliminate(u.eliminated, std::move(plan));
               },
               [&](RaSearch&) { return output_bindings(node); },
               [](RaTempStore& t) { return t.bindings; }, [](RaStored& st) { return st.bindings; }},
      node.node);
}

}  // namespace

void prune_bindings(RaNode& node, const SymbolSet& needed) {
  // Works on a copy, so the caller's set is unchanged.
  Needed above(needed);
  prune_node(node, above);
}

namespace {

BindingMap binding_map(const std::vector<Symbol>& bindings) {
  BindingMap m;
  for (std::size_t i = 0; i < bindings.size(); ++i) m.emplace(bindings[i], i);
  return m;
}

// `bindings` must be the columns of the tuple the filter will be run on: a scan's own columns, or
// the output of a filter node's child. Clearing `out` keeps the compiled list parallel to
// `filters` even if it was filled before.
void compile_filters(std::vector<Expr>& filters, std::vector<CompiledFilter>& out,
                     const std::vector<Symbol>& bindings) {
  BindingMap m = binding_map(bindings);
  out.clear();
  for (Expr& e : filters) {
    // Positions are written into the expression before it is compiled, so that the compiled code
    // is made from resolved variables.
    fill_binding_indices(e, m);
    out.push_back({compile_expr(e), e.span()});
  }
}

}  // namespace

namespace {

// Fills `node`, keeps its plan bindings and answers its output columns, so that no node walks
// its inputs again.
std::vector<Symbol> fill_node(RaNode& node) {
  check_stack_room();  // one call deeper per plan level
  std::vector<Symbol> plan =
      std::visit(Overload{[](RaFixed& f) { return f.bindings; },
                          [](RaTempStore& t) {
                            compile_filters(t.filters, t.compiled_filters, t.bindings);
                            return t.bindings;
                          },
                          [](RaStored& s) {
                            compile_filters(s.filters, s.compiled_filters, s.bindings);
                            return s.bindings;
                          },
                          [](RaJoin& j) {
                            std::vector<Symbol> out = fill_node(*j.left);
                            // The right side is filled for a negated join too, since its filters
                            // need positions even though its columns are left out of the result.
                            std::vector<Symbol> right = fill_node(*j.right);
                            if (!j.negated) out.insert(out.end(), right.begin(), right.end());
                            return out;
                          },
                          [](RaReorder& r) {
                            // Called for its effect on the child; the columns it answers are
                            // replaced by the reorder's own.
                            fill_node(*r.child);
                            return r.order;
                          },
                          [](RaFilter& f) {
                            std::vector<Symbol> child = fill_node(*f.child);
                            compile_filters(f.filters, f.compiled_filters, child);
                            return child;
                          },
                          [](RaUnify& u) {
                            std::vector<Symbol> child = fill_node(*u.child);
                            // Resolved before the target is added, so the expression sees only the
                            // child's tuple. With child columns [a, b], a is position 0 and b is
                            // 1, and the target then becomes column 2.
                            fill_binding_indices(u.expr, binding_map(child));
                            u.compiled_expr = compile_expr(u.expr);
                            child.push_back(u.target);
                            return child;
                          },
                          [](RaSearch& s) {
                            std::vector<Symbol> child = fill_node(*s.child);
                            if (s.spec.filter) {
                              // The filter is resolved against the search's own columns and not
                              // the joined row, so positions start at 0 whatever the width of the
                              // child. It uses the names from the spec, because own_bindings may
                              // hold a renamed one.
                              fill_binding_indices(*s.spec.filter, binding_map(s.spec.outputs()));
                              s.compiled_filter = CompiledFilter{compile_expr(*s.spec.filter),
                                                                 s.spec.filter->span()};
                            }
                            child.insert(child.end(), s.own_bindings.begin(), s.own_bindings.end());
                            return child;
                          }},
                 node.node);
  // Stores the columns before elimination, as plan_bindings promises, while the parent gets those
  // after it. The copy must precede the move in the next line.
  node.final_bindings = plan;
  return minus(std::move(plan), eliminated_of(node));
}

}  // namespace

// Eliminated sets must be final here: a column dropped below shifts all the positions after it,
// and a later change would leave the compiled code reading the wrong values.
void fill_plan_binding_indices(RaNode& node) { fill_node(node); }

// ---- debug text

namespace {

std::string symbols_text(const std::vector<Symbol>& syms) {
  std::string out = "[";
  for (std::size_t i = 0; i < syms.size(); ++i) {
    if (i > 0) out += ", ";
    out += syms[i].view();
  }
  return out + "]";
}

// Builds the text bottom up: each node turns its parts into strings and joins them with
// tuple_form. `indent` is the nesting level of the node, and a returned text has no padding on its
// first line because the caller puts that in front.
class DebugWriter {
 public:
  explicit DebugWriter(bool multi) : multi_(multi) {}

  std::string node(const RaNode& n, int indent) {
    check_stack_room();  // one call deeper per plan level
    return std::visit(
        Overload{
            [&](const RaFixed& f) -> std::string {
              if (f.bindings.empty() && f.rows.size() == 1) return "Unit";
              auto out = symbols_text(output_bindings(n));
              // A single row is printed with its values. Any other count, zero included, prints a
              // fixed placeholder instead of the rows.
              if (f.rows.size() == 1)
                return tuple_form("Singlet", {out, list(rows_of(f.rows.front()), indent + 1)},
                                  indent);
              return tuple_form("Fixed", {out, list({"\"...\""}, indent + 1)}, indent);
            },
            [&](const RaTempStore& t) {
              return tuple_form("TempStore",
                                {symbols_text(t.bindings), rule_symbol_text(t.rule),
                                 filters(t.filters, indent + 1)},
                                indent);
            },
            [&](const RaStored& s) {
              std::vector<std::string> fields{symbols_text(s.bindings), quoted(s.relation.name),
                                              filters(s.filters, indent + 1)};
              if (s.valid_at) {
                fields.push_back("ValidityTs(Reverse(" + std::to_string(*s.valid_at) + "))");
                return tuple_form("StoredWithValidity", fields, indent);
              }
              return tuple_form("Stored", fields, indent);
            },
            [&](const RaJoin& j) {
              // Joining with the unit changes nothing, so such a join is shown as its right side
              // alone, at the same level.
              if (!j.negated && j.left->is_unit()) return node(*j.right, indent);
              return tuple_form(j.negated ? "NegJoin" : "Join",
                                {symbols_text(output_bindings(n)),
                                 symbols_text(j.left_keys) + "<->" + symbols_text(j.right_keys),
                                 node(*j.left, indent + 1), node(*j.right, indent + 1)},
                                indent);
            },
            [&](const RaReorder& r) {
              return tuple_form("Reorder", {symbols_text(r.order), node(*r.child, indent + 1)},
                                indent);
            },
            [&](const RaFilter& f) {
              return tuple_form("Filter",
                                {symbols_text(output_bindings(n)), filters(f.filters, indent + 1),
                                 node(*f.child, indent + 1)},
                                indent);
            },
            [&](const RaSearch& s) {
              // Only the columns and the index name are shown, not the input plan. A search has no
              // eliminated set, so its plan columns are also its output columns.
              return tuple_form(std::string(s.spec.node_name()),
                                {symbols_text(plan_bindings(n)), quoted(s.spec.index.name)},
                                indent);
            },
            [&](const RaUnify& u) {
              return tuple_form("Unify",
                                {symbols_text(output_bindings(n)), node(*u.child, indent + 1),
                                 std::string(u.target.view()), expr_text(u.expr)},
                                indent);
            }},
        n.node);
  }

 private:
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

  static std::vector<std::string> rows_of(const Tuple& row) {
    std::vector<std::string> out;
    for (const DataValue& v : row) out.push_back(data_value_text(v));
    return out;
  }

  std::string filters(const std::vector<Expr>& fs, int indent) {
    std::vector<std::string> items;
    for (const Expr& e : fs) items.push_back(expr_text(e));
    return list(items, indent);
  }

  std::string pad(int indent) const {
    return std::string(static_cast<std::size_t>(indent) * 4, ' ');
  }

  // An empty list stays "[]" in both forms. In the multi-line form the items stand at `indent` and
  // the closing bracket one level less, so `indent` must be at least 1; a negative level would
  // turn into a huge size in `pad`.
  std::string list(const std::vector<std::string>& items, int indent) {
    if (!multi_ || items.empty()) {
      std::string out = "[";
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
      return out + "]";
    }
    std::string out = "[\n";
    for (const auto& it : items) out += pad(indent) + it + ",\n";
    return out + pad(indent - 1) + "]";
  }

  // `indent` is the level of the node itself: fields go one level deeper and the closing
  // parenthesis returns to it. The multi-line form puts a comma after the last field too, while
  // the one-line form reads like "Reorder([b, a], Unit)".
  std::string tuple_form(const std::string& name, const std::vector<std::string>& fields,
                         int indent) {
    if (!multi_) {
      std::string out = name + "(";
      for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + fields[i];
      return out + ")";
    }
    std::string out = name + "(\n";
    for (const auto& f : fields) out += pad(indent + 1) + f + ",\n";
    return out + pad(indent) + ")";
  }

  bool multi_;
};

}  // namespace

std::string plan_debug_text(const RaNode& node, bool multi_line) {
  return DebugWriter(multi_line).node(node, 0);
}

}  // namespace drelm
