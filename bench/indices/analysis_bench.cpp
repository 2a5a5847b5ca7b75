// Tokens per second over 10 MB of text for Simple + Lowercase + Stemmer(english) +
// Stopwords(en) and for NGram(2, 3); the Chinese segmenter's dictionary load and its cut.
#include <benchmark/benchmark.h>

#include <random>

#include "fts/pipeline.hpp"
#include "fts/segmenter.hpp"

namespace drelm {
namespace {

const std::string& text() {
  // The fixed seed and the plain remainders give the same text on every platform, which the
  // standard's distributions would not promise. About one word in nine ends a sentence. The loop
  // stops at the first word that reaches 10 MiB, so the text may run over by a few bytes.
  static const std::string t = [] {
    const char* words[] = {"the", "running", "houses", "were", "quickly", "abandoned", "by",
                           "Travellers", "who", "sought", "warmer", "Climates", "and", "cities"};
    std::mt19937 rng(2);
    std::string out;
    out.reserve(10 << 20);
    while (out.size() < (10u << 20)) {
      out += words[rng() % std::size(words)];
      out += (rng() % 9 == 0) ? ". " : " ";
    }
    return out;
  }();
  return t;
}

// The stream is pulled until it runs dry, because tokens are produced as move_next is called.
// `tokens` adds up over all iterations, as SetItemsProcessed expects a total; it counts what
// leaves the last filter, while the byte rate covers the whole input.
void run(benchmark::State& state, const TokenPipeline& p) {
  std::int64_t tokens = 0;
  for (auto _ : state) {
    auto s = p.analyse_text(text());
    while (s->move_next()) ++tokens;
  }
  state.SetItemsProcessed(tokens);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text().size()));
}

void BM_SimpleLowerStemStop(benchmark::State& state) {
  auto p = build_token_pipeline(
      TokenizerConfig{"Simple", {}},
      std::vector{TokenizerConfig{"Lowercase", {}},
                  TokenizerConfig{"Stemmer", {DataValue::str("english")}},
                  TokenizerConfig{"Stopwords", {DataValue::str("en")}}});
  run(state, *p);
}

void BM_NGram23(benchmark::State& state) {
  // With no filters listed, this measures the tokenizer alone.
  auto p = build_token_pipeline(TokenizerConfig{"NGram", {DataValue::from_int(2), DataValue::from_int(3)}}, {});
  run(state, *p);
}

void BM_SegmenterDictionaryLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load_segmenter_dictionary());
}

void BM_SegmenterCut(benchmark::State& state) {
  // Constructed outside the loop, so that only cut is timed.
  ChineseSegmenter seg;
  std::string t;
  // The sentence pair is 21 characters of three bytes each in UTF-8, so the text is 126,000 bytes
  // long.
  for (int i = 0; i < 2000; ++i) t += "我来到北京清华大学，他来到了网易杭研大厦。";
  std::int64_t words = 0;
  for (auto _ : state) words += static_cast<std::int64_t>(seg.cut(t, true).size());
  state.SetItemsProcessed(words);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.size()));
}

// These names replace the function names in the report, and they are what --benchmark_filter
// matches.
BENCHMARK(BM_SimpleLowerStemStop)->Name("Analyse/simple_lower_stem_stop_10MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NGram23)->Name("Analyse/ngram_2_3_10MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmenterDictionaryLoad)->Name("Segmenter/dictionary_load")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmenterCut)->Name("Segmenter/cut_hmm")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drelm
