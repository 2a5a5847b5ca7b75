// The compiler's passes on small programs: normal forms, strata, the magic-set rewrite, plans
// and the error kinds.
#include <gtest/gtest.h>

#include "parse/parse_test_print.hpp"
#include "query/compiler.hpp"
#include "query/ra_iter.hpp"
#include "query/test_catalog.hpp"

namespace drelm::testing {
namespace {

// One catalogue, built on first use and shared by the tests below, so a test that changed it would
// affect the others. Relations are given as key columns, then the rest.
TestCatalog& catalog() {
  static TestCatalog c = [] {
    TestCatalog t;
    t.add(test_relation("edge", {"a"}, {"b"}));
    t.add(test_relation("rel", {"a"}, {"b", "c"}));
    RelationHandle hidden = test_relation("secret", {"a"}, {});
    // Lets the plan tests check that reading a hidden relation is refused.
    hidden.access_level = AccessLevel::Hidden;
    t.add(hidden);
    // The index holds b, then a; {1, 0} gives the positions of those columns in ix. Column c is
    // not in it, so a query that wants c needs the base row as well, while one on a and b does
    // not.
    RelationHandle indexed = test_relation("ix", {"a"}, {"b", "c"}, 7);
    indexed.indices.emplace("by_b", PlainIndexEntry{test_relation("ix:by_b", {"b", "a"}, {}, 8),
                                                    {1, 0}});
    t.add(indexed);
    return t;
  }();
  return c;
}

RuleProgram program(std::string_view text) {
  return require_single_program(script(text));
}

// Prints the normalised rules in the order of their names, so "?" comes first and p after a and b,
// whatever the script's order. An error becomes text too, which lets refusals stand in the same
// table as results.
std::string normal_text(std::string_view text) {
  try {
    NormalRuleProgram p = normalize_program(program(text), catalog());
    std::string out;
    for (const auto& [name, set] : p.rules) {
      if (set.is_fixed()) continue;
      for (const NormalRule& r : std::get<0>(set.node)) {
        if (!out.empty()) out += "; ";
        out += std::string(name.view()) + normal_rule_text(r);
      }
    }
    return out;
  } catch (const ErrorReport& e) {
    return "error " + e.code().value_or("") + ": " + e.message();
  }
}

// The expected text fixes both the rewriting and the numbering of fresh names. Negation moves
// inward: "not (a[x] or b[x])" stays one body with two negated atoms, while "not (a[x], b[x])"
// splits into two rules. Disjunctions multiply out, so two of them with two arms each give 2 * 2 =
// 4 rules.
TEST(Normalize, NormalForms) {
  struct Case {
    const char* script;
    const char* normal;
  };
  const Case cases[] = {
      {"?[x] := r[x], not (x > 1); r[x] := x = 1", "?[x] := r[x], negate(gt(x, 1)); r[x] := x = 1"},
      {"?[x] := r[x], not not s[x]; r[x] := x = 1; s[x] := x = 1",
       "?[x] := r[x], s[x]; r[x] := x = 1; s[x] := x = 1"},
      {"?[x] := p[x], not (a[x] or b[x]); p[x] := x = 1; a[x] := x = 1; b[x] := x = 1",
       "?[x] := p[x], not a[x], not b[x]; a[x] := x = 1; b[x] := x = 1; p[x] := x = 1"},
      {"?[x] := p[x], not (a[x], b[x]); p[x] := x = 1; a[x] := x = 1; b[x] := x = 1",
       "?[x] := p[x], not a[x]; ?[x] := p[x], not b[x]; a[x] := x = 1; b[x] := x = 1; p[x] := "
       "x = 1"},
      {"?[x, y] := (a[x] or b[x]), (c[y] or d[y]); a[x] := x = 1; b[x] := x = 1; c[x] := x = 1; "
       "d[x] := x = 1",
       "?[x, y] := a[x], c[y]; ?[x, y] := a[x], d[y]; ?[x, y] := b[x], c[y]; ?[x, y] := b[x], "
       "d[y]; a[x] := x = 1; b[x] := x = 1; c[x] := x = 1; d[x] := x = 1"},
      // Repeated head variables become aliases, unified in name order.
      {"?[a, a, a] := r[a]; r[a] := a = 1", "?[a, ***0, ***1] := r[a], ***0 = a, ***1 = a; r[a] := a = 1"},
      {"?[b, a, b, a] := r[a, b]; r[a, b] := a = 1, b = 2",
       "?[b, a, ***0, ***1] := r[a, b], ***1 = a, ***0 = b; r[a, b] := a = 1, b = 2"},
      // Fresh variables: wildcards "~", unification variables "*", numbered per rule from 1.
      {"?[x] := r[x, x, 1, _]; r[a, b, c, d] := a = 1, b = 1, c = 1, d = 1",
       "?[x] := *2 = 1, r[x, *1, *2, ~3], *1 = x; r[a, b, c, d] := a = 1, b = 1, c = 1, d = 1"},
      {"?[x] := r[_, _], x = 1; r[a, b] := a = 1, b = 1",
       "?[x] := r[~1, ~2], x = 1; r[a, b] := a = 1, b = 1"},
      // Named fields: left-out columns are wildcards numbered before the unifications.
      {"?[x] := *rel{c: x, a: 1}", "?[x] := *2 = 1, *rel[*2, ~1, x]"},
      {"?[x] := *rel{d: x}",
       "error eval::named_field_not_found: stored relation 'rel' does not have field 'd'"},
      // Reordering puts atoms after those binding their inputs.
      {"?[x, y, z] := y > 3, y = x + 1, not b[y], a[x], c[x, z]; a[x] := x = 1; b[x] := x = 1; "
       "c[x, z] := x = 1, z = 1",
       "?[x, y, z] := a[x], y = add(x, 1), not b[y], c[x, z], gt(y, 3); a[x] := x = 1; b[x] := x "
       "= 1; c[x, z] := x = 1, z = 1"},
      {"?[x] := not b[x], a[x]; a[x] := x = 1; b[x] := x = 1",
       "?[x] := a[x], not b[x]; a[x] := x = 1; b[x] := x = 1"},
      {"?[x] := a[x], not b[x, y]; a[x] := x = 1; b[x, y] := x = 1, y = 1",
       "?[x] := a[x], not b[x, y]; a[x] := x = 1; b[x, y] := x = 1, y = 1"},
      {"?[x] := x = 1", "?[x] := x = 1"},
      // Refusals.
      {"?[x] := a[x], not (x = 1); a[x] := x = 1",
       "error eval::unsafe_negation: Encountered unsafe negation, or empty rule definition"},
      {"?[x] := not b[y], a[x]; a[x] := x = 1; b[x] := x = 1",
       "error eval::unsafe_negation: Encountered unsafe negation, or empty rule definition"},
      {"?[x] := 1 < 2",
       "error eval::unbound_variable: Atom contains unbound variable, or rule contains no "
       "variable at all"},
      {"?[z] := z = y + 1, y = x + 1, a[x]; a[x] := x = 1",
       "error eval::unbound_variable: Atom contains unbound variable, or rule contains no "
       "variable at all"},
  };
  // The script is printed on failure because the cases share this line.
  for (const Case& c : cases) EXPECT_EQ(normal_text(c.script), c.normal) << c.script;
}

TEST(Normalize, DisjunctiveExpansionIsCapped) {
  // 13 two-way disjunctions would make 8192 conjunctions.
  std::string text = "a[x] := x = 1; b[x] := x = 1; ?[x] := x = 1";
  for (int i = 0; i < 13; ++i) text += ", (a[x] or b[x])";
  EXPECT_EQ(normal_text(text),
            "error eval::too_many_conjunctions: Rule body expands into more than 4096 conjunctions");
  std::string fine = "a[x] := x = 1; b[x] := x = 1; ?[x] := x = 1";
  // Twelve disjunctions make 2^12 = 4096 bodies, exactly the limit, and must still be accepted.
  for (int i = 0; i < 12; ++i) fine += ", (a[x] or b[x])";
  // Index 0 is the list of normal rules; an expansion over the limit would have thrown before this
  // comparison.
  EXPECT_EQ(normalize_program(program(fine), catalog()).rules.at(Symbol("?")).node.index(), 0u);
}

// Prints the strata as stratify_rules returns them, entry first, then the lifetimes. Errors are
// shown by their help text instead of their message, since the help names the rule and its
// component.
std::string strata_text(std::string_view text) {
  try {
    auto [strata, lifetimes] = stratify_rules(normalize_program(program(text), catalog()));
    std::string out;
    for (const auto& s : strata.strata) {
      out += "{";
      bool first = true;
      for (const auto& [name, _] : s) {
        out += (first ? "" : ",") + std::string(name.view());
        first = false;
      }
      out += "}";
    }
    out += " ";
    // A lifetime counts strata in evaluation order, the reverse of the printed one, and gives the
    // last stratum that uses the rule. In "{?}{a,c}{b}" b runs as 0, a and c as 1, ? as 2; c is
    // used by a and by ?, so it gets 2, while b, used by a, gets 1.
    for (const auto& [sym, idx] : lifetimes)
      out += rule_symbol_text(sym) + ":" + std::to_string(idx) + " ";
    return out;
  } catch (const ErrorReport& e) {
    return "error " + e.code().value_or("") + ": " + e.help().value_or("");
  }
}

// A rule that is negated or that aggregates has to be complete before others use it, so it lands
// in a separate stratum; other applications may share one, even in a cycle. A negation inside a
// cycle cannot be split that way and is refused.
TEST(Stratify, StrataAndLifetimes) {
  struct Case {
    const char* script;
    const char* strata;
  };
  const Case cases[] = {
      {"?[x] := *edge[x, _]", "{?} "},
      {"?[x] := r[x]; r[x] := s[x]; s[x] := x = 1", "{?,r,s} r:0 s:0 "},
      {"?[x] := a[x], not r[x]; a[x] := x = 1; r[x] := x = 2", "{?,a}{r} a:1 r:1 "},
      {"?[x] := c[x], not a[x]; a[x] := c[x], not b[x]; b[x] := x = 1; c[x] := x = 1",
       "{?}{a,c}{b} a:2 b:1 c:2 "},
      {"?[x] := a[x]; a[x] := b[x]; b[x] := a[x]; b[x] := x = 1", "{?,a,b} a:0 b:0 "},
      // Unreachable rules are dropped even when they could not be stratified.
      {"?[x] := x = 1; u[x] := x = 1, not u[x]", "{?} "},
      // A meet aggregation may apply itself.
      {"?[x, y] := m[x, y]; m[x, min(y)] := *edge[x, y]; m[x, min(y)] := m[x, z], y = z + 1",
       "{?}{m} m:1 "},
      // A dependency on an undefined rule still gets a lifetime.
      {"?[x] := x = 1, not nope[x]", "{?} nope:0 "},
      // Refusals name the dependency and the component.
      {"?[x] := a[x]; a[x] := x = 1, not a[x]",
       "error eval::unstratifiable: The rule 'a' is in the strongly connected component "
       "[\"a\"],\nand is involved in at least one forbidden dependency \n(negation, non-meet "
       "aggregation, or algorithm-application)."},
      {"?[x] := a[x]; a[x] := x = 1, not b[x]; b[x] := a[x]",
       "error eval::unstratifiable: The rule 'b' is in the strongly connected component "
       "[\"a\", \"b\"],\nand is involved in at least one forbidden dependency \n(negation, "
       "non-meet aggregation, or algorithm-application)."},
      {"?[x, c] := n[x, c]; n[x, count(y)] := *edge[x, y]; n[x, count(y)] := n[x, y]",
       "error eval::unstratifiable: The rule 'n' is in the strongly connected component "
       "[\"n\"],\nand is involved in at least one forbidden dependency \n(negation, non-meet "
       "aggregation, or algorithm-application)."},
  };
  for (const Case& c : cases) EXPECT_EQ(strata_text(c.script), c.strata) << c.script;
}

// A search that recursed once per rule would go 50000 calls deep here.
TEST(Stratify, LongChainsDoNotExhaustTheStack) {
  // ? -> r0 -> r1 -> ... -> r50000, every rule one application of the next.
  constexpr int kLength = 50000;
  // The program is built by hand in normal form, so only stratify_rules has to cope with the
  // chain.
  NormalRuleProgram prog;
  // Index -1 stands for the entry, so the loop can link rule i to rule i + 1 from the start.
  auto name = [](int i) { return i < 0 ? Symbol("?") : Symbol(ShortStr("r" + std::to_string(i))); };
  for (int i = -1; i < kLength; ++i) {
    NormalRule rule{{Symbol("x")}, {std::nullopt}, {}};
    rule.body.push_back(BodyAtom{RuleAtom{RuleSymbol::plain(name(i + 1)), {Symbol("x")}, {}, false}});
    prog.rules.emplace(name(i), NormalRuleSet{std::vector<NormalRule>{std::move(rule)}});
  }
  auto [strata, lifetimes] = stratify_rules(std::move(prog));
  ASSERT_EQ(strata.strata.size(), 1u);
  // The entry and r0 to r49999 make 50001 rules.
  EXPECT_EQ(strata.strata[0].size(), static_cast<std::size_t>(kLength + 1));
  // Also 50001, but counted differently: the entry is applied by no rule, while r50000 is applied
  // without being defined and still gets a lifetime.
  EXPECT_EQ(lifetimes.size(), static_cast<std::size_t>(kLength + 1));
}

// Gives one line per rule: strata with the entry's first, and within a stratum the order of the
// rule symbols.
std::string adorned_text(std::string_view text) {
  auto [strata, _] = stratify_rules(normalize_program(program(text), catalog()));
  AdornedProgram adorned = magic_rewrite_program(std::move(strata), catalog());
  std::string out;
  for (const auto& stratum : adorned) {
    for (const auto& [sym, set] : stratum) {
      if (set.is_fixed()) continue;
      for (const NormalRule& r : std::get<0>(set.node))
        out += rule_symbol_text(sym) + normal_rule_text(r) + "\n";
    }
  }
  return out;
}

// The constant becomes "*1 = 1", so path is called with its first argument bound and its second
// free, hence "bf". Supplementary relations hold the bindings reached before a call, path|Ibf
// collects the demanded values, and the path|Mbf rules start from those bindings, so they compute
// only what is demanded. The recursive call has x bound again and feeds the same path|Ibf.
TEST(Magic, TransitiveClosureRewrite) {
  EXPECT_EQ(adorned_text("?[y] := path[1, y]; path[x, y] := *edge[x, y]; "
                         "path[x, y] := path[x, z], *edge[z, y]"),
            "?[y] := ?|S.0.0[*1], path|Mbf[*1, y]\n"
            "path|Mbf[x, y] := path|S.0.0bf[x], *edge[x, y]\n"
            "path|Mbf[x, y] := path|S.1.1bf[x], path|Mbf[x, z], *edge[z, y]\n"
            "path|Ibf[*1] := ?|S.0.0[*1]\n"
            "path|Ibf[x] := path|S.1.1bf[x]\n"
            "?|S.0.0[*1] := *1 = 1\n"
            "path|S.0.0bf[x] := path|Ibf[x]\n"
            "path|S.1.0bf[x] := path|Ibf[x]\n"
            "path|S.1.1bf[x] := path|S.1.0bf[x]\n");
}

// In the last case cnt stays plain and x, though cnt supplies it, counts as free for r, so r
// becomes r|Mff and not r|Mbf.
TEST(Magic, PatternsAndExemptions) {
  struct Case {
    const char* script;
    const char* rewritten;
  };
  const Case cases[] = {
      // No bound argument: a specialised copy without demand or supplementary relations.
      {"?[x, y] := path[x, y]; path[x, y] := *edge[x, y]; path[x, y] := path[x, z], *edge[z, y]",
       "?[x, y] := path|Mff[x, y]\npath|Mff[x, y] := *edge[x, y]\n"
       "path|Mff[x, y] := path|Mff[x, z], *edge[z, y]\n"},
      // With the rewrite disabled every rule keeps its plain name.
      {"?[y] := path[1, y]; path[x, y] := *edge[x, y]; path[x, y] := path[x, z], *edge[z, y]; "
       ":disable_magic_rewrite true",
       "?[y] := *1 = 1, path[*1, y]\npath[x, y] := *edge[x, y]\n"
       "path[x, y] := path[x, z], *edge[z, y]\n"},
      // Aggregating rules stay plain; what they bind counts as free afterwards.
      {"?[x, c] := cnt[x, c], r[x, y]; cnt[x, count(y)] := *edge[x, y]; r[x, y] := *edge[x, y]",
       "?[x, c] := cnt[x, c], r|Mff[x, y]\ncnt[x, count(y)] := *edge[x, y]\n"
       "r|Mff[x, y] := *edge[x, y]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(adorned_text(c.script), c.rewritten) << c.script;
}

// Rule indices start at 0, so 65536 rules end at 65535, the largest 16-bit value; one more would
// need 65536, which wraps to 0.
TEST(Magic, SixteenBitIndicesAreNeverExceeded) {
  // ? calls r with a bound argument; r has one rule more than a 16-bit rule index can number.
  auto build = [](std::size_t rules) {
    StratifiedProgram prog;
    prog.strata.resize(1);
    NormalRule entry{{Symbol("y")}, {std::nullopt}, {}};
    // x has to be bound before r is applied: without a bound argument the rewrite makes no
    // supplementary relations, whose symbols carry the rule index.
    entry.body.push_back(BodyAtom{UnifyAtom{Symbol("x"), Expr::constant(DataValue::from_int(1)), false, {}}});
    entry.body.push_back(
        BodyAtom{RuleAtom{RuleSymbol::plain(Symbol("r")), {Symbol("x"), Symbol("y")}, {}, false}});
    prog.strata[0].emplace(Symbol("?"), NormalRuleSet{std::vector<NormalRule>{entry}});
    std::vector<NormalRule> r;
    for (std::size_t i = 0; i < rules; ++i)
      r.push_back(NormalRule{{Symbol("a"), Symbol("b")}, {std::nullopt, std::nullopt},
                             {BodyAtom{RelationAtom{Symbol("edge"), {Symbol("a"), Symbol("b")}, {}, {}, false}}}});
    prog.strata[0].emplace(Symbol("r"), NormalRuleSet{std::move(r)});
    return prog;
  };
  EXPECT_EQ(magic_rewrite_program(build(65536), catalog()).size(), 1u);
  try {
    magic_rewrite_program(build(65537), catalog());
    // Without this, a rewrite that returned normally would pass the test.
    ADD_FAILURE() << "no error";
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.message(), "Rule 'r' has more than 65536 normal rules for the magic-set rewrite");
  }
}

// Prints the plan of the first rule in the plain group called rule. Specialised copies such as
// path|Mbf are of another kind and do not match, so a rule that exists only in that form gives "no
// rule" unless the script disables the rewrite.
std::string plan_text(std::string_view text, std::string_view rule = "?") {
  try {
    CompiledQuery q = compile_query(program(text), catalog());
    for (const auto& stratum : q.strata)
      for (const auto& [sym, group] : stratum)
        if (sym.name.view() == rule && sym.kind == RuleSymbol::Kind::Plain && !group.is_fixed())
          return plan_debug_text(group.rules().front().relation);
    return "no rule";
  } catch (const ErrorReport& e) {
    return "error " + e.code().value_or("") + ": " + e.message();
  }
}

// The evaluator's store maps rely on one order of rule symbols: kind, then the name's bytes
// (unsigned, so accented, Chinese and emoji names after ASCII ones), then the adornment (free
// before bound, shorter first), then the indices.
TEST(RuleSymbols, OrderByKindNameAdornmentThenIndices) {
  auto sym = [](RuleSymbol::Kind kind, const char* name, Adornment adornment = {},
                std::uint16_t rule = 0, std::uint16_t sup = 0) {
    return RuleSymbol{kind, Symbol(name), std::move(adornment), rule, sup};
  };
  using K = RuleSymbol::Kind;
  // Strictly ascending, so a new sample has to go in at its sorted place. Adornments compare
  // position by position: {true} follows {false, true} although it is shorter, while {false}
  // precedes {false, false}.
  const std::vector<RuleSymbol> ascending = {
      sym(K::Plain, "?"),
      sym(K::Plain, "r"),
      sym(K::Plain, "rr"),
      sym(K::Plain, "z"),
      sym(K::Plain, "é"),
      sym(K::Plain, "中文"),
      sym(K::Plain, "🙂"),
      sym(K::Magic, "a", {false}),
      sym(K::Magic, "a", {false, false}),
      sym(K::Magic, "a", {false, true}),
      sym(K::Magic, "a", {true}),
      sym(K::Input, "a", {true}),
      sym(K::Supplementary, "a", {true}, 0, 2),
      sym(K::Supplementary, "a", {true}, 1, 0),
      sym(K::Supplementary, "a", {true}, 1, 1),
  };
  // Compares all 225 ordered pairs, not just neighbours, so the order is checked in both
  // directions and each symbol against itself.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j)
          << rule_symbol_text(ascending[i]) << " vs " << rule_symbol_text(ascending[j]);
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
    }
  }
}

// A join prints as its kept columns, the key pairs, then the left and right inputs; filters on a
// scan show in its last brackets. In the first case b is scanned as [**0, y] and joined on x =
// **0; with the rewrite left on, a and b would carry adorned names instead.
TEST(Compile, PlansAndErrors) {
  struct Case {
    const char* script;
    const char* plan;
  };
  const Case cases[] = {
      {"?[x, y] := a[x], b[x, y]; a[x] := x = 1; b[x, y] := x = 1, y = 2; "
       ":disable_magic_rewrite true",
       "Join([x, y], [x]<->[**0], TempStore([x], a, []), TempStore([**0, y], b, []))"},
      {"?[y, x] := *edge[x, y]", "Reorder([y, x], Stored([x, y], \"edge\", []))"},
      // A join with the unit on its left prints as its right side.
      {"?[x] := *edge[x, y], y > 2", "Stored([x, y], \"edge\", [gt(y, 2)])"},
      {"?[x] := x in [1, 2]", "Unify([x], Unit, x, list(1, 2))"},
      {"?[x] := *edge[x, y], x = y", "Stored([x, y], \"edge\", [eq(x, y)])"},
      {"?[x] := *edge[x, _], not *edge[_, x]",
       "NegJoin([x], [x]<->[**0], Stored([x, ~1], \"edge\", []), Stored([~2, **0], \"edge\", []))"},
      // Index shapes: a covering index, then one that needs the base row.
      {"?[a] := b = 1, *ix{a, b}",
       "Join([a], [b]<->[**0], Unify([b], Unit, b, 1), Stored([**0, a], \"ix:by_b\", []))"},
      {"?[a, c] := b = 1, *ix{a, b, c}",
       "Join([a, c], [**2]<->[a], Join([**2], [b]<->[**1], Unify([b], Unit, b, 1), "
       "Stored([**1, **2], \"ix:by_b\", [])), Stored([a, **0, c], \"ix\", []))"},
      {"?[x] := *edge[x, y @ 1]",
       "error eval::invalid_time_travel: Invalid time travel on relation edge"},
      {"?[x] := *secret[x]",
       "error tx::insufficient_access_level: Insufficient access level hidden for reading rows "
       "on stored relation 'secret'"},
      {"?[x] := *edge[x]", "error eval::rule_arity_mismatch: Arity mismatch for rule application edge"},
      {"?[x] := *nope[x]",
       "error query::relation_not_found: Cannot find requested stored relation 'nope'"},
      {"?[x] := nope[x]", "error eval::rule_not_found: Requested rule nope not found"},
      {"?[x] := a[x, y]; a[x] := x = 1",
       "error eval::rule_arity_mismatch: Arity mismatch for rule application a"},
      {"?[x, y] := *edge[x, _], not *edge[y, x]",
       "error eval::unbound_symb_in_head: Symbol 'y' in rule head is unbound"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_text(c.script), c.plan) << c.script;
}

// A prefix join needs the bound columns to come first in the right side's column order, and a mat
// join serves the other cases: with x bound, b[x, y] is a prefix join and b[y, x] is not. A scan
// with no bound columns counts as a prefix join as well.
TEST(Compile, JoinStrategies) {
  struct Case {
    const char* script;
    const char* kind;
  };
  const Case cases[] = {
      {"?[x, y] := a[x], b[x, y]; a[x] := x = 1; b[x, y] := x = 1, y = 2", "mem_prefix_join"},
      {"?[x, y] := a[x], b[y, x]; a[x] := x = 1; b[x, y] := x = 1, y = 2", "mem_mat_join"},
      {"?[x, y] := a[x], *edge[x, y]; a[x] := x = 1", "stored_prefix_join"},
      {"?[x, y] := a[y], *edge[x, y]; a[x] := x = 1", "stored_mat_join"},
      {"?[x] := a[x], not b[x]; a[x] := x = 1; b[x] := x = 1", "mem_neg_prefix_join"},
      {"?[x] := a[x], not *edge[_, x]; a[x] := x = 1", "stored_neg_mat_join"},
      {"?[x] := a[x], *edge[x, y], y > 1; a[x] := x = 1", "stored_prefix_join"},
      {"?[x] := *edge[x, y]", "stored_prefix_join"},
  };
  for (const Case& c : cases) {
    CompiledQuery q = compile_query(program(c.script), catalog());
    // The entry is in the last stratum and keeps its plain name. Reorder and filter nodes may sit
    // above the join, so they are peeled off first. plan points into q, which must stay alive
    // until the check is done.
    const RaNode* plan = &q.strata.back().at(RuleSymbol::plain(Symbol("?"))).rules().front().relation;
    while (const auto* r = std::get_if<RaReorder>(&plan->node)) plan = r->child.get();
    while (const auto* f = std::get_if<RaFilter>(&plan->node)) plan = f->child.get();
    EXPECT_EQ(join_kind_name(*plan), c.kind) << c.script;
  }
}

// b has to be finished before a can negate it, and a before ?, so b comes first and the entry
// last: the reverse of the order that stratify_rules returns.
TEST(Compile, StrataInEvaluationOrder) {
  CompiledQuery q = compile_query(
      program("?[x] := c[x], not a[x]; a[x] := c[x], not b[x]; b[x] := x = 1; c[x] := x = 1"),
      catalog());
  // Ends the test on a wrong count, since the next lines index the strata.
  ASSERT_EQ(q.strata.size(), 3u);
  EXPECT_TRUE(q.strata[0].contains(RuleSymbol::plain(Symbol("b"))));
  EXPECT_TRUE(q.strata[2].contains(RuleSymbol::plain(Symbol("?"))));
}

// Column names come from the head where it has them, with an aggregation kept as "count(y)"; a
// head without names gets one numbered name per column of the data.
TEST(Compile, EntryNames) {
  EXPECT_EQ(entry_out_head_or_default(program("?[x, count(y)] := *edge[x, y]"))[1].view(),
            "count(y)");
  auto names = entry_out_head_or_default(program("?[] <- [[1, 2]]"));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].view(), "_0");
}

}  // namespace
}  // namespace drelm::testing
