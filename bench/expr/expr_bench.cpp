// Compiled filter evaluation and grouped aggregation, the two per-row paths of queries.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "expr/aggr.hpp"
#include "expr/eval.hpp"
#include "expr/expr.hpp"

// The replaced global operators pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations so the benchmarks can report allocations per row (the compiled
// path must make none once its stack has grown).
namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

// Replaces the program-wide allocation function, so library code and the containers inside the
// engine are counted too, as are arrays, since the default array form calls this one. malloc(0)
// may return null without having failed, so a request of zero bytes asks for one and null can only
// mean out of memory. Relaxed order is enough because only the total matters.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace drelm {
namespace {

// `rows` is the number of rows one iteration handles, and `allocs` the allocations made over all
// iterations. It must be called after the timing loop, when iterations() is final. kIsRate divides
// the row count by the elapsed time and kInvert turns that into time per row: 10 iterations of
// 1,000,000 rows in 0.5 s give 20 million rows per second, shown as 50n, that is 50 ns.
void report(benchmark::State& state, std::size_t rows, std::uint64_t allocs) {
  const double n = static_cast<double>(state.iterations() * rows);
  state.counters["ns_per_row"] =
      benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_row"] = static_cast<double>(allocs) / n;
}

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kGroups = 1'000;

// The columns are x, y and s, and they depend on the row number alone, so every run filters the
// same data. Row 501 is (501, 16/97, "abbey") and passes all three tests of filter(); row 502
// holds "zebra" and fails the last.
std::vector<Tuple> make_rows() {
  std::vector<Tuple> rows;
  rows.reserve(kRows);
  const char* names[] = {"abacus", "abbey", "zebra", "acorn"};
  for (std::size_t i = 0; i < kRows; ++i) {
    rows.push_back({DataValue::from_int(static_cast<std::int64_t>(i % 1000)),
                    DataValue::from_float(static_cast<double>(i % 97) / 97.0),
                    DataValue::str(names[i % 4])});
  }
  return rows;
}

// Built on the first call and shared by the benchmarks. Each of them calls this before it reads
// g_allocs, so the cost of building the rows stays out of its figures.
const std::vector<Tuple>& rows() {
  static const std::vector<Tuple> r = make_rows();
  return r;
}

Expr two(const Op& op, Expr a, Expr b) {
  std::vector<Expr> args;
  args.push_back(std::move(a));
  args.push_back(std::move(b));
  return Expr::apply(op, std::move(args));
}

// x > 500 && y < 0.5 && starts_with(s, "ab")
Expr filter() {
  std::vector<Expr> conj;
  conj.push_back(two(OP_GT, Expr::binding(Symbol("x")), Expr::constant(DataValue::from_int(500))));
  conj.push_back(
      two(OP_LT, Expr::binding(Symbol("y")), Expr::constant(DataValue::from_float(0.5))));
  conj.push_back(
      two(OP_STARTS_WITH, Expr::binding(Symbol("s")), Expr::constant(DataValue::str("ab"))));
  Expr e = Expr::apply(OP_AND, std::move(conj));
  // The positions must match the column order in make_rows, and they have to be filled in before
  // the expression is compiled, since compiled code finds a column by position and not by name.
  fill_binding_indices(e, {{Symbol("x"), 0}, {Symbol("y"), 1}, {Symbol("s"), 2}});
  return e;
}

void BM_CompiledFilter(benchmark::State& state) {
  const auto& data = rows();
  const BytecodeList code = compile_expr(filter());
  // One stack serves all rows and iterations, so its growth is paid for once and spread over the
  // whole run. A stack declared inside the loop would add allocations to each row.
  std::vector<DataValue> stack;
  std::size_t kept = 0;
  const std::uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    for (const Tuple& row : data) kept += eval_bytecode_pred(code, row, stack, {}) ? 1 : 0;
  }
  benchmark::DoNotOptimize(kept);
  report(state, data.size(), g_allocs.load() - allocs0);
}
BENCHMARK(BM_CompiledFilter)->Unit(benchmark::kMillisecond);

