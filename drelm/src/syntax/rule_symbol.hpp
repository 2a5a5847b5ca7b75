// The names of rules after the magic-set rewrite, and their text form.
//
// Text form: the rule's name; then nothing (Plain), "|M" (Magic), "|I" (Input) or
// "|S.<rule index>.<supplementary index>" (Supplementary); then one letter per adornment flag,
// "b" bound and "f" free. The explain output and the evaluator's traces name rules by it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include <boost/container/small_vector.hpp>

#include "drelm/value.hpp"

namespace drelm {

// One flag per argument position, true for bound; up to 8 are held inline.
using Adornment = boost::container::small_vector<bool, 8>;

struct RuleSymbol {
  enum class Kind : std::uint8_t { Plain, Magic, Input, Supplementary };
  Kind kind = Kind::Plain;
  Symbol name;
  Adornment adornment;         // empty for Plain
  std::uint16_t rule_idx = 0;  // Supplementary
  std::uint16_t sup_idx = 0;   // Supplementary

  static RuleSymbol plain(Symbol name) {
    return RuleSymbol{Kind::Plain, std::move(name), {}, 0, 0};
  }

  // By kind, then name bytes, then adornment (free before bound, shorter first), then the two
  // indices. Spans never take part.
  friend std::strong_ordering operator<=>(const RuleSymbol& a, const RuleSymbol& b);
  friend bool operator==(const RuleSymbol& a, const RuleSymbol& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Appends the text form to `out`.
void write_rule_symbol(const RuleSymbol& s, std::string& out);
std::string rule_symbol_text(const RuleSymbol& s);

}  // namespace drelm
