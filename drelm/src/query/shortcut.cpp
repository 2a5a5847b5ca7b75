#include "query/shortcut.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <variant>

#include "runtime/relation_read.hpp"
#include "syntax/fixed_rule.hpp"

namespace drelm {

namespace {

// The value of a unification whose expression is one constant.
const DataValue* constant_of(const RaUnify& u) {
  if (u.spread || u.compiled_expr.size() != 1) return nullptr;
  const Bytecode& b = u.compiled_expr.front();
  return b.kind == Bytecode::Kind::Const ? &b.val : nullptr;
}

// The constants a chain of single-constant unifications over the unit binds, by name.
bool unified_constants(const RaNode& node, std::vector<std::pair<Symbol, const DataValue*>>& out) {
  const RaNode* at = &node;
  while (const auto* u = std::get_if<RaUnify>(&at->node)) {
    const DataValue* value = constant_of(*u);
    if (value == nullptr) return false;
    out.emplace_back(u->target, value);
    at = u->child.get();
  }
  return at->is_unit();
}

// One rule joining constants to a stored relation on every key column and nothing else, with
// no filter, no validity time and no other atom.
std::optional<QueryShortcut> key_read_of(const CompiledRule& rule) {
  if (!rule.contained_rules.empty()) return std::nullopt;
  if (std::ranges::any_of(rule.aggregations, [](const auto& a) { return a.has_value(); }))
    return std::nullopt;
  const RaNode* top = &rule.relation;
  if (const auto* r = std::get_if<RaReorder>(&top->node)) top = r->child.get();
  const auto* join = std::get_if<RaJoin>(&top->node);
  if (join == nullptr || join->negated) return std::nullopt;
  const auto* stored = std::get_if<RaStored>(&join->right->node);
  if (stored == nullptr || stored->valid_at || !stored->filters.empty() ||
      !stored->compiled_filters.empty())
    return std::nullopt;
  const std::size_t keys = stored->relation.metadata.keys.size();
  if (keys == 0 || join->right_keys.size() != keys || join->left_keys.size() != keys)
    return std::nullopt;
  std::vector<std::pair<Symbol, const DataValue*>> constants;
  if (!unified_constants(*join->left, constants)) return std::nullopt;
  const std::vector<Symbol> left_out = output_bindings(*join->left);
  auto constant_named = [&](const Symbol& s) -> const DataValue* {
    if (std::ranges::find(left_out, s) == left_out.end()) return nullptr;
    auto it = std::ranges::find_if(constants, [&](const auto& c) { return c.first == s; });
    return it == constants.end() ? nullptr : it->second;
  };
  // Each key column bound once, to a constant: the join is one read of that key.
  QueryShortcut out;
  out.kind = QueryShortcut::Kind::KeyRead;
  out.stored = stored;
  out.key.assign(keys, nullptr);
  for (std::size_t i = 0; i < keys; ++i) {
    auto pos = std::ranges::find(stored->bindings, join->right_keys[i]);
    if (pos == stored->bindings.end()) return std::nullopt;
    const auto p = static_cast<std::size_t>(pos - stored->bindings.begin());
    const DataValue* value = constant_named(join->left_keys[i]);
    if (p >= keys || out.key[p] != nullptr || value == nullptr) return std::nullopt;
    out.key[p] = value;
  }
  // Names are unique across the two sides (a bound column is renamed on the right).
  for (const Symbol& s : output_bindings(rule.relation)) {
    auto pos = std::ranges::find(stored->bindings, s);
    if (pos != stored->bindings.end()) {
      out.columns.push_back({static_cast<std::size_t>(pos - stored->bindings.begin()), nullptr});
      continue;
    }
    const DataValue* value = constant_named(s);
    if (value == nullptr) return std::nullopt;
    out.columns.push_back({0, value});
  }
  return out;
}

// The key, its bytes and the stored row of a key read, kept by the thread from one read to the
// next so that a lookup allocates none of them. A read lets go of the values it put in them
// (and of a key grown past kKeptBytes) when it ends; nothing it calls reads through them again.
class KeyReadBuffers {
 public:
  KeyReadBuffers() : buffers_(kept()) {}
  ~KeyReadBuffers() {
    buffers_.key.clear();
    buffers_.row.clear();
    if (buffers_.key_bytes.capacity() > kKeptBytes) Bytes().swap(buffers_.key_bytes);
  }
  KeyReadBuffers(const KeyReadBuffers&) = delete;
  KeyReadBuffers& operator=(const KeyReadBuffers&) = delete;

