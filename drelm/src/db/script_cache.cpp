#include "db/script_cache.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "data/errors.hpp"
#include "expr/op.hpp"
#include "expr/param_trace.hpp"
#include "query/ra.hpp"
#include "syntax/fixed_rule.hpp"
#include "syntax/program.hpp"

namespace drelm {

namespace {

// Calls `on(val, mark)` for every marked constant of an expression.
template <class F>
void visit_expr(Expr& e, F& on) {
  switch (e.kind()) {
    case Expr::Kind::Const:
      if (e.as_const().param != 0) on(e.as_const().val, e.as_const().param);
      return;
    case Expr::Kind::Apply:
      for (Expr& arg : e.as_apply().args) visit_expr(arg, on);
      return;
    case Expr::Kind::Cond:
      for (CondClause& c : e.as_cond().clauses) {
        visit_expr(c.cond, on);
        visit_expr(c.value, on);
      }
      return;
    case Expr::Kind::UnboundApply:  // never compiled, never evaluated
    case Expr::Kind::Binding:
      return;
  }
}

template <class F>
void visit_code(BytecodeList& code, F& on) {
  for (Bytecode& b : code)
    if (b.kind == Bytecode::Kind::Const && b.param != 0) on(b.val, b.param);
}

template <class F>
void visit_filters(std::vector<Expr>& filters, std::vector<CompiledFilter>& compiled, F& on) {
  for (Expr& e : filters) visit_expr(e, on);
  for (CompiledFilter& c : compiled) visit_code(c.code, on);
}

// Every expression and instruction list of a plan; the input spine is walked by a loop. With
// `searches`, the searches whose options are parameters are added to it.
template <class F>
void visit_plan(RaNode& root, F& on, std::vector<SearchSpec*>* searches) {
  std::vector<RaNode*> pending{&root};
  while (!pending.empty()) {
    RaNode* node = pending.back();
    pending.pop_back();
    if (auto* n = std::get_if<RaTempStore>(&node->node)) {
      visit_filters(n->filters, n->compiled_filters, on);
    } else if (auto* n = std::get_if<RaStored>(&node->node)) {
      visit_filters(n->filters, n->compiled_filters, on);
    } else if (auto* n = std::get_if<RaJoin>(&node->node)) {
      pending.push_back(n->left.get());
      pending.push_back(n->right.get());
    } else if (auto* n = std::get_if<RaReorder>(&node->node)) {
      pending.push_back(n->child.get());
    } else if (auto* n = std::get_if<RaFilter>(&node->node)) {
      visit_filters(n->filters, n->compiled_filters, on);
      pending.push_back(n->child.get());
    } else if (auto* n = std::get_if<RaUnify>(&node->node)) {
      visit_expr(n->expr, on);
      visit_code(n->compiled_expr, on);
      pending.push_back(n->child.get());
    } else if (auto* n = std::get_if<RaSearch>(&node->node)) {
      if (n->spec.filter) visit_expr(*n->spec.filter, on);
      if (n->compiled_filter) visit_code(n->compiled_filter->code, on);
      if (searches != nullptr && !n->spec.option_params.empty()) searches->push_back(&n->spec);
      pending.push_back(n->child.get());
    }
  }
}

// Every marked constant of the compiled program; with `marked_fixed`, the fixed-rule
// applications whose options hold one are added to it, and with `searches` the searches whose
// options are parameters.
template <class F>
void visit_program(CompiledProgram& strata, F& on, std::vector<FixedGroup*>* marked_fixed = nullptr,
                   std::vector<SearchSpec*>* searches = nullptr) {
  for (CompiledStratum& stratum : strata) {
    for (auto& [name, group] : stratum) {
      if (auto* fixed = std::get_if<FixedGroup>(&group.node)) {
        if (!fixed->app.options) continue;
        bool marked = false;
        for (auto& [key, e] : *fixed->app.options) {
          marked = marked || holds_param_mark(e);
          visit_expr(e, on);
        }
        if (marked && marked_fixed != nullptr) marked_fixed->push_back(fixed);
        continue;
      }
      for (CompiledRule& rule : std::get<0>(group.node)) visit_plan(rule.relation, on, searches);
    }
  }
}

// `e` with its parameter constants given the values by slot.
void substitute(Expr& e, const std::vector<const DataValue*>& values) {
  auto on = [&](DataValue& val, std::uint32_t mark) {
    if (mark < kRefoldMark) val = *values[mark - 1];
  };
  visit_expr(e, on);
}

bool is_list_apply(const Expr& e) { return e.is_apply() && e.as_apply().op == &OP_LIST; }

// The constants of `data` row by row when it is a list of equally long lists of constants.
std::optional<std::vector<std::vector<const ExprConst*>>> literal_rows_of(const Expr& data) {
  if (!is_list_apply(data)) return std::nullopt;
  std::vector<std::vector<const ExprConst*>> rows;
  for (const Expr& row : data.as_apply().args) {
    if (!is_list_apply(row)) return std::nullopt;
    const auto& items = row.as_apply().args;
    if (!rows.empty() && rows.front().size() != items.size()) return std::nullopt;
    std::vector<const ExprConst*>& out = rows.emplace_back();
    for (const Expr& item : items) {
      if (!item.is_const() || item.as_const().param >= kRefoldMark) return std::nullopt;
      out.push_back(&item.as_const());
    }
  }
  return rows;
}

// The folded value of literal rows with the bound values.
DataValue fold_literal_rows(const std::vector<std::vector<const ExprConst*>>& rows,
                            const std::vector<const DataValue*>& values) {
  std::vector<DataValue> list;
  list.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<DataValue> items;
    items.reserve(row.size());
    for (const ExprConst* c : row) items.push_back(c->param != 0 ? *values[c->param - 1] : c->val);
    list.push_back(DataValue::list(std::move(items)));
  }
  return DataValue::list(std::move(list));
}

// Whether `fixed` is a constant rule whose only marked option is its data, written as literal
// rows: its width is the text's whatever the bound values, so its arity needs no check again.
bool literal_constant_rule(const CachedScript& script, const FixedGroup& fixed) {
  if (!fixed.app.options || fixed.app.implementation != constant_fixed_rule()) return false;
  for (const auto& [key, e] : *fixed.app.options) {
    if (!holds_param_mark(e)) continue;
    if (key != "data" || !e.is_const()) return false;
    const std::uint32_t mark = e.as_const().param;
    if (mark < kRefoldMark) return false;
    const std::uint32_t index = mark & ~kRefoldMark;
    if (index >= script.literal_rows.size() || !script.literal_rows[index]) return false;
  }
  return true;
}

}  // namespace

