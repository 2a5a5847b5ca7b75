// Speed of the value layer on the paths every row takes: key encoding and decoding, tuple
// comparison and sorting, and the MessagePack value bytes of stored rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <random>

#include "data/memcmp.hpp"
#include "data/value_msgpack.hpp"
#include "drelm/value.hpp"

namespace drelm {
namespace {

// Rows shaped like the knowledge graph's: a short id, a name, a number, a flag, a longer text.
std::vector<Tuple> make_rows(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<Tuple> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = "entity-" + std::to_string(rng() % 100000);
    std::string text(40 + rng() % 80, 'a' + static_cast<char>(rng() % 26));
    rows.push_back(Tuple{DataValue::str(name),
                         DataValue::from_int(static_cast<std::int64_t>(rng() % 1000)),
                         DataValue::from_float(static_cast<double>(rng() % 1000) / 7.0),
                         DataValue::boolean(rng() % 2 == 0), DataValue::str(text)});
  }
  return rows;
}

// Each row through `encode`: the inputs of the decoding benchmarks.
template <class Encode>
std::vector<std::string> encode_all(const std::vector<Tuple>& rows, Encode encode) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(encode(r));
  return out;
}

void BM_EncodeTupleKey(benchmark::State& state) {
  auto rows = make_rows(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    std::string key = encode_tuple_key(17, rows[i++ % rows.size()]);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_EncodeTupleKey);

void BM_DecodeTupleKey(benchmark::State& state) {
  auto keys = encode_all(make_rows(1024), [](const Tuple& r) { return encode_tuple_key(17, r); });
  std::size_t i = 0;
  for (auto _ : state) {
    Tuple t = decode_tuple_key(keys[i++ % keys.size()], 5);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DecodeTupleKey);

void BM_CompareTuples(benchmark::State& state) {
  auto rows = make_rows(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    auto c = tuple_cmp(rows[i % rows.size()], rows[(i + 1) % rows.size()]);
    ++i;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CompareTuples);

void BM_SortTuples(benchmark::State& state) {
  auto rows = make_rows(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = rows;
    state.ResumeTiming();
    std::sort(copy.begin(), copy.end(),
              [](const Tuple& a, const Tuple& b) { return tuple_cmp(a, b) < 0; });
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortTuples)->Arg(1 << 10)->Arg(1 << 14);

void BM_HashTuple(benchmark::State& state) {
  auto rows = make_rows(1024);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hash_tuple(rows[i++ % rows.size()]));
}
BENCHMARK(BM_HashTuple);

void BM_EncodeRowValue(benchmark::State& state) {
  auto rows = make_rows(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    std::string bytes = encode_val_for_store(17, 1, rows[i++ % rows.size()]);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeRowValue);

void BM_DecodeRowValue(benchmark::State& state) {
  auto values =
      encode_all(make_rows(1024), [](const Tuple& r) { return encode_val_for_store(17, 1, r); });
  std::size_t i = 0;
  for (auto _ : state) {
    Tuple t;
    t.reserve(5);
    decode_value_into_tuple(t, values[i++ % values.size()]);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DecodeRowValue);

void BM_CopyRow(benchmark::State& state) {
  auto rows = make_rows(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    Tuple copy = rows[i++ % rows.size()];
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyRow);

// The codec's cost as a multiple of copying the same rows, measured side by side in each
// iteration so that the machine's load cancels out. Prints the ratio beside its target.
// This thread's processor time in nanoseconds: time spent waiting for a busy machine's
// processors does not count.
std::int64_t thread_nanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

template <class Work>
void ratio_to_copy(benchmark::State& state, Work work, double target) {
  auto rows = make_rows(1024);
  std::int64_t in_work = 0;
  std::int64_t in_copy = 0;
  for (auto _ : state) {
    const std::int64_t t0 = thread_nanos();
    for (std::size_t i = 0; i < rows.size(); ++i) work(i);
    const std::int64_t t1 = thread_nanos();
    for (const Tuple& r : rows) {
      Tuple copy = r;
      benchmark::DoNotOptimize(copy);
    }
    in_work += t1 - t0;
    in_copy += thread_nanos() - t1;
  }
  state.counters["x_copy"] = static_cast<double>(in_work) / static_cast<double>(in_copy);
  state.counters["target_x_copy_at_most"] = target;
}

void BM_DecodeRowValueToCopy(benchmark::State& state) {
  auto values =
      encode_all(make_rows(1024), [](const Tuple& r) { return encode_val_for_store(17, 1, r); });
  ratio_to_copy(
      state,
      [&](std::size_t i) {
        Tuple t;
        t.reserve(5);
        decode_value_into_tuple(t, values[i]);
        benchmark::DoNotOptimize(t);
      },
      6.0);
}
BENCHMARK(BM_DecodeRowValueToCopy);

void BM_EncodeTupleKeyToCopy(benchmark::State& state) {
  auto rows = make_rows(1024);
  ratio_to_copy(
      state,
      [&](std::size_t i) {
        std::string key = encode_tuple_key(17, rows[i]);
        benchmark::DoNotOptimize(key);
      },
      5.0);
}
BENCHMARK(BM_EncodeTupleKeyToCopy);

}  // namespace
}  // namespace drelm
