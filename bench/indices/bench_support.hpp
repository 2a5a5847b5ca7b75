#pragma once
// Shared set-up of the index benchmarks: an in-memory store, catalogue records made by hand and
// a one-instruction extractor.
#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalog/relation_handle.hpp"
#include "expr/eval.hpp"
#include "runtime/script_tx.hpp"
#include "runtime/stored_rows.hpp"
#include "storage/mem.hpp"

namespace drelm::bench {

inline ColumnDef col(std::string name) {
  return ColumnDef{std::move(name), NullableColType{ColType::simple(ColTypeKind::Any), true},
                   nullptr};
}

inline RelationHandle relation(std::string name, std::uint64_t id, std::vector<std::string> keys,
                               std::vector<std::string> non_keys) {
  RelationHandle h;
  h.name = std::move(name);
  h.id = RelationId{id};
  for (auto& k : keys) h.metadata.keys.push_back(col(std::move(k)));
  for (auto& k : non_keys) h.metadata.non_keys.push_back(col(std::move(k)));
  return h;
}

struct MemDb {
  std::shared_ptr<StorageEngine> engine = std::make_shared<MemStorageEngine>();
  std::unique_ptr<ScriptTx> tx = [this] {
    auto t = std::make_unique<ScriptTx>();
    t->tx = engine->transact(true);
    return t;
  }();

  // Commits what was written and continues in a fresh transaction, so that reads see a committed
  // store rather than one large pending write set; a reader unless `write` (queries run in read
  // transactions, as a script that writes nothing does).
  void commit(bool write = false) {
    tx->tx->commit();
    tx->tx.reset();  // a write transaction of the in-memory store holds its lock until dropped
    tx->tx = engine->transact(write);
  }
};

inline void put_row(ScriptTx& tx, const RelationHandle& h, const Tuple& row) {
  tx.storage().put(encode_key_for_store(h, row), encode_val_for_store(h, row));
}

inline BytecodeList column_code(std::size_t pos) {
  Bytecode b;
  b.kind = Bytecode::Kind::Binding;
  b.tuple_pos = pos;
  return {b};
}

// `count` texts of `min_words` to `max_words` words from a vocabulary of `vocab` words, drawn
// with a skew towards the first words, as natural text is.
inline std::vector<std::string> make_texts(std::size_t count, std::size_t vocab, int min_words,
                                           int max_words, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(min_words, max_words);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    for (int w = len(rng); w > 0; --w) {
      const auto word = static_cast<std::size_t>(static_cast<double>(vocab) * u(rng) * u(rng));
      if (!t.empty()) t += ' ';
      t += "w" + std::to_string(word);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// `count` texts of `min_words` to `max_words` words "w<rank>" from a vocabulary of `vocab`, the
// word of rank r (from 0) drawn with a probability proportional to 1 / (r + 1), as words of
// natural text are.
inline std::vector<std::string> make_zipf_texts(std::size_t count, std::size_t vocab, int min_words,
                                                int max_words, unsigned seed) {
  std::vector<double> cumulative(vocab);
  double sum = 0;
  for (std::size_t r = 0; r < vocab; ++r) cumulative[r] = sum += 1.0 / static_cast<double>(r + 1);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(min_words, max_words);
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    for (int w = len(rng); w > 0; --w) {
      const auto word = static_cast<std::size_t>(
          std::upper_bound(cumulative.begin(), cumulative.end(), u(rng)) - cumulative.begin());
      if (!t.empty()) t += ' ';
      t += "w" + std::to_string(std::min(word, vocab - 1));
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The word of rank `r` of a prose-like vocabulary: syllables spelling r + 1, so the common words
// are short and the rare ones long; every 29th an accented form, every 97th a Chinese word and
// every 61st a long compound.
inline std::string prose_word(std::size_t r) {
  static const char* const kSyllables[] = {"a",  "the", "o",   "in",  "is",  "to",  "an",  "er",
                                           "ka", "lo",  "mi",  "ser", "ti",  "ven", "dor", "sha",
                                           "re", "nu",  "pel", "qui", "bra", "ste", "gon", "fi"};
  constexpr std::size_t kCount = std::size(kSyllables);
  if (r % 97 == 96) {
    // Two or three characters of the common CJK block, from the rank.
    std::string w;
    for (std::size_t k = 0, v = r; k < 2 + r % 2; ++k, v /= 331) {
      const auto c = static_cast<char32_t>(0x4E00 + v % 331 * 17);
      w += static_cast<char>(0xE0 | (c >> 12));
      w += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      w += static_cast<char>(0x80 | (c & 0x3F));
    }
    return w;
  }
  std::string w;
  for (std::size_t v = r + 1; v > 0; v /= kCount) w += kSyllables[v % kCount];
  if (r % 61 == 60) w += prose_word(r * 7 + 3) + prose_word(r / 3);
  if (r % 29 == 28) {
    const std::size_t at = w.find_first_of("ae");
    if (at != std::string::npos) w.replace(at, 1, w[at] == 'a' ? "\u00e0" : "\u00e9");
  }
  return w;
}

// `count` paragraphs of 25 to 60 words from a vocabulary of `vocab` prose-like words drawn as
// in make_zipf_texts, in sentences of 6 to 18 words: each begins with a capital, ends with a
// full stop, and has a comma now and then.
inline std::vector<std::string> make_prose_texts(std::size_t count, std::size_t vocab,
                                                 unsigned seed) {
  std::vector<std::string> words(vocab);
  std::vector<double> cumulative(vocab);
  double sum = 0;
  for (std::size_t r = 0; r < vocab; ++r) {
    words[r] = prose_word(r);
    cumulative[r] = sum += 1.0 / static_cast<double>(r + 1);
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(25, 60), sentence(6, 18), comma(0, 7);
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    int left_in_sentence = 0;
    for (int w = len(rng); w > 0; --w) {
      const auto r = std::min(
          static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u(rng)) -
                                   cumulative.begin()),
          vocab - 1);
      const bool starts = left_in_sentence == 0;
      if (starts) left_in_sentence = sentence(rng);
      if (!t.empty()) t += ' ';
      const std::size_t at = t.size();
      t += words[r];
      if (starts && t[at] >= 'a' && t[at] <= 'z') t[at] = static_cast<char>(t[at] - 'a' + 'A');
      if (--left_in_sentence == 0 || w == 1) {
        t += '.';
      } else if (comma(rng) == 0) {
        t += ',';
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace drelm::bench
