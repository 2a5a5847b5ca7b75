// Parsing scripts of the kinds the knowledge graph sends, and compiling their expressions.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "expr/eval.hpp"
#include "parse/parse_fts.hpp"
#include "parse/parse_script.hpp"

namespace drelm {
namespace {

// Each script is one benchmark case, picked by its index. BM_ParseAndCompile parses it with the
// shared parameters and, if the result is a rule program, walks the rule bodies and gathers the
// bytecode of their expressions in one list; any other result is only parsed. BM_FtsQuery stands
// apart and times the full-text query parser on a fixed string.
const char* const kScripts[] = {
    // A query with rules, a disjunction, a negation and an aggregation.
    R"(related[a, b] := *kg_triple{subject: a, object: b}
       related[a, b] := *kg_triple{subject: b, object: a}
       shared[e, count(c)] := *kg_mention{entity: e, conversation: c},
                              not *kg_entity{id: e, hidden: true}
       ?[name, n, kind] := shared[e, n], *kg_entity{id: e, name, kind},
                           n > $min or kind == 'project', related[e, _]
       :sort -n, name
       :limit 50)",
    // A write of bound rows into a stored relation.
    R"(?[id, name, kind, created] <- [[$id, $name, $kind, $now]]
       :put kg_entity {id: String => name: String, kind: String default 'topic', created: Float})",
    R"(:create kg_topic_conv {topic: String, conversation: String => score: Float default 0.0})",
    // System operations.
    R"(::fts create kg_summary:text {extractor: concat(title, ' ', body), tokenizer: Simple,
       filters: [Lowercase, Stemmer('english'), Stopwords('en')]})",
    R"(::hnsw create kg_entity:vec {dim: 768, m: 16, ef_construction: 200, fields: [embedding],
       distance: Cosine, dtype: F32, filter: !is_null(embedding)})",
    // An imperative script.
    R"(%if {?[x] := *kg_project{id: x}, x == $id} %then
         {?[id] <- [[$id]] :rm kg_project {id}}
       %else
         %return _none
       %end)",
};

// One map serves all the scripts, so a script that uses a new $name needs an entry here. It is
// built on the first call and shared afterwards.
const ParamMap& params() {
  static const ParamMap p{{"min", DataValue::from_int(2)},
                          {"id", DataValue::str("entity-42")},
                          {"name", DataValue::str("Python")},
                          {"kind", DataValue::str("language")},
                          {"now", DataValue::from_float(1.7e9)}};
  return p;
}

// Declared ahead because compile_atom and compile_atoms call each other to descend into nested
// atoms.
void compile_atoms(const std::vector<ParsedAtom>& atoms, BytecodeList& out);

// The node holds one alternative, so at most one branch runs. Atoms of other kinds add nothing to
// `out`.
void compile_atom(const ParsedAtom& a, BytecodeList& out) {
  if (const auto* p = std::get_if<ParsedAtom::Predicate>(&a.node)) compile_expr_into(p->expr, out);
  if (const auto* u = std::get_if<ParsedAtom::Unification>(&a.node))
    compile_expr_into(u->expr, out);
  if (const auto* c = std::get_if<ParsedAtom::Conjunction>(&a.node)) compile_atoms(c->inner, out);
  if (const auto* d = std::get_if<ParsedAtom::Disjunction>(&a.node)) compile_atoms(d->inner, out);
}

void compile_atoms(const std::vector<ParsedAtom>& atoms, BytecodeList& out) {
  for (const ParsedAtom& a : atoms) compile_atom(a, out);
}

void BM_ParseAndCompile(benchmark::State& state) {
  const char* text = kScripts[state.range(0)];
  FixedRuleRegistry registry;
  BytecodeList code;
  for (auto _ : state) {
    ParsedScript s = parse_script(text, params(), registry, 0);
    // Without this the list would grow with every iteration, since it outlives the loop body.
    code.clear();
    if (const auto* prog = std::get_if<RuleProgram>(&s.node)) {
      for (const auto& [name, set] : prog->rules) {
        // Only inline rules have bodies to walk, so fixed rules are passed over before rules() is
        // called.
        if (set.is_fixed()) continue;
        for (const InlineRule& r : set.rules()) compile_atoms(r.body, code);
      }
    }
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(code);
  }
}
// DenseRange includes both ends, hence the minus one: six scripts give the arguments 0 to 5.
BENCHMARK(BM_ParseAndCompile)
    ->DenseRange(0, std::size(kScripts) - 1)
    ->Unit(benchmark::kMicrosecond);

void BM_FtsQuery(benchmark::State& state) {
  for (auto _ : state) {
    // The text is parsed afresh on each pass and mixes AND, OR, NOT, a group, a quoted phrase and
    // NEAR with a distance.
    FtsQueryExpr q = parse_fts_query(
        "python AND (garbage collector OR generators) NOT \"unsafe\" NEAR/3(async trait)");
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_FtsQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace drelm
