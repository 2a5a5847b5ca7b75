// The syntax tree of query scripts: programs, rules, atoms, heads, fixed-rule applications and
// output options, as the query parser builds them and the query compiler reads them.
//
// Contract:
// - Everything here owns what it holds: names are copied out of the script with their spans;
//   nothing refers back into the script text or its parse tree. Only the options map and the
//   implementation of a fixed-rule application are shared (reference-counted).
// - Maps keyed by names (rules, named arguments, search bindings and parameters, options) are
//   ordered by the bytes of the name alone; spans never take part.
// - A program is built once by the parser and only read afterwards, so it may be shared between
//   threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "data/relation.hpp"
#include "drelm/value.hpp"
#include "expr/aggr.hpp"
#include "expr/expr.hpp"
#include "syntax/fixed_rule.hpp"

namespace drelm {

// A script's parameters by name, without the "$".
using ParamMap = std::map<std::string, DataValue, std::less<>>;

struct ParsedAtom;

// Moves and copies its one atom as a value; never empty once built.
class AtomBox {
 public:
  explicit AtomBox(ParsedAtom atom);
  AtomBox(const AtomBox& other);
  AtomBox(AtomBox&&) noexcept = default;
  AtomBox& operator=(const AtomBox& other);
  AtomBox& operator=(AtomBox&&) noexcept = default;
  ~AtomBox();
  const ParsedAtom& get() const { return *atom_; }
  ParsedAtom& get() { return *atom_; }

 private:
  std::unique_ptr<ParsedAtom> atom_;
};

// One atom of a rule body, kept as written (no normal form, no name resolution).
struct ParsedAtom {
  struct RuleApply {
    Symbol name;
    std::vector<Expr> args;
    SourceSpan span;
  };
  struct NamedRelationApply {
    Symbol name;  // without the "*"; span of the identifier with its "*"
    std::map<std::string, Expr, std::less<>> args;
    std::optional<ValidityTs> valid_at;
    SourceSpan span;
  };
  struct RelationApply {
    Symbol name;
    std::vector<Expr> args;
    std::optional<ValidityTs> valid_at;
    SourceSpan span;
  };
  struct Predicate {
    Expr expr;
  };
  struct Negation {
    AtomBox inner;
    SourceSpan span;
  };
  struct Conjunction {
    std::vector<ParsedAtom> inner;
    SourceSpan span;
  };
  struct Disjunction {
    std::vector<ParsedAtom> inner;  // two or more
    SourceSpan span;
  };
  struct Unification {
    Symbol binding;
    Expr expr;
    bool is_multi = false;
    SourceSpan span;
  };
  struct SearchApply {
    Symbol relation;
    Symbol index;
    std::map<std::string, Expr, std::less<>> bindings;
    std::map<std::string, Expr, std::less<>> parameters;  // unevaluated
    SourceSpan span;
  };
  using Node = std::variant<RuleApply, NamedRelationApply, RelationApply, Predicate, Negation,
                            Conjunction, Disjunction, Unification, SearchApply>;
  Node node;
};

// One Horn-clause definition (":=").
struct InlineRule {
  std::vector<Symbol> head;                                  // never empty
  std::vector<std::optional<HeadAggregation>> aggregations;  // one per head position
  std::vector<ParsedAtom> body;                              // the top-level conjuncts
  SourceSpan span;
};

// An input relation of a fixed-rule application.
struct FixedRuleArg {
  struct Rule {
    Symbol name;
    std::vector<Symbol> bindings;
    SourceSpan span;
  };
  struct Stored {
    Symbol name;  // without the "*"
    std::vector<Symbol> bindings;
    std::optional<ValidityTs> valid_at;
    SourceSpan span;
  };
  struct NamedStored {
    Symbol name;
    std::map<std::string, Symbol, std::less<>> bindings;
    std::optional<ValidityTs> valid_at;
    SourceSpan span;
  };
  std::variant<Rule, Stored, NamedStored> node;
};

// A fixed-rule application ("<~"), also the stored form of a constant rule ("<-").
struct FixedRuleApplication {
  Symbol fixed_name;
  std::vector<FixedRuleArg> rule_args;
  std::shared_ptr<FixedRuleOptions> options;
  std::vector<Symbol> head;
  std::size_t arity = 0;
  SourceSpan span;
  std::shared_ptr<const FixedRule> implementation;
};

// The definitions under one rule name: Horn clauses (at least one) or one fixed-rule application.
struct RuleSet {
  std::variant<std::vector<InlineRule>, FixedRuleApplication> node;
  bool is_fixed() const { return node.index() == 1; }
  const std::vector<InlineRule>& rules() const { return std::get<0>(node); }
  const FixedRuleApplication& fixed() const { return std::get<1>(node); }
};

enum class SortDirection : std::uint8_t { Asc, Desc };

struct SortKey {
  Symbol key;
  SortDirection direction = SortDirection::Asc;
};

enum class RelationOp : std::uint8_t {
  Create,
  Replace,
  Put,
  Insert,
  Update,
  Rm,
  Delete,
  Ensure,
  EnsureNot,
};

// The stored relation a query writes into.
struct OutputRelationSpec {
  Symbol name;
  StoredRelationMetadata metadata;
  std::vector<Symbol> key_bindings;
  std::vector<Symbol> value_bindings;
  SourceSpan span;
};

// A query's stored-relation output option.
struct RelationSpec {
  OutputRelationSpec spec;
  RelationOp op = RelationOp::Put;
  bool returning = false;
};

struct QueryAssertion {
  enum class Kind : std::uint8_t { AssertNone, AssertSome } kind = Kind::AssertNone;
  SourceSpan span;
};

struct QueryOutputOptions {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  // The marks (expr/param_trace.hpp) of a limit, offset or time-out written as a bare
  // parameter, 0 for another: a kept plan sets it again from each run's value.
  std::uint32_t limit_mark = 0, offset_mark = 0, timeout_mark = 0;
  std::optional<double> timeout;  // seconds, > 0
  std::optional<double> sleep;    // seconds, > 0
  std::vector<SortKey> sort_keys;
  std::optional<RelationSpec> store;
  std::optional<QueryAssertion> assertion;
};

// A `:limit` or `:offset` value: a non-negative integer, an integral float counting as one;
// nothing for another value. The one check of these values, for a fresh plan and a kept one.
std::optional<std::uint64_t> output_count_option(const DataValue& v);
// Sets the time-out of `options` from a `:timeout` value: a number, none unless above 0; false
// (nothing set) for another value.
bool set_timeout_option(QueryOutputOptions& options, const DataValue& v);

// The syntax tree of one query script. The entry rule is the rule named "?".
struct RuleProgram {
  std::map<Symbol, RuleSet> rules;
  QueryOutputOptions options;
  bool disable_magic_rewrite = false;
};

// The output columns of the entry rule "?": for Horn clauses the head of the last definition,
// an aggregated position written "name(var)"; for a fixed-rule application its head. Throws
// parser::no_entry without "?" and parser::no_entry_head for a fixed entry with an empty head.
std::vector<Symbol> entry_output_head(const std::map<Symbol, RuleSet>& rules);

}  // namespace drelm
