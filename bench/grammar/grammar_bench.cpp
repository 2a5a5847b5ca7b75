// Parse speed of DrelmScript: the grammar alone (the parse tree) over representative scripts of
// each kind, a 1,000-row literal and nesting (the matcher backtracks without memoising, so
// nesting is where a grammar change would show); and queries of 10 and 50 lines both through
// the grammar alone and through parse_script, which builds the syntax tree as well and is what
// every script run pays. The 50 MB/s target is held against parse_script.
#include <benchmark/benchmark.h>

#include <string>

#include "parse/parse_script.hpp"
#include "parse/peg_parser.hpp"

namespace {

using drelm::parse::DrelmScriptParser;
using drelm::parse::GrammarRule;

const char* const QUERY_WITH_RULES = R"(
  # entities mentioned together in a conversation, ranked by how often
  pair[a, b, count(c)] := *kg_mention{entity_id: a, conv_id: c},
                          *kg_mention{entity_id: b, conv_id: c}, a < b
  named[id, name] := *kg_entity{id, name, kind}, kind != "topic" or name ~ "" != ""
  ?[name_a, name_b, n] := pair[a, b, n], named[a, name_a], named[b, name_b], n >= $min
  :sort -n, name_a
  :limit 50
)";

const char* const STORED_RELATION_OPS = R"(
  ?[id, content, generated_at, conv_hash] <- [[$id, $content, $generated_at, $hash]]
  :put kg_digest { id => content, generated_at, conv_hash }
)";

const char* const CREATE_RELATION = R"(
  :create kg_entity {
    id: String
    =>
    name: String,
    kind: String default "concept",
    aliases: [String]? default null,
    embedding: <F32; 384>?,
    updated: Validity default 'ASSERT',
  }
)";

const char* const SEARCH_AND_NEGATION = R"(
  ?[id, score] := ~kg_entity:names{id | query: $q, k: 10, bind_score: score},
                  not *kg_synonym{alias: id}, score > 0.25
  ?[id, score] := *kg_entity{id}, id in $extra, score = 1.0
)";

const char* const SYSTEM_OP =
    "::hnsw create kg_entity:vec {dim: 384, m: 16, ef_construction: 200, "
    "fields: [embedding], distance: Cosine, filter: !is_null(embedding)}";

const char* const IMPERATIVE = R"(
  {?[id] <- [[$id]] :rm kg_project { id }}
  %if {?[n] := *kg_project_conv{project_id: $id}, n = 1} %then
    {::remove kg_tmp}
  %end
  %mark outer
  %loop
    {?[x] := *kg_topic{id: x} :limit 1} as _next
    %if_not _next %then %break outer %end
    %swap _next _done
  %end
  %return _done
)";

void parse_script(benchmark::State& state, const char* text) {
  std::string script(text);
  for (auto _ : state) {
    auto tree = DrelmScriptParser::parse(GrammarRule::script, script);
    if (!tree) state.SkipWithError(tree.error().render().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}

BENCHMARK_CAPTURE(parse_script, query_with_rules, QUERY_WITH_RULES);
BENCHMARK_CAPTURE(parse_script, stored_relation_put, STORED_RELATION_OPS);
BENCHMARK_CAPTURE(parse_script, create_relation, CREATE_RELATION);
BENCHMARK_CAPTURE(parse_script, search_and_negation, SEARCH_AND_NEGATION);
BENCHMARK_CAPTURE(parse_script, system_op, SYSTEM_OP);
BENCHMARK_CAPTURE(parse_script, imperative, IMPERATIVE);

// A query of `lines` lines in the knowledge graph's style: rules over stored relations with
// filters, arithmetic, a negation and options. Parse speed is reported beside its target.
std::string query_of_lines(int lines) {
  std::string text;
  int i = 0;
  while (i + 3 < lines) {
    std::string n = std::to_string(i);
    text += "r" + n + "[a, b, count(c)] := *kg_mention{entity_id: a, conv_id: c, weight: w},\n";
    text += "    *kg_entity{id: b, name, kind}, kind != 'topic' or w * 2 + 1 > $min_" + n + ",\n";
    text += "    not *kg_hidden{id: a}, name ~ '' != '', c in [1, 2, 3], a < b\n";
    i += 3;
  }
  text += "?[a, b, n] := r0[a, b, n]";
  for (++i; i < lines; ++i) text += "\n:limit " + std::to_string(i);
  return text;
}

// bytes_per_second counts in 2^20 bytes; the target is in millions of bytes.
void count_megabytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                            benchmark::Counter::kIsRate);
}