// The same filter over a thousand rows that stay in cache: the interpreter's own cost.
void BM_CompiledFilterHot(benchmark::State& state) {
  // Copied before the counter is read, so the copy is not counted. A thousand rows take x through
  // each value from 0 to 999 once.
  const std::vector<Tuple> data(rows().begin(), rows().begin() + 1000);
  const BytecodeList code = compile_expr(filter());
  std::vector<DataValue> stack;
  std::size_t kept = 0;
  const std::uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    for (const Tuple& row : data) kept += eval_bytecode_pred(code, row, stack, {}) ? 1 : 0;
  }
  benchmark::DoNotOptimize(kept);
  report(state, data.size(), g_allocs.load() - allocs0);
}
BENCHMARK(BM_CompiledFilterHot);

// An arithmetic projection: x * 2 + y, evaluated per row.
void BM_CompiledArithmetic(benchmark::State& state) {
  const auto& data = rows();
  Expr e =
      two(OP_ADD, two(OP_MUL, Expr::binding(Symbol("x")), Expr::constant(DataValue::from_int(2))),
          Expr::binding(Symbol("y")));
  fill_binding_indices(e, {{Symbol("x"), 0}, {Symbol("y"), 1}});
  const BytecodeList code = compile_expr(e);
  std::vector<DataValue> stack;
  double acc = 0;
  const std::uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    // Summing the results makes each one needed, so the evaluation can't be optimised away. Row
    // 501 gives 501 * 2 + 16/97, about 1002.16.
    for (const Tuple& row : data) acc += eval_bytecode(code, row, stack).get_num().as_f64();
  }
  benchmark::DoNotOptimize(acc);
  report(state, data.size(), g_allocs.load() - allocs0);
}
BENCHMARK(BM_CompiledArithmetic)->Unit(benchmark::kMillisecond);

// A million rows into a thousand groups, with the normal forms of count, sum and max.
void BM_GroupedAggregation(benchmark::State& state) {
  const auto& data = rows();
  const std::uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    // The groups are built afresh in each iteration, since folding changes their state. Their
    // set-up is therefore part of both the time and the allocations reported.
    std::vector<Aggregation> groups;
    groups.reserve(kGroups * 3);
    for (std::size_t g = 0; g < kGroups; ++g) {
      for (const char* name : {"count", "sum", "max"}) {
        groups.push_back(*get_aggr(name));
        init_normal_aggr(groups.back(), {});
      }
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      // Each group owns three neighbouring entries, in the order count, sum, max of the loop
      // above. Row 2501 belongs to group 501, whose entries are 1503, 1504 and 1505.
      Aggregation* g = &groups[(i % kGroups) * 3];
      g[0].normal_aggregator->fold(data[i][0]);
      g[1].normal_aggregator->fold(data[i][1]);
      g[2].normal_aggregator->fold(data[i][0]);
    }
    double total = 0;
    for (const Aggregation& a : groups) {
      const DataValue r = a.normal_aggregator->result();
      total += r.is_num() ? r.get_num().as_f64() : 0.0;
    }
    benchmark::DoNotOptimize(total);
  }
  report(state, data.size(), g_allocs.load() - allocs0);
}
BENCHMARK(BM_GroupedAggregation)->Unit(benchmark::kMillisecond);

// The same groups through the meet form of min, as recursive rules merge them.
void BM_GroupedMeetMin(benchmark::State& state) {
  const auto& data = rows();
  Aggregation min = *get_aggr("min");
  init_meet_aggr(min);
  const std::uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    // The meet form keeps the running value outside the aggregator, so one `min` serves all the
    // groups and only this vector starts anew in each iteration. merge updates the group's value
    // in place, and its result is counted as a change.
    std::vector<DataValue> current(kGroups);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      changed += min.meet_aggregator->merge(current[i % kGroups], data[i][1]) ? 1 : 0;
    }
    benchmark::DoNotOptimize(changed);
  }
  report(state, data.size(), g_allocs.load() - allocs0);
}
BENCHMARK(BM_GroupedMeetMin)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drelm
