// Relational-algebra plans: the nodes a compiled rule body is made of, the passes that place
// filters, drop unneeded columns and resolve variables to tuple positions, and the debug text.
//
// Contract:
// - A plan is a tree; every child has exactly one owner. Plans are built by the compiler, then
//   `prune_bindings` and `fill_plan_binding_indices` run once, and from then on the plan is only
//   read (iterators built from it refer into it, so it must outlive them).
// - Columns are named by `Symbol` (compared by name only). A node's output bindings are its raw
//   bindings minus its eliminated set; every tuple it yields has one value per output binding.
// - Passes throw ErrorReport: collecting the variables of an expression can fail
//   (eval::no_implementation), resolving positions can fail (eval::bad_binding).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/index_manifest.hpp"
#include "catalog/relation_handle.hpp"
#include "expr/eval.hpp"
#include "syntax/rule_symbol.hpp"

namespace drelm {

using SymbolSet = std::set<Symbol>;

struct CompiledFilter {
  BytecodeList code;
  SourceSpan span;
};

struct RaNode;
// Frees a node and the spine of inputs below it in one loop: a plan nests one level per body
// atom, deeper than freeing it by recursion could go.
struct RaNodeDelete {
  void operator()(RaNode* node) const noexcept;
};
using RaBox = std::unique_ptr<RaNode, RaNodeDelete>;

enum class SearchKind : std::uint8_t { Hnsw, Fts, Lsh };
enum class SearchScoreKind : std::uint8_t { TfIdf, Tf };
// The options of a search that take a value once the plan is made.
enum class SearchOption : std::uint8_t { K, Ef, Radius, ScoreKind };
// An option written as a bare parameter, with the parameter's mark (expr/param_trace.hpp): a
// kept plan sets it again from each run's value.
struct SearchOptionParam {
  SearchOption option;
  std::uint32_t mark;
};

// A validated search of one index of a stored relation, as a search atom names it.
struct SearchSpec {
  SearchKind kind = SearchKind::Hnsw;
  RelationHandle base;
  RelationHandle index;
  RelationHandle inverse;  // MinHash-LSH only
  std::variant<HnswIndexManifest, FtsIndexManifest, MinHashLshIndexManifest> manifest;
  std::vector<Symbol> bindings;  // one per column of the base relation, keys first
  Symbol query;
  std::optional<Expr> filter;
  SourceSpan span;
  std::optional<std::uint64_t> k;  // required for HNSW and full-text searches
  std::uint64_t ef = 0;
  std::optional<double> radius;
  SearchScoreKind score_kind = SearchScoreKind::TfIdf;
  std::optional<Symbol> bind_field, bind_field_idx, bind_distance, bind_vector, bind_score;
  std::vector<SearchOptionParam> option_params;

