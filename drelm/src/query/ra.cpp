#include "query/ra.hpp"

#include <algorithm>
#include <map>

#include "data/errors.hpp"

namespace drelm {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 16 deduces no aggregate's arguments by itself

std::vector<Symbol> minus(std::vector<Symbol> raw, const SymbolSet* eliminated) {
  if (eliminated == nullptr || eliminated->empty()) return raw;
  std::erase_if(raw, [&](const Symbol& s) { return eliminated->contains(s); });
  return raw;
}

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

bool all_in(const SymbolSet& vars, const std::vector<Symbol>& bindings) {
  return std::ranges::all_of(vars, [&](const Symbol& v) {
    return std::ranges::find(bindings, v) != bindings.end();
  });
}

}  // namespace

RaNode RaNode::unit(SourceSpan span) {
  return RaNode{RaFixed{{}, {Tuple{}}, {}, span}};
}

bool RaNode::is_unit() const {
  const auto* f = std::get_if<RaFixed>(&node);
  return f != nullptr && f->bindings.empty() && f->rows.size() == 1;
}

SourceSpan RaNode::span() const {
  return std::visit(Overload{[](const RaReorder& r) { return r.child->span(); },
                             [](const RaSearch& s) { return s.spec.span; },
                             [](const auto& n) { return n.span; }},
                    node);
}