bool can_keep_prepared(const PreparedProgram& program) {
  // Catalogue writes and temporary targets are left to a fresh preparation each time.
  if (const auto& store = program.store) {
    if (store->op == RelationOp::Create || store->op == RelationOp::Replace) return false;
    if (is_temp_relation_name(store->spec.name.view())) return false;
  }
  return true;
}

bool bind_cached_script(CachedScript& script, const ParamMap& params) {
  std::vector<const DataValue*>& values = script.values;
  values.clear();
  for (const std::string& name : script.param_names) {
    auto it = params.find(name);
    if (it == params.end()) return false;
    values.push_back(&it->second);
  }
  if (!script.marked_noted) {
    auto note = [&](DataValue& val, std::uint32_t mark) { script.marked.emplace_back(&val, mark); };
    visit_program(script.program.query.compiled.strata, note, &script.marked_fixed,
                  &script.searches);
    for (const Expr& e : script.refolds) script.literal_rows.push_back(literal_rows_of(e));
    std::erase_if(script.marked_fixed,
                  [&](const FixedGroup* fixed) { return literal_constant_rule(script, *fixed); });
    script.marked_noted = true;
  }
  bool ok = true;
  auto on = [&](DataValue& val, std::uint32_t mark) {
    if (!ok) return;
    if (mark < kRefoldMark) {
      val = *values[mark - 1];
      return;
    }
    const std::uint32_t index = mark & ~kRefoldMark;
    if (index == script.direct_row) {
      // Left unfolded; folding would refuse a value nested too deep to sit two lists down.
      for (const ExprConst* c : script.literal_rows[index]->front()) {
        const DataValue& v = c->param != 0 ? *values[c->param - 1] : c->val;
        if (v.nesting() + 1 >= kMaxValueNesting) ok = false;
      }
      return;
    }
    if (const auto& rows = script.literal_rows[index]) {
      try {
        val = fold_literal_rows(*rows, values);
      } catch (const ErrorReport&) {
        ok = false;  // too deeply nested: the fresh preparation reports it
      }
      return;
    }
    // Constant-rule data: folded and checked again as the parser does.
    FixedRuleOptions options;
    Expr data = script.refolds[index];
    substitute(data, values);
    options.emplace("data", std::move(data));
    try {
      constant_fixed_rule()->prepare_options(options, SourceSpan{});
    } catch (const ErrorReport&) {
      ok = false;
      return;
    }
    val = std::move(options.at("data").as_const().val);
  };
  for (const auto& [val, mark] : script.marked) {
    on(*val, mark);
    if (!ok) return false;
  }
  // Options are checked as the fresh preparation checks them; one it would refuse is left to it.
  QueryOutputOptions& options = script.program.query.compiled.options;
  for (auto [count, mark] : {std::pair{&options.limit, options.limit_mark},
                             std::pair{&options.offset, options.offset_mark}}) {
    if (mark == 0) continue;
    *count = output_count_option(*values[mark - 1]);
    if (!*count) return false;
  }
  if (options.timeout_mark != 0 && !set_timeout_option(options, *values[options.timeout_mark - 1]))
    return false;
  for (SearchSpec* spec : script.searches) {
    for (const SearchOptionParam& p : spec->option_params)
      if (!set_search_option(*spec, p.option, *values[p.mark - 1])) return false;
  }
  // The arity the plan was compiled for must still be the options'.
  for (FixedGroup* fixed : script.marked_fixed) {
    if (!fixed->app.implementation) continue;
    try {
      const std::size_t arity = fixed->app.implementation->output_arity(
          *fixed->app.options, fixed->app.head, fixed->app.span);
      if (arity != fixed->app.arity) return false;
    } catch (const ErrorReport&) {
      return false;
    }
  }
  return true;
}

