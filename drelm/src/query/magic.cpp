// The magic-set rewrite: rules called with bound arguments are specialised per pattern of bound
// and free arguments, fed by demand relations and chains of supplementary relations.
#include <algorithm>
#include <set>

#include "data/errors.hpp"
#include "query/compiler.hpp"

namespace drelm {

namespace {

// This is the highest index, not a count: 65536 rules of one name fit, numbered 0 to 65535.
constexpr std::size_t kMaxIndex = 65535;  // rule and cut indices are 16-bit

ErrorReport too_many_for_rewrite(std::string_view what, const Symbol& name) {
  return make_kind_report(
      {.name = "MagicIndexOverflow",
       .code = "eval::magic_index_overflow",
       .message = "Rule '" + std::string(name.view()) + "' has more than 65536 " +
                  std::string(what) + " for the magic-set rewrite",
       .help = std::string("Split the rule, or set :disable_magic_rewrite true"),
       .debug = debug_tuple("MagicIndexOverflow", {debug_field(std::string(name.view()))})});
}

using Worklist = std::vector<RuleSymbol>;

// Walks the body left to right, tracking which variables are bound so far, and renames each
// positive call to a rewritable rule after its argument pattern. With x bound, r(x, y) gets the
// pattern [true, false]; y is bound from then on, so a later s(y) gets [true]. The order of the
// body therefore decides the patterns. The set is taken by value because it grows here, and the
// patterns found go to the worklist for the caller to expand.
NormalRule adorn_rule(const NormalRule& rule, SymbolSet bound, const std::set<Symbol>& rewritable,
                      Worklist& worklist) {
  NormalRule out{rule.head, rule.aggregations, {}};
  out.body.reserve(rule.body.size());
  for (const BodyAtom& atom : rule.body) {
    BodyAtom copy = atom;
    if (auto* r = std::get_if<RuleAtom>(&copy.node)) {
      if (!r->negated && rewritable.contains(r->name.name)) {
        r->name.kind = RuleSymbol::Kind::Magic;
        r->name.adornment.clear();
        for (const Symbol& x : r->args) {
          r->name.adornment.push_back(bound.contains(x));
          // An atom's arguments are distinct variables, so adding one here cannot mark a later
          // argument of the same atom as bound.
          bound.insert(x);
        }
        worklist.push_back(r->name);
      }
    } else if (auto* rel = std::get_if<RelationAtom>(&copy.node)) {
      // A negated atom only filters rows, so its variables gain no value from it.
      if (!rel->negated) bound.insert(rel->args.begin(), rel->args.end());
    } else if (auto* u = std::get_if<UnifyAtom>(&copy.node)) {
      bound.insert(u->binding);
    } else if (auto* s = std::get_if<SearchAtom>(&copy.node)) {
      for (Symbol& v : s->spec.outputs()) bound.insert(std::move(v));
    }
    out.body.push_back(std::move(copy));
  }
  return out;
}

// Creates the rule list on first use, since several rules and call sites may add to one key.
std::vector<NormalRule>& rules_at(AdornedStratum& out, const RuleSymbol& key) {
  auto it = out.find(key);
  if (it == out.end()) it = out.emplace(key, NormalRuleSet{std::vector<NormalRule>{}}).first;
  return std::get<0>(it->second.node);
}

NormalRule created_rule(std::vector<Symbol> head, BodyAtom body) {
  std::vector<std::optional<HeadAggregation>> aggr(head.size());
  return NormalRule{std::move(head), std::move(aggr), {std::move(body)}};
}

BodyAtom apply_atom(RuleSymbol name, std::vector<Symbol> args, SourceSpan span) {
  return BodyAtom{RuleAtom{std::move(name), std::move(args), span, false}};
}

bool any_bound(const Adornment& a) { return std::ranges::find(a, true) != a.end(); }

// Splits each rule of one adorned entry before its calls with bound arguments. Take p(x, z) :=
// q(x, y), p(y, z) with pattern [true, false] and q stored. Cut 0 becomes sup0(x) := input(x). At
// the inner call, sup1(x, y) := sup0(x), q(x, y) takes over the body so far, and input(y) :=
// sup1(x, y) passes on the demand. What remains is p(x, z) := sup1(x, y), p(y, z).
void rewrite_entry(const RuleSymbol& key, const std::vector<NormalRule>& rules,
                   AdornedStratum& out) {
  const Symbol& n = key.name;
  const Adornment& a = key.adornment;
  SourceSpan span = n.span();
  if (rules.size() > kMaxIndex + 1) throw too_many_for_rewrite("normal rules", n);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const NormalRule& rule = rules[r];
    auto sup = [&](std::size_t c) {
      // The index is narrowed to 16 bits below; a larger one would wrap and merge two different
      // cuts under one name.
      if (c > kMaxIndex) throw too_many_for_rewrite("cuts in one rule", n);
      return RuleSymbol{RuleSymbol::Kind::Supplementary, n, a, static_cast<std::uint16_t>(r),
                        static_cast<std::uint16_t>(c)};
    };
    SymbolSet prefix;
    std::vector<BodyAtom> body;
    std::size_t cut = 0;
    // Without a bound argument there is no demand to read, so the body starts empty and the first
    // cut takes index 0.
    if (any_bound(a)) {
      std::vector<Symbol> h;
      for (std::size_t i = 0; i < std::min(a.size(), rule.head.size()); ++i)
        if (a[i]) h.push_back(rule.head[i]);
      RuleSymbol s0 = sup(0);
      rules_at(out, s0).push_back(created_rule(
          h, apply_atom(RuleSymbol{RuleSymbol::Kind::Input, n, a, 0, 0}, h, span)));
      prefix.insert(h.begin(), h.end());
      body.push_back(apply_atom(s0, h, span));
      cut = 1;
    }
    for (const BodyAtom& atom : rule.body) {
      if (const auto* app = std::get_if<RuleAtom>(&atom.node)) {
        if (!app->negated && app->name.kind == RuleSymbol::Kind::Magic &&
            any_bound(app->name.adornment)) {
          RuleSymbol s = sup(cut++);
          // Built once and used both as the head of the supplementary rule and as the arguments of
          // its application, so the columns of the two line up. It carries all variables bound so
          // far, needed later or not.
          std::vector<Symbol> p(prefix.begin(), prefix.end());
          rules_at(out, s).push_back(NormalRule{
              p, std::vector<std::optional<HeadAggregation>>(p.size()), std::move(body)});
          body = {apply_atom(s, p, span)};
          std::vector<Symbol> bound_args;
          for (std::size_t i = 0; i < app->args.size(); ++i)
            if (i < app->name.adornment.size() && app->name.adornment[i])
              bound_args.push_back(app->args[i]);
          // Call sites with the same name and pattern share this one demand relation. It must be
          // the symbol that cut 0 of the called entry reads, hence the fixed zero indices.
          RuleSymbol input{RuleSymbol::Kind::Input, app->name.name, app->name.adornment, 0, 0};
          rules_at(out, input).push_back(created_rule(std::move(bound_args), apply_atom(s, p, span)));
          prefix.insert(app->args.begin(), app->args.end());
          body.push_back(atom);
          continue;
        }
        if (!app->negated) prefix.insert(app->args.begin(), app->args.end());
      } else if (const auto* rel = std::get_if<RelationAtom>(&atom.node)) {
        if (!rel->negated) prefix.insert(rel->args.begin(), rel->args.end());
      } else if (const auto* u = std::get_if<UnifyAtom>(&atom.node)) {
        prefix.insert(u->binding);
      } else if (const auto* s = std::get_if<SearchAtom>(&atom.node)) {
        for (Symbol& v : s->spec.outputs()) prefix.insert(std::move(v));
      }
      body.push_back(atom);
    }
    rules_at(out, key).push_back(NormalRule{rule.head, rule.aggregations, std::move(body)});
  }
}

// Rule inputs name the rule's results; stored inputs are looked up and checked as a rule body
// checks its stored relations.
std::vector<FixedInput> convert_fixed_inputs(const std::vector<FixedRuleArg>& args, CatalogView& tx) {
  std::vector<FixedInput> out;
  // Runs on across all arguments of the application, so generated names do not repeat between its
  // inputs.
  std::uint32_t fresh = 0;
  for (const FixedRuleArg& arg : args) {
    if (const auto* r = std::get_if<FixedRuleArg::Rule>(&arg.node)) {
      out.push_back(FixedInput{FixedInput::Rule{RuleSymbol::plain(r->name), r->bindings, r->span}});
      continue;
    }
    auto stored = [&](const Symbol& name, std::optional<ValidityTs> valid_at, SourceSpan span) {
      RelationHandle h = tx.get_relation(name.view());
      h.ensure_access(AccessOp::ReadRows);
      if (valid_at) check_time_travel(h, span);
      return h;
    };
    if (const auto* s = std::get_if<FixedRuleArg::Stored>(&arg.node)) {
      RelationHandle h = stored(s->name, s->valid_at, s->span);
      out.push_back(FixedInput{FixedInput::Stored{std::move(h), s->bindings, s->valid_at, s->span}});
      continue;
    }
    const auto& ns = std::get<FixedRuleArg::NamedStored>(arg.node);
    RelationHandle h = stored(ns.name, ns.valid_at, ns.span);
    std::set<std::string, std::less<>> columns;
    for (const auto& c : h.metadata.keys) columns.insert(c.name);
    for (const auto& c : h.metadata.non_keys) columns.insert(c.name);
    for (const auto& [field, _] : ns.bindings)
      if (!columns.contains(field)) throw report_named_field_not_found(h.name, field, ns.span);
    std::vector<Symbol> bindings;
    // Turns bindings by column name into one binding per column, keys first and then non-keys.
    // With key a, non-keys b and c, and only b bound to x, the result is ~1, x, ~2.
    auto add = [&](const ColumnDef& c) {
      auto it = ns.bindings.find(c.name);
      bindings.push_back(it != ns.bindings.end() ? it->second
                                                 : Symbol(ShortStr("~" + std::to_string(++fresh)), ns.span));
    };
    for (const auto& c : h.metadata.keys) add(c);
    for (const auto& c : h.metadata.non_keys) add(c);
    out.push_back(
        FixedInput{FixedInput::Stored{std::move(h), std::move(bindings), ns.valid_at, ns.span}});
  }
  return out;
}

}  // namespace

