#include "parse/grammar_rule.hpp"

#include <array>

namespace drelm::parse {
namespace {

constexpr std::array<std::string_view, GRAMMAR_RULE_COUNT> RULE_NAMES = {
#define DRELM_GRAMMAR_RULE_NAME(id, name) name,
    DRELM_GRAMMAR_RULES(DRELM_GRAMMAR_RULE_NAME)
#undef DRELM_GRAMMAR_RULE_NAME
};

static_assert(static_cast<std::size_t>(GrammarRule::param_list) + 1 == GRAMMAR_RULE_COUNT);

}  // namespace

std::string_view rule_name(GrammarRule rule) { return RULE_NAMES[static_cast<std::size_t>(rule)]; }

std::optional<GrammarRule> rule_by_name(std::string_view name) {
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) {
    if (RULE_NAMES[i] == name) return static_cast<GrammarRule>(i);
  }
  return std::nullopt;
}

}  // namespace drelm::parse
