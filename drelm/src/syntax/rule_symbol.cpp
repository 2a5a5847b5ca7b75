/*
 * Gives rule symbols their text form and their total order. The header's equality is built on this
 * order, so a field left out of the comparison would make different symbols equal.
 */
#include "syntax/rule_symbol.hpp"

#include <algorithm>
#include <string_view>

namespace drelm {

void write_rule_symbol(const RuleSymbol& s, std::string& out) {
  out.append(s.name.view());
  switch (s.kind) {
    case RuleSymbol::Kind::Plain:
      // Returns at once, so a Plain symbol prints no adornment letters.
      return;
    case RuleSymbol::Kind::Magic:
      out += "|M";
      break;
    case RuleSymbol::Kind::Input:
      out += "|I";
      break;
    case RuleSymbol::Kind::Supplementary:
      out += "|S." + std::to_string(s.rule_idx) + "." + std::to_string(s.sup_idx);
      break;
  }
  // For "p" with flags true, false: Magic gives "p|Mbf", Supplementary with indices 1 and 2 gives
  // "p|S.1.2bf".
  for (bool bound : s.adornment) out.push_back(bound ? 'b' : 'f');
}

std::strong_ordering operator<=>(const RuleSymbol& a, const RuleSymbol& b) {
  if (auto c = a.kind <=> b.kind; c != 0) return c;
  // The names' bytes, read once each: the evaluator's store maps compare symbols in every epoch.
  if (auto c = a.name.view() <=> b.name.view(); c != 0) return c;
  if (auto c = std::lexicographical_compare_three_way(a.adornment.begin(), a.adornment.end(),
                                                      b.adornment.begin(), b.adornment.end());
      c != 0)
    return c;
  if (auto c = a.rule_idx <=> b.rule_idx; c != 0) return c;
  return a.sup_idx <=> b.sup_idx;
}

std::string rule_symbol_text(const RuleSymbol& s) {
  std::string out;
  write_rule_symbol(s, out);
  return out;
}

}  // namespace drelm