std::vector<Symbol> SearchSpec::outputs() const {
  std::vector<Symbol> out = bindings;
  for (const auto* extra : {&bind_field, &bind_field_idx, &bind_distance, &bind_vector, &bind_score})
    if (extra->has_value()) out.push_back(**extra);
  return out;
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

std::vector<Symbol> plan_bindings(const RaNode& node) {
  return std::visit(
      Overload{[](const RaFixed& f) { return f.bindings; },
               [](const RaTempStore& t) { return t.bindings; },
               [](const RaStored& s) { return s.bindings; },
               [](const RaJoin& j) {
                 auto out = output_bindings(*j.left);
                 if (!j.negated) {
                   auto right = output_bindings(*j.right);
                   out.insert(out.end(), right.begin(), right.end());
                 }
                 return out;
               },
               [](const RaReorder& r) { return r.order; },
               [](const RaFilter& f) { return output_bindings(*f.child); },
               [](const RaUnify& u) {
                 auto out = output_bindings(*u.child);
                 out.push_back(u.target);
                 return out;
               },
               [](const RaSearch& s) {
                 auto out = output_bindings(*s.child);
                 out.insert(out.end(), s.own_bindings.begin(), s.own_bindings.end());
                 return out;
               }},
      node.node);
}

std::vector<Symbol> output_bindings(const RaNode& node) {
  return minus(plan_bindings(node), eliminated_of(node));
}

std::vector<std::size_t> binding_positions_of(const std::vector<Symbol>& bindings,
                                              const std::vector<Symbol>& keys) {
  std::vector<std::size_t> out;
  out.reserve(keys.size());
  for (const Symbol& k : keys) {
    auto it = std::ranges::find(bindings, k);
    if (it == bindings.end())
      throw adhoc_error("program logic error: join key " + std::string(k.view()) +
                               " not found");
    out.push_back(static_cast<std::size_t>(it - bindings.begin()));
  }
  return out;
}

void check_time_travel(const RelationHandle& relation, SourceSpan span) {
  const auto& keys = relation.metadata.keys;
  if (keys.empty() || keys.back().typing.nullable ||
      keys.back().typing.coltype.kind != ColTypeKind::Validity)
    throw report_invalid_time_travel_scanning(relation.name, span);
}

RaNode stored_relation_node(std::vector<Symbol> bindings, RelationHandle relation, SourceSpan span,
                            std::optional<ValidityTs> valid_at) {
  if (valid_at) check_time_travel(relation, span);
  return RaNode{RaStored{std::move(bindings), std::move(relation), {}, {}, valid_at, span}};
}

RaNode add_filter(RaNode node, Expr filter) {
  auto wrap = [&](RaNode n) {
    SourceSpan span = filter.span();
    return RaNode{RaFilter{std::make_unique<RaNode>(std::move(n)), {std::move(filter)}, {}, {},
                           span}};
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
  auto left_out = output_bindings(*j->left);
  auto right_out = output_bindings(*j->right);
  std::vector<Expr> remaining;
  SourceSpan span = filter.span();
  for (Expr& conj : to_conjunction(filter)) {
    SymbolSet vars;
    collect_expr_bindings(conj, vars);
    if (all_in(vars, left_out)) {
      *j->left = add_filter(std::move(*j->left), std::move(conj));
    } else if (all_in(vars, right_out)) {
      *j->right = add_filter(std::move(*j->right), std::move(conj));
    } else {
      remaining.push_back(std::move(conj));
    }
  }
  if (remaining.empty()) return node;
  return RaNode{RaFilter{std::make_unique<RaNode>(std::move(node)), std::move(remaining), {}, {},
                         span}};
}

void prune_bindings(RaNode& node, const SymbolSet& needed) {
  auto eliminate = [&](SymbolSet& eliminated, const std::vector<Symbol>& bindings) {
    for (const Symbol& b : bindings)
      if (!needed.contains(b)) eliminated.insert(b);
  };
  std::visit(Overload{[&](RaFixed& f) { eliminate(f.eliminated, f.bindings); },
                      [&](RaReorder& r) { prune_bindings(*r.child, needed); },
                      [&](RaJoin& j) {
                        eliminate(j.eliminated, plan_bindings(node));
                        SymbolSet left = needed;
                        left.insert(j.left_keys.begin(), j.left_keys.end());
                        if (!j.negated)
                          if (const auto* t = std::get_if<RaTempStore>(&j.right->node))
                            collect_all(t->filters, left);
                        prune_bindings(*j.left, left);
                        if (!j.negated) {
                          SymbolSet right = needed;
                          right.insert(j.right_keys.begin(), j.right_keys.end());
                          prune_bindings(*j.right, right);
                        }
                      },
                      [&](RaFilter& f) {
                        eliminate(f.eliminated, plan_bindings(node));
                        SymbolSet inner = needed;
                        collect_all(f.filters, inner);
                        prune_bindings(*f.child, inner);
                      },
                      [&](RaUnify& u) {
                        eliminate(u.eliminated, plan_bindings(node));
                        SymbolSet inner = needed;
                        collect_expr_bindings(u.expr, inner);
                        prune_bindings(*u.child, inner);
                      },
                      [](auto&) {}},
             node.node);
}

namespace {

BindingMap binding_map(const std::vector<Symbol>& bindings) {
  BindingMap m;
  for (std::size_t i = 0; i < bindings.size(); ++i) m.emplace(bindings[i], i);
  return m;
}

void compile_filters(std::vector<Expr>& filters, std::vector<CompiledFilter>& out,
                     const std::vector<Symbol>& bindings) {
  BindingMap m = binding_map(bindings);
  out.clear();
  for (Expr& e : filters) {
    fill_binding_indices(e, m);
    out.push_back({compile_expr(e), e.span()});
  }
}

}  // namespace

void fill_plan_binding_indices(RaNode& node) {
  std::visit(Overload{[](RaFixed&) {},
                      [](RaTempStore& t) { compile_filters(t.filters, t.compiled_filters, t.bindings); },
                      [](RaStored& s) { compile_filters(s.filters, s.compiled_filters, s.bindings); },
                      [](RaJoin& j) {
                        fill_plan_binding_indices(*j.left);
                        fill_plan_binding_indices(*j.right);
                      },
                      [](RaReorder& r) { fill_plan_binding_indices(*r.child); },
                      [](RaFilter& f) {
                        fill_plan_binding_indices(*f.child);
                        compile_filters(f.filters, f.compiled_filters, output_bindings(*f.child));
                      },
                      [](RaUnify& u) {
                        fill_plan_binding_indices(*u.child);
                        fill_binding_indices(u.expr, binding_map(output_bindings(*u.child)));
                        u.compiled_expr = compile_expr(u.expr);
                      },
                      [](RaSearch& s) {
                        fill_plan_binding_indices(*s.child);
                        if (s.spec.filter) {
                          fill_binding_indices(*s.spec.filter, binding_map(s.spec.outputs()));
                          s.compiled_filter =
                              CompiledFilter{compile_expr(*s.spec.filter), s.spec.filter->span()};
                        }
                      }},
             node.node);
}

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

class DebugWriter {
 public:
  explicit DebugWriter(bool multi) : multi_(multi) {}

  std::string node(const RaNode& n, int indent) {
    return std::visit(
        Overload{
            [&](const RaFixed& f) -> std::string {
              if (f.bindings.empty() && f.rows.size() == 1) return "Unit";
              auto out = symbols_text(output_bindings(n));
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
              return tuple_form(std::string(s.spec.node_name()),
                                {symbols_text(plan_bindings(n)), quoted(s.spec.index.name)}, indent);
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

  std::string pad(int indent) const { return std::string(static_cast<std::size_t>(indent) * 4, ' '); }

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