void clear_cached_script(CachedScript& script) {
  auto on = [](DataValue& val, std::uint32_t) { val = DataValue(); };
  if (script.marked_noted) {
    for (const auto& [val, mark] : script.marked) on(*val, mark);
  } else {
    visit_program(script.program.query.compiled.strata, on);
  }
  script.values.clear();
  script.direct_values.clear();
  // The unfolded data keeps no value of the run that prepared it either.
  if (!script.refolds_cleared) {
    for (Expr& e : script.refolds) visit_expr(e, on);
    script.refolds_cleared = true;
  }
}

void note_direct_row(CachedScript& script) {
  if (!script.shortcut || script.shortcut->kind != QueryShortcut::Kind::ConstantRow) return;
  const DataValue* data = &script.shortcut->data->as_const().val;
  for (const auto& [val, mark] : script.marked) {
    if (val != data || mark < kRefoldMark) continue;
    const std::uint32_t index = mark & ~kRefoldMark;
    const auto& rows = script.literal_rows[index];
    if (rows && rows->size() == 1 && rows->front().size() == script.shortcut->arity) {
      script.direct_row = index;
    }
    return;
  }
}

Tuple* direct_row_values(CachedScript& script) {
  if (!script.direct_row) return nullptr;
  const auto& items = script.literal_rows[*script.direct_row]->front();
  Tuple& row = script.direct_values;
  row.clear();
  row.reserve(items.size());
  for (const ExprConst* c : items) {
    row.push_back(c->param != 0 ? *script.values[c->param - 1] : c->val);
  }
  return &row;
}

std::unique_ptr<CachedScript> ScriptCache::take(std::string_view text, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(text);
  if (it == slots_.end()) return nullptr;
  if (it->second.generation != generation) {
    recent_.erase(it->second.recent);
    slots_.erase(it);
    return nullptr;
  }
  recent_.splice(recent_.begin(), recent_, it->second.recent);
  auto& idle = it->second.idle;
  if (idle.empty()) return nullptr;
  std::unique_ptr<CachedScript> out = std::move(idle.back());
  idle.pop_back();
  // Counted under `mutex_`: no read-modify-write of the counter needs to be atomic.
  hits_.store(hits_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return out;
}

void ScriptCache::clear() {
  std::lock_guard lock(mutex_);
  slots_.clear();
  recent_.clear();
}

void ScriptCache::give_back(std::string_view text, std::unique_ptr<CachedScript> script) {
  if (text.size() > kMaxTextBytes) return;
  clear_cached_script(*script);
  std::lock_guard lock(mutex_);
  auto it = slots_.find(text);
  if (it == slots_.end()) {
    recent_.emplace_front(text);
    Slot slot;
    slot.generation = script->generation;
    slot.recent = recent_.begin();
    it = slots_.emplace(std::string(text), std::move(slot)).first;
    while (slots_.size() > kMaxScripts) {
      slots_.erase(slots_.find(recent_.back()));
      recent_.pop_back();
    }
  } else if (it->second.generation != script->generation) {
    // Plans of another catalogue go; the newer generation is kept.
    if (it->second.generation > script->generation) return;
    it->second.idle.clear();
    it->second.generation = script->generation;
  }
  if (it->second.idle.size() < kMaxIdle) it->second.idle.push_back(std::move(script));
}

}  // namespace drelm
