/*
 * Gives a running fixed rule typed values for its options and a pull iterator over an input,
 * whether that input is a rule's in-memory result or a stored relation. An option is looked up,
 * folded to a constant, checked for its kind and converted; a value of the wrong kind is reported
 * at the option's own source span. The context holds references to the group, transaction and
 * stores, so these must outlive it. Two free functions at the end write constant rows into an
 * output store and poll for cancellation as they go.
 */
#include "query/fixed_rule.hpp"

#include <cmath>
#include <limits>

#include "data/errors.hpp"
#include "runtime/relation_read.hpp"

namespace drelm {

namespace {

class StoreRowsIter final : public TupleIter {
 public:
  explicit StoreRowsIter(const EpochStore& store) : scan_(temp_store_all_scan(store)) {}
  bool next(Tuple& out) override {
    auto row = scan_.next();
    if (!row) return false;
    out = row->to_tuple();
    return true;
  }

 private:
  TempStoreScan scan_;
};

class SequenceIter final : public TupleIter {
 public:
  explicit SequenceIter(std::unique_ptr<TupleSequence> seq) : seq_(std::move(seq)) {}
  bool next(Tuple& out) override {
    auto row = seq_->next();
    if (!row) return false;
    out = std::move(*row);
    return true;
  }

 private:
  std::unique_ptr<TupleSequence> seq_;
};

// The constant an option folds to; none when it does not fold.
std::optional<DataValue> fold_quietly(Expr e) {
  try {
    return eval_to_const(std::move(e));
  } catch (const ErrorReport&) {
    // Drops only an ErrorReport, so that the caller can answer with its own help text; other
    // exceptions pass through.
    return std::nullopt;
  }
}

}  // namespace

const Expr* FixedRuleContext::find_option(std::string_view name) const {
  auto it = group_.app.options->find(name);
  return it == group_.app.options->end() ? nullptr : &it->second;
}

bool FixedRuleContext::has_option(std::string_view name) const {
  return find_option(name) != nullptr;
}

// Call this only for an option that is present: option_span throws the not-found error itself when
// the name is missing.
void FixedRuleContext::wrong_option(std::string_view name, std::string help) const {
  throw report_wrong_fixed_rule_option_error(std::string(name), option_span(name),
                                             std::string(rule_name()), std::move(help));
}

Expr FixedRuleContext::expr_option(std::string_view name, std::optional<Expr> fallback) const {
  if (const Expr* e = find_option(name)) return *e;
  if (fallback) return std::move(*fallback);
  throw report_fixed_rule_option_not_found_error(std::string(name), group_.app.span,
                                                 std::string(rule_name()));
}

SourceSpan FixedRuleContext::option_span(std::string_view name) const {
  if (const Expr* e = find_option(name)) return e->span();
  throw report_fixed_rule_option_not_found_error(std::string(name), group_.app.span,
                                                 std::string(rule_name()));
}

std::string FixedRuleContext::string_option(std::string_view name,
                                            std::optional<std::string> fallback) const {
  // The fallback is a string, not an Expr, so it cannot be handed to expr_option and is settled
  // first; past this line a missing option throws.
  if (fallback && !has_option(name)) return std::move(*fallback);
  DataValue v = eval_to_const(expr_option(name, std::nullopt));
  if (!v.is_str()) wrong_option(name, "a string is required");
  return std::string(v.get_str());
}

bool FixedRuleContext::bool_option(std::string_view name, std::optional<bool> fallback) const {
  if (fallback && !has_option(name)) return *fallback;
  std::optional<DataValue> v = fold_quietly(expr_option(name, std::nullopt));
  // wrong_option does not return, which is what makes the dereference of v below valid.
  if (!v || !v->is_bool()) wrong_option(name, "a boolean value is required");
  return v->get_bool();
}

std::int64_t FixedRuleContext::integer_option(std::string_view name,
                                              std::optional<std::int64_t> fallback) const {
  if (fallback && !has_option(name)) return *fallback;
  std::optional<DataValue> v = fold_quietly(expr_option(name, std::nullopt));
  if (!v || !v->is_num()) wrong_option(name, "an integer is required");
  if (v->is_int()) return v->get_int();
  double f = v->get_float();
  // is_num also lets floats through: 3.0 is accepted as 3, while 3.5 and NaN are rejected. An
  // infinity equals its own rounding, so it passes here and is clamped below.
  if (std::isnan(f) || f != std::round(f)) wrong_option(name, "an integer is required");
  // The bound is 2^63, which a double holds exactly, unlike the largest int64. Casting a float
  // outside the int64 range is undefined, so 1e19 yields the maximum and -1e19 the minimum.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

std::uint64_t FixedRuleContext::non_negative_integer_option(
    std::string_view name, std::optional<std::uint64_t> fallback) const {
  if (fallback && !has_option(name)) return *fallback;
  // The float rules of integer_option carry over, so 2.0 gives 2 and a huge float stops at the
  // int64 maximum.
  std::int64_t v = integer_option(name, std::nullopt);
  if (v < 0) wrong_option(name, "a non-negative integer is required");
  return static_cast<std::uint64_t>(v);
}

const FixedInput& FixedRuleContext::input(std::size_t i) const {
  if (i >= group_.inputs.size())
    throw report_fixed_rule_not_enough_relation_error(i, group_.app.span, std::string(rule_name()));
  return group_.inputs[i];
}

const std::vector<Symbol>& FixedRuleContext::input_bindings(std::size_t i) const {
  // The spelled-out return type keeps this a reference into the group; a deduced one would copy
  // the vector and hand the caller a dangling reference.
  return std::visit([](const auto& n) -> const std::vector<Symbol>& { return n.bindings; },
                    input(i).node);
}

SourceSpan FixedRuleContext::input_span(std::size_t i) const {
  return std::visit([](const auto& n) { return n.span; }, input(i).node);
}

TupleIterBox FixedRuleContext::input_rows(std::size_t i) const {
  const FixedInput& in = input(i);
  if (const auto* r = std::get_if<FixedInput::Rule>(&in.node)) {
    auto it = stores_.find(r->name);
    if (it == stores_.end())
      throw report_rule_not_found_error(std::string(r->name.name.view()), r->name.name.span());
    return std::make_unique<StoreRowsIter>(it->second);
  }
  const auto& s = std::get<FixedInput::Stored>(in.node);
  if (s.valid_at)
    return std::make_unique<SequenceIter>(
        relation_skip_scan_prefix(s.relation, tx_, {}, *s.valid_at));
  return std::make_unique<SequenceIter>(relation_scan_all(s.relation, tx_));
}

void run_constant_rule(const FixedRuleContext& ctx, RegularTempStore& out) {
  DataValue data = eval_to_const(ctx.expr_option("data", std::nullopt));
  if (!data.is_list())
    throw report_wrong_fixed_rule_option_error("data", ctx.option_span("data"), "Constant",
                                               "a list of lists is required");
  std::size_t n = 0;
  for (const DataValue& row : data.get_list()) {
    // Rows are checked one at a time, so those before a bad row are already in out when this
    // throws.
    if (!row.is_list()) throw report_const_rule_row_not_list(row);
    auto items = row.get_list();
    // The store copies the row's values out of the list: no tuple is built per row.
    out.put(items);
    // Counts before testing, so the first poll comes after row 4096, and 10,000 rows poll twice.
    if (++n % 4096 == 0) ctx.check_cancel();
  }
}

void put_constant_rows(const FixedRuleContext& ctx, const std::vector<Tuple>& rows,
                       RegularTempStore& out) {
  std::size_t n = 0;
  for (const Tuple& row : rows) {
    out.put(row);
    if (++n % 4096 == 0) ctx.check_cancel();
  }
}

}  // namespace drelm
