// The query compiler: normalisation, stratification, the magic-set rewrite and compilation of
// rule bodies into plans, with the entry rule's output names.
//
// Contract:
// - Each stage takes the previous form by value and returns the next or throws the first
//   ErrorReport it meets; nothing of a failed stage survives.
// - Only normalisation, the rewrite (fixed-rule inputs) and compilation read the catalogue, and
//   only through `CatalogView::get_relation`; no stage writes anything.
// - Outside input never drives unbounded work here: a body whose disjunctive normal form has
//   more than `kMaxConjunctions` conjunctions is refused, and the graph walks use explicit
//   stacks.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "query/catalog_view.hpp"
#include "query/forms.hpp"
#include "syntax/program.hpp"

namespace drelm {

inline constexpr std::size_t kMaxConjunctions = 4096;

// The entry's output names, or "_0", "_1", ... when the entry's head cannot name them.
std::vector<Symbol> entry_out_head_or_default(const RuleProgram& prog);

NormalRuleProgram normalize_program(RuleProgram prog, CatalogView& tx);
// Orders a conjunction so that atoms come after the atoms binding their inputs.
NormalRule reorder_rule_body(NormalRule rule);

std::pair<StratifiedProgram, StoreLifetimes> stratify_rules(NormalRuleProgram prog);

AdornedProgram magic_rewrite_program(StratifiedProgram prog, CatalogView& tx);

// The plan of one rule body whose output columns are the head's.
RaNode compile_rule_body(CatalogView& tx, const NormalRule& rule, const RuleSymbol& rule_name,
                         const std::map<RuleSymbol, std::size_t>& arities);
// The strata in evaluation order (the entry's stratum last).
CompiledProgram compile_program(CatalogView& tx, AdornedProgram prog);

std::map<RuleSymbol, ContainedCount> collect_contained_rules(const NormalRule& rule);

// The whole pipeline after the entry names: normalise, stratify, rewrite, compile.
struct CompiledQuery {
  CompiledProgram strata;
  StoreLifetimes lifetimes;
  QueryOutputOptions options;
};
CompiledQuery compile_query(RuleProgram prog, CatalogView& tx);

}  // namespace drelm