  // The columns a search adds: the bindings, then the requested extra bindings in order.
  std::vector<Symbol> outputs() const;
  std::string_view node_name() const;  // "HnswSearch", "FtsSearch", "LshSearch"
};

// Sets `option` of `spec` from `v`: k and ef a positive integer (an integral float counts), the
// radius a number above 0, the score kind "tf_idf" or "tf". False, with `spec` unchanged, when
// `v` is no such value. The one check of these values, for a fresh plan and a kept one alike.
bool set_search_option(SearchSpec& spec, SearchOption option, const DataValue& v);

// Constant rows; with no bindings and one empty row it is the unit.
struct RaFixed {
  std::vector<Symbol> bindings;
  std::vector<Tuple> rows;
  SymbolSet eliminated;
  SourceSpan span;
};
// A scan of a rule's results in this evaluation.
struct RaTempStore {
  std::vector<Symbol> bindings;
  RuleSymbol rule;
  std::vector<Expr> filters;
  std::vector<CompiledFilter> compiled_filters;
  SourceSpan span;
};
// A scan of a stored relation, at a validity time when `valid_at` is set.
struct RaStored {
  std::vector<Symbol> bindings;
  RelationHandle relation;
  std::vector<Expr> filters;
  std::vector<CompiledFilter> compiled_filters;
  std::optional<ValidityTs> valid_at;
  SourceSpan span;
};
// Rows of `left` paired with the rows of `right` that agree on the keys; with `negated`, the
// rows of `left` that have no such partner.
struct RaJoin {
  RaBox left;
  RaBox right;
  std::vector<Symbol> left_keys;
  std::vector<Symbol> right_keys;
  SymbolSet eliminated;
  SourceSpan span;
  bool negated = false;
};
struct RaReorder {
  std::vector<Symbol> order;
  RaBox child;
};
struct RaFilter {
  RaBox child;
  std::vector<Expr> filters;
  std::vector<CompiledFilter> compiled_filters;
  SymbolSet eliminated;
  SourceSpan span;
};
// Binds `target` to the value of `expr` (or, spread, to each element of the list it yields).
struct RaUnify {
  RaBox child;
  Symbol target;
  Expr expr;
  BytecodeList compiled_expr;
  SymbolSet eliminated;
  SourceSpan span;
  bool spread = false;
};

// Appends to every row of `child` the rows the index search finds for its query column.
struct RaSearch {
  RaBox child;
  SearchSpec spec;
  std::vector<Symbol> own_bindings;  // spec.outputs(), a bound one renamed to a join key
  std::optional<CompiledFilter> compiled_filter;
};

struct RaNode {
  std::variant<RaFixed, RaTempStore, RaStored, RaJoin, RaReorder, RaFilter, RaUnify, RaSearch> node;
  // The node's plan_bindings, kept by fill_plan_binding_indices once the plan is final, so that
  // running and explaining a plan never walk its inputs again.
  std::optional<std::vector<Symbol>> final_bindings = std::nullopt;

  static RaNode unit(SourceSpan span);
  bool is_unit() const;
  SourceSpan span() const;
};

// Inline: the libraries that hold plans free them without linking the one that builds them.
inline void RaNodeDelete::operator()(RaNode* node) const noexcept {
  while (node != nullptr) {
    RaBox* input = nullptr;
    if (auto* j = std::get_if<RaJoin>(&node->node)) input = &j->left;
    if (auto* r = std::get_if<RaReorder>(&node->node)) input = &r->child;
    if (auto* f = std::get_if<RaFilter>(&node->node)) input = &f->child;
    if (auto* u = std::get_if<RaUnify>(&node->node)) input = &u->child;
    if (auto* s = std::get_if<RaSearch>(&node->node)) input = &s->child;
    RaNode* next = input != nullptr ? input->release() : nullptr;
    delete node;
    node = next;
  }
}

// A box that owns `node`.
inline RaBox ra_box(RaNode node) { return RaBox(new RaNode(std::move(node))); }

// Columns before the node's own eliminated set is removed.
std::vector<Symbol> plan_bindings(const RaNode& node);
// Columns of the tuples the node yields.
std::vector<Symbol> output_bindings(const RaNode& node);

// Refuses a read at a validity time unless the relation's last key column is a non-nullable
// Validity (eval::invalid_time_travel labelled at `span`).
void check_time_travel(const RelationHandle& relation, SourceSpan span);

// A stored scan; with a validity time the relation's last key column must be a non-nullable
// Validity, else eval::invalid_time_travel labelled at `span`.
RaNode stored_relation_node(std::vector<Symbol> bindings, RelationHandle relation, SourceSpan span,
                            std::optional<ValidityTs> valid_at);

// Attaches a predicate as low in the plan as its variables allow.
RaNode add_filter(RaNode node, Expr filter);

// Fills the eliminated sets so that no node outputs a column that nothing above it needs.
void prune_bindings(RaNode& node, const SymbolSet& needed);

// Resolves every variable of the plan's expressions to a tuple position and compiles them.
void fill_plan_binding_indices(RaNode& node);

// The debug form, on one line or (multi_line) one field per line.
std::string plan_debug_text(const RaNode& node, bool multi_line = false);

// Positions of `keys` within `bindings` (a missing key is an internal error).
std::vector<std::size_t> binding_positions_of(const std::vector<Symbol>& bindings,
                                              const std::vector<Symbol>& keys);

}  // namespace drelm
