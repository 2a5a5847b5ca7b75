// The program forms between the parser's syntax tree and the evaluator: normal rules (flat
// conjunctions of atoms over plain variables), strata, rules renamed by the magic-set rewrite,
// and compiled rule groups with their plans.
//
// Contract:
// - Every form owns what it holds; each compiler stage takes the previous form by value.
// - One atom type serves the normal and the rewritten forms: a rule application names a
//   `RuleSymbol`, always `Plain` before the magic-set rewrite.
// - Maps keyed by `Symbol` or `RuleSymbol` order by name bytes (spans never take part).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "catalog/relation_handle.hpp"
#include "query/ra.hpp"
#include "syntax/program.hpp"
#include "syntax/rule_symbol.hpp"

namespace drelm {

// A rule application, positive or negated; arguments are distinct plain variables.
struct RuleAtom {
  RuleSymbol name;
  std::vector<Symbol> args;
  SourceSpan span;
  bool negated = false;
};
// A stored-relation application, positive or negated.
struct RelationAtom {
  Symbol name;
  std::vector<Symbol> args;
  std::optional<ValidityTs> valid_at;
  SourceSpan span;
  bool negated = false;
};
struct PredicateAtom {
  Expr expr;  // constant-folded
};
struct UnifyAtom {
  Symbol binding;
  Expr expr;
  bool one_many = false;  // "in": one row per list element
  SourceSpan span;
};

// A search of an index: binds the spec's outputs once its query variable is bound.
struct SearchAtom {
  SearchSpec spec;
};

struct BodyAtom {
  std::variant<RuleAtom, RelationAtom, PredicateAtom, UnifyAtom, SearchAtom> node;
};

// One conjunction of a rule: the head has no repeated variable.
struct NormalRule {
  std::vector<Symbol> head;
  std::vector<std::optional<HeadAggregation>> aggregations;
  std::vector<BodyAtom> body;
};

// An input relation of a fixed rule once resolved: a rule's results or a stored relation.
struct FixedInput {
  struct Rule {
    RuleSymbol name;
    std::vector<Symbol> bindings;
    SourceSpan span;
  };
  struct Stored {
    RelationHandle relation;
    std::vector<Symbol> bindings;
    std::optional<ValidityTs> valid_at;
    SourceSpan span;
  };
  std::variant<Rule, Stored> node;
};

// A fixed-rule application with its inputs resolved (empty until the magic-set rewrite).
struct FixedGroup {
  FixedRuleApplication app;
  std::vector<FixedInput> inputs;
};

// The rules of one name: normal rules, or one fixed-rule application.
struct NormalRuleSet {
  std::variant<std::vector<NormalRule>, FixedGroup> node;
  bool is_fixed() const { return node.index() == 1; }
};

struct NormalRuleProgram {
  std::map<Symbol, NormalRuleSet> rules;
  QueryOutputOptions options;
  bool disable_magic_rewrite = false;
};

// Strata in stratification order: the entry's stratum first, evaluated last.
struct StratifiedProgram {
  std::vector<std::map<Symbol, NormalRuleSet>> strata;
  bool disable_magic_rewrite = false;
};

// For each rule read by another, the evaluation index of the last stratum that reads it.
using StoreLifetimes = std::map<RuleSymbol, std::size_t>;

// Strata after the magic-set rewrite, in the same order.
using AdornedStratum = std::map<RuleSymbol, NormalRuleSet>;
using AdornedProgram = std::vector<AdornedStratum>;

enum class ContainedCount : std::uint8_t { One, Many };

struct CompiledRule {
  std::vector<std::optional<HeadAggregation>> aggregations;
  RaNode relation;
  std::map<RuleSymbol, ContainedCount> contained_rules;
};

struct CompiledRuleGroup {
  std::variant<std::vector<CompiledRule>, FixedGroup> node;
  bool is_fixed() const { return node.index() == 1; }
  const std::vector<CompiledRule>& rules() const { return std::get<0>(node); }
  const FixedGroup& fixed() const { return std::get<1>(node); }
  std::size_t arity() const;
};

using CompiledStratum = std::map<RuleSymbol, CompiledRuleGroup>;
// In evaluation order: the entry's stratum last.
using CompiledProgram = std::vector<CompiledStratum>;

// How a rule group is evaluated, decided on its first rule's aggregations.
enum class AggrKind : std::uint8_t { None, Normal, Meet };
AggrKind aggr_kind(const std::vector<std::optional<HeadAggregation>>& aggregations);

// Text forms for tests and traces: one rule per line, "head := atom, atom".
std::string normal_rule_text(const NormalRule& rule);
std::string body_atom_text(const BodyAtom& atom);

}  // namespace drelm
