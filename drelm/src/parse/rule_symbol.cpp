/*
 * Renders a rule symbol as its name, a kind tag (with both indices for supplementary symbols) and
 * one 'b' or 'f' per argument, as in path|S.1.0bf; a plain symbol stops after its name.
 */
#include "parse/rule_symbol.hpp"

namespace drelm {

void write_rule_symbol(const RuleSymbol& s, std::string& out) {
  out.append(s.name.view());
  switch (s.kind) {
    case RuleSymbol::Kind::Plain:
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
  for (bool bound : s.adornment) out.push_back(bound ? 'b' : 'f');
}

std::string rule_symbol_text(const RuleSymbol& s) {
  std::string out;
  write_rule_symbol(s, out);
  return out;
}

}  // namespace drelm
