// Compiling and running programs of growing size, where the cost should grow with the size
// alone: a chain of n rules (r1 := r0, r2 := r1, ...), the same chain called with a bound
// argument (so that it is rewritten by magic sets), and one rule whose body holds n
// unifications. Each size reports "us_per_rule" (or "us_per_atom"): flat across the sizes means
// linear. Besides, a cartesian product whose filter drops every row runs under :timeout limits
// from 50 ms to 1 s; "overshoot_ms" is how long past its limit each run ended.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/check_size.hpp"
#include "drelm/db.hpp"
#include "fixed_rule/fixed_rules.hpp"
#include "parse/parse_script.hpp"
#include "query/compiler.hpp"

namespace drelm {
namespace {

using Clock = std::chrono::steady_clock;

// r0 holds one row; each r<i> copies r<i-1>; the entry reads the last. With `bound`, two
// columns and an entry that fixes the first, which the magic-set rewrite specialises.
std::string chain(std::int64_t n, bool bound) {
  std::string text = bound ? "r0[x, y] := x = 1, y = 2\n" : "r0[x] := x = 1\n";
  for (std::int64_t i = 1; i < n; ++i) {
    const std::string me = "r" + std::to_string(i), prev = "r" + std::to_string(i - 1);
    text += bound ? me + "[x, y] := " + prev + "[x, y]\n" : me + "[x] := " + prev + "[x]\n";
  }
  const std::string last = "r" + std::to_string(n - 1);
  return text + (bound ? "?[y] := " + last + "[1, y]" : "?[x] := " + last + "[x]");
}

// ?[x<n-1>] := x0 = 1, x1 = x0 + 1, ..., x<n-1> = x<n-2> + 1
std::string long_body(std::int64_t n) {
  std::string text = "?[x" + std::to_string(n - 1) + "] := x0 = 1";
  for (std::int64_t i = 1; i < n; ++i)
    text += ", x" + std::to_string(i) + " = x" + std::to_string(i - 1) + " + 1";
  return text;
}

// The time per rule or atom in microseconds: seconds over iterations times the size.
void per_item(benchmark::State& state, const char* name) {
  state.counters[name] = benchmark::Counter(
      static_cast<double>(state.range(0)) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Chains name no stored relation.
class NoCatalog final : public CatalogView {
 public:
  RelationHandle get_relation(std::string_view name) override {
    throw adhoc_error("no relation " + std::string(name));
  }
};

void must(const std::expected<NamedRows, ErrorReport>& result) {
  if (!result) {
    std::fprintf(stderr, "script failed: %s\n", result.error().message().c_str());
    std::abort();
  }
}

// Parse outside the timing, then every compile stage on a fresh copy of the program.
void compile_only(benchmark::State& state, const std::string& text, const char* per) {
  const RuleProgram parsed =
      require_single_program(parse_script(text, {}, default_fixed_rules(), 0));
  NoCatalog catalog;
  for (auto _ : state) {
    state.PauseTiming();
    RuleProgram program = parsed;
    state.ResumeTiming();
    benchmark::DoNotOptimize(compile_query(std::move(program), catalog));
  }
  per_item(state, per);
}

void BM_CompileChain(benchmark::State& state) {
  compile_only(state, chain(state.range(0), false), "us_per_rule");
}
void BM_CompileMagicChain(benchmark::State& state) {
  compile_only(state, chain(state.range(0), true), "us_per_rule");
}
void BM_CompileLongBody(benchmark::State& state) {
  compile_only(state, long_body(state.range(0)), "us_per_atom");
}

// The whole run_script: parsing, compiling and evaluating (one epoch per link of the chain).
// Each run's text ends in a comment of its own, so that no run reuses a kept plan.
void run_whole(benchmark::State& state, const std::string& text, const char* per) {
  auto db = open_database("mem", "");
  if (!db) std::abort();
  std::uint64_t run = 0;
  for (auto _ : state) must(db->run_script(text + "\n# run " + std::to_string(run++), {}, true));
  per_item(state, per);
}

void BM_RunChain(benchmark::State& state) {
  run_whole(state, chain(state.range(0), false), "us_per_rule");
}
void BM_RunMagicChain(benchmark::State& state) {
  run_whole(state, chain(state.range(0), true), "us_per_rule");
}
void BM_RunLongBody(benchmark::State& state) {
  run_whole(state, long_body(state.range(0)), "us_per_atom");
}

// 3000^3 row combinations, every one dropped by the filter: only the limit ends the query.
void BM_TimeoutFilteredProduct(benchmark::State& state) {
  auto db = open_database("mem", "");
  if (!db) std::abort();
  must(db->run_script("?[a] := a in int_range(3000) :create r {a}", {}, false));
  const double limit = static_cast<double>(state.range(0)) / 1000;
  const std::string script =
      "?[a] := *r[a], *r[b], *r[c], a + b + c < 0 :timeout " + std::to_string(limit);
  double overshoot = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = db->run_script(script, {}, true);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (result || result.error().code() != "eval::killed") std::abort();
    overshoot += took - limit;
  }
  state.counters["overshoot_ms"] = overshoot * 1000 / static_cast<double>(state.iterations());
}

// Program sizes: at the check size two small ones.
void program_sizes(benchmark::internal::Benchmark* b) {
  for (const int n : nusk_bench::check_size() ? std::vector<int>{100, 300}
                                              : std::vector<int>{1000, 2000, 5000, 10000})
    b->Arg(n);
}

BENCHMARK(BM_CompileChain)->Apply(program_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileMagicChain)->Apply(program_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileLongBody)->Apply(program_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunChain)->Apply(program_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunMagicChain)->Apply(program_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunLongBody)->Apply(program_sizes)->Unit(benchmark::kMillisecond);
// Limits in milliseconds.
BENCHMARK(BM_TimeoutFilteredProduct)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (const int ms : nusk_bench::check_size() ? std::vector<int>{50}
                                                   : std::vector<int>{50, 100, 200, 500, 1000})
        b->Arg(ms);
    })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drelm
