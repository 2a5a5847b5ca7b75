/*
 * Supports the program tree with deep copies of boxed atoms, the column names of the entry rule
 * and the reading of output option values. The option functions tell of an unusable value through
 * their return and leave the error to the caller. The entry head throws instead.
 */
#include "syntax/program.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "data/errors.hpp"

namespace drelm {

AtomBox::AtomBox(ParsedAtom atom) : atom_(std::make_unique<ParsedAtom>(std::move(atom))) {}
// Reads through the other box's pointer, so a moved-from box must not be copied.
AtomBox::AtomBox(const AtomBox& other) : atom_(std::make_unique<ParsedAtom>(*other.atom_)) {}
AtomBox& AtomBox::operator=(const AtomBox& other) {
  if (this != &other) atom_ = std::make_unique<ParsedAtom>(*other.atom_);
  return *this;
}
// Defined here because deleting the atom needs the complete `ParsedAtom`, which the header
// declares only after the box.
AtomBox::~AtomBox() = default;

std::vector<Symbol> entry_output_head(const std::map<Symbol, RuleSet>& rules) {
  auto it = rules.find(Symbol(ShortStr("?")));
  if (it == rules.end()) throw report_no_entry_error();
  if (it->second.is_fixed()) {
    const FixedRuleApplication& app = it->second.fixed();
    if (app.head.empty()) throw report_entry_head_not_explicitly_defined_error(app.span);
    return app.head;
  }
  const InlineRule& last = it->second.rules().back();
  std::vector<Symbol> out;
  for (std::size_t i = 0; i < last.head.size(); ++i) {
    const auto& aggr = last.aggregations[i];
    if (!aggr) {
      out.push_back(last.head[i]);
      continue;
    }
    std::string name(aggr->aggr.surface_name());
    name.push_back('(');
    name.append(last.head[i].view());
    name.push_back(')');
    out.emplace_back(ShortStr(name), last.head[i].span());
  }
  return out;
}

std::optional<std::uint64_t> output_count_option(const DataValue& v) {
  std::int64_t i = 0;
  // 3.0 counts as 3; 3.5 and NaN fail the rounding test; -1.0 passes it and is refused by the sign
  // check below.
  if (v.is_int()) {
    i = v.get_int();
  } else if (v.is_float() && std::round(v.get_float()) == v.get_float()) {
    i = saturating_f64_to_i64(v.get_float());
  } else {
    return std::nullopt;
  }
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

bool set_timeout_option(QueryOutputOptions& options, const DataValue& v) {
  if (!v.is_num()) return false;
  const double f = v.get_num().as_f64();
  // Zero or a negative number clears a time-out set earlier.
  options.timeout = f > 0 ? std::optional<double>(f) : std::nullopt;  // NaN: none
  return true;
}

}  // namespace drelm