void parse_query_lines(benchmark::State& state) {
  std::string text = query_of_lines(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tree = DrelmScriptParser::parse(GrammarRule::script, text);
    if (!tree) state.SkipWithError(tree.error().render().c_str());
    benchmark::DoNotOptimize(tree);
  }
  count_megabytes(state, text.size());
}

BENCHMARK(parse_query_lines)->Arg(10)->Arg(50);

// The same queries to the syntax tree, with their parameters bound.
void parse_script_lines(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::string text = query_of_lines(lines);
  drelm::ParamMap params;
  for (int i = 0; i < lines; ++i)
    params["min_" + std::to_string(i)] = drelm::DataValue::from_int(i);
  const drelm::FixedRuleRegistry fixed_rules;
  for (auto _ : state) {
    auto script = drelm::parse_script(text, params, fixed_rules, 0);
    benchmark::DoNotOptimize(script);
  }
  count_megabytes(state, text.size());
  state.counters["target_MB/s_at_least"] = 50;
}

BENCHMARK(parse_script_lines)->Arg(10)->Arg(50);

// A literal of 1,000 rows written into a stored relation.
void parse_put_literal(benchmark::State& state) {
  std::string text = "?[id, name, score] <- [";
  for (int i = 0; i < 1000; ++i) {
    text += (i ? ", [" : "[") + std::to_string(i) + ", 'entity-" + std::to_string(i) + "', " +
            std::to_string(i) + ".5]";
  }
  text += "]\n:put kg_entity {id => name, score}";
  for (auto _ : state) {
    auto tree = DrelmScriptParser::parse(GrammarRule::script, text);
    if (!tree) state.SkipWithError(tree.error().render().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(parse_put_literal);

// "-[(x + f(0, [a, 'b'])), {k: $p ~ 2}] ++ [0]" and so on, nested `depth` levels.
std::string nested_expression(int depth) {
  std::string text = "x";
  for (int i = 0; i < depth; ++i) {
    text = i % 2 == 0 ? "(" + text + " + f(" + std::to_string(i) + ", [a, 'b']))"
                      : "-[" + text + ", {k: $p ~ 2}] ++ [0]";
  }
  return text;
}

void parse_nested_expression(benchmark::State& state) {
  std::string text = nested_expression(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tree = DrelmScriptParser::parse(GrammarRule::expr, text);
    if (!tree) state.SkipWithError(tree.error().render().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(parse_nested_expression)->DenseRange(5, 20, 5);

// The same nesting inside a rule body, where every level is first tried as an expression.
void parse_nested_body(benchmark::State& state) {
  std::string text = "?[x] := " + nested_expression(static_cast<int>(state.range(0))) + " > 0";
  for (auto _ : state) {
    auto tree = DrelmScriptParser::parse(GrammarRule::script, text);
    if (!tree) state.SkipWithError(tree.error().render().c_str());
    benchmark::DoNotOptimize(tree);
  }
}

BENCHMARK(parse_nested_body)->DenseRange(5, 20, 5);

// Time against depth for the forms that once doubled with each level, up to the deepest the
// nesting bound allows: it grows linearly ("per_level" stays flat).
void parse_deep_form(benchmark::State& state, std::string_view open, std::string_view inner,
                     std::string_view close) {
  std::string text = "?[x] := ";
  for (int i = 0; i < state.range(0); ++i) text += open;
  text += inner;
  for (int i = 0; i < state.range(0); ++i) text += close;
  for (auto _ : state) {
    auto tree = DrelmScriptParser::parse(GrammarRule::script, text);
    if (!tree) state.SkipWithError(tree.error().render().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.counters["per_level"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Around 70 levels is where parse time once jumped; 120 is near the bound for these forms.
void deep_levels(benchmark::internal::Benchmark* b) {
  for (int levels : {8, 32, 64, 72, 80, 100, 120}) b->Arg(levels);
}

BENCHMARK_CAPTURE(parse_deep_form, grouped, "(", "x = 1", ")")->Apply(deep_levels);
BENCHMARK_CAPTURE(parse_deep_form, list, "[", "1", "]")->Apply(deep_levels);
BENCHMARK_CAPTURE(parse_deep_form, apply, "abs(", "1", ")")->Apply(deep_levels);

}  // namespace