// Handles each stratum in two passes: adorn the rules reachable from the exempt ones, then split
// the adorned rules into demand and supplementary rules. Readers come before the strata they read,
// so exempt can gather names on the way down. An exempt rule keeps its plain name and is computed
// in full.
AdornedProgram magic_rewrite_program(StratifiedProgram prog, CatalogView& tx) {
  std::set<Symbol> exempt{Symbol("?")};
  AdornedProgram result;
  for (auto& stratum : prog.strata) {
    for (const auto& [name, set] : stratum) {
      if (prog.disable_magic_rewrite) {
        exempt.insert(name);
      } else if (!set.is_fixed()) {
        // One aggregated head position in one rule exempts the whole name, as its rules are
        // rewritten together or not at all.
        for (const NormalRule& r : std::get<0>(set.node))
          if (std::ranges::any_of(r.aggregations, [](const auto& x) { return x.has_value(); }))
            exempt.insert(name);
      }
    }
    // Names that must stay plain in later strata: those called from here but defined elsewhere,
    // and those fed to a fixed rule, whose inputs are converted to plain symbols. They join exempt
    // only after this stratum is done.
    std::set<Symbol> outside;
    for (const auto& [name, set] : stratum) {
      if (set.is_fixed()) {
        for (const FixedRuleArg& arg : std::get<1>(set.node).app.rule_args)
          if (const auto* r = std::get_if<FixedRuleArg::Rule>(&arg.node)) outside.insert(r->name);
        continue;
      }
      for (const NormalRule& r : std::get<0>(set.node))
        for (const BodyAtom& atom : r.body)
          if (const auto* app = std::get_if<RuleAtom>(&atom.node))
            if (!stratum.contains(app->name.name)) outside.insert(app->name.name);
    }
    std::set<Symbol> rewritable;
    for (const auto& [name, _] : stratum)
      if (!exempt.contains(name)) rewritable.insert(name);

    AdornedStratum table;
    Worklist worklist;
    for (auto& [name, set] : stratum) {
      // Rewritable rules get no plain entry; they enter the table through the worklist, once per
      // pattern in which they are called.
      if (rewritable.contains(name)) continue;
      if (auto* fixed = std::get_if<FixedGroup>(&set.node)) {
        fixed->inputs = convert_fixed_inputs(fixed->app.rule_args, tx);
        table.emplace(RuleSymbol::plain(name), NormalRuleSet{std::move(*fixed)});
        continue;
      }
      std::vector<NormalRule> adorned;
      for (const NormalRule& r : std::get<0>(set.node))
        adorned.push_back(adorn_rule(r, {}, rewritable, worklist));
      table.emplace(RuleSymbol::plain(name), NormalRuleSet{std::move(adorned)});
    }
    while (!worklist.empty()) {
      RuleSymbol sym = std::move(worklist.back());
      worklist.pop_back();
      // The same call may be queued many times, and a recursive rule queues itself; skipping known
      // symbols is what ends the loop.
      if (table.contains(sym)) continue;
      // Read by reference and not moved, because another pattern of the same name may need these
      // rules again.
      const auto& rules = std::get<0>(stratum.at(sym.name).node);
      std::vector<NormalRule> adorned;
      for (const NormalRule& r : rules) {
        SymbolSet bound;
        for (std::size_t i = 0; i < std::min(r.head.size(), sym.adornment.size()); ++i)
          if (sym.adornment[i]) bound.insert(r.head[i]);
        adorned.push_back(adorn_rule(r, std::move(bound), rewritable, worklist));
      }
      table.emplace(std::move(sym), NormalRuleSet{std::move(adorned)});
    }

    AdornedStratum out;
    // Splitting waits until the table is complete, and writes to a separate map because one entry
    // also adds rules under the keys of others.
    for (auto& [key, set] : table) {
      if (set.is_fixed()) {
        out.emplace(key, std::move(set));
        continue;
      }
      rewrite_entry(key, std::get<0>(set.node), out);
    }
    result.push_back(std::move(out));
    exempt.insert(outside.begin(), outside.end());
  }
  return result;
}

}  // namespace drelm