  Tuple& key() { return buffers_.key; }
  Bytes& key_bytes() { return buffers_.key_bytes; }
  Tuple& row() { return buffers_.row; }

 private:
  static constexpr std::size_t kKeptBytes = 16 * 1024;
  struct Buffers {
    Tuple key;
    Bytes key_bytes;
    Tuple row;
  };
  static Buffers& kept() {
    thread_local Buffers buffers;
    return buffers;
  }
  Buffers& buffers_;
};

}  // namespace

std::optional<QueryShortcut> find_query_shortcut(const PreparedQuery& query) {
  const CompiledQuery& q = query.compiled;
  const QueryOutputOptions& opts = q.options;
  // A time-out given as a parameter may be set on a later run.
  if (opts.limit || opts.offset || opts.timeout || opts.timeout_mark != 0 ||
      !opts.sort_keys.empty() || opts.assertion)
    return std::nullopt;
  if (q.strata.size() != 1 || q.strata.front().size() != 1) return std::nullopt;
  const auto& [sym, group] = *q.strata.front().begin();
  if (sym != RuleSymbol::plain(Symbol("?"))) return std::nullopt;
  if (group.is_fixed()) {
    const FixedRuleApplication& app = group.fixed().app;
    if (app.implementation != constant_fixed_rule() || app.fixed_name.view() != "Constant" ||
        !app.options)
      return std::nullopt;
    auto data = app.options->find("data");
    if (data == app.options->end() || !data->second.is_const()) return std::nullopt;
    QueryShortcut out;
    out.kind = QueryShortcut::Kind::ConstantRow;
    out.data = &data->second;
    out.arity = app.arity;
    return out;
  }
  if (group.rules().size() != 1) return std::nullopt;
  return key_read_of(group.rules().front());
}

std::optional<std::vector<Tuple>> run_query_shortcut(const ScriptTx& tx,
                                                     const QueryShortcut& shortcut) {
  std::vector<Tuple> out;
  if (shortcut.kind == QueryShortcut::Kind::ConstantRow) {
    // Data that is no list of lists, or holds more rows, is checked and ordered as usual.
    const DataValue& data = shortcut.data->as_const().val;
    if (!data.is_list()) return std::nullopt;
    const auto rows = data.get_list();
    if (rows.empty()) return out;
    if (rows.size() != 1 || !rows.front().is_list()) return std::nullopt;
    const auto items = rows.front().get_list();
    if (items.size() != shortcut.arity) return std::nullopt;
    out.emplace_back(items.begin(), items.end());
    return out;
  }
  KeyReadBuffers buffers;
  Tuple& key = buffers.key();
  for (const DataValue* v : shortcut.key) key.push_back(*v);
  const Tuple& row = buffers.row();
  if (!relation_get_into(shortcut.stored->relation, tx, key, buffers.key_bytes(), buffers.row())) {
    return out;
  }
  Tuple result;
  result.reserve(shortcut.columns.size());
  for (const QueryShortcut::Column& c : shortcut.columns) {
    if (c.constant != nullptr) {
      result.push_back(*c.constant);
    } else if (c.stored_pos < row.size()) {
      result.push_back(row[c.stored_pos]);  // a column may be output twice
    } else {
      return std::nullopt;  // a stored row narrower than its relation: read as usual
    }
  }
  out.push_back(std::move(result));
  return out;
}

}  // namespace drelm
