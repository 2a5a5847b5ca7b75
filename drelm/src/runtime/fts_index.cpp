// The full-text index (contract in fts_index.hpp).
#include "runtime/fts_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "data/errors.hpp"
#include "data/memcmp.hpp"
#include "data/msgpack.hpp"
#include "data/value_msgpack.hpp"
#include "drelm/error.hpp"
#include "parse/parse_fts.hpp"
#include "runtime/index_cache.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {
namespace {

Tuple index_key(std::string word, std::span<const DataValue> row, std::size_t num_keys) {
  Tuple key;
  key.reserve(num_keys + 1);
  key.push_back(DataValue::str(word));
  key.insert(key.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(num_keys));
  return key;
}

[[noreturn]] void corrupt_posting() { throw adhoc_error("corrupted full-text index row"); }

double idf(std::uint64_t n_docs, std::size_t n) {
  const double big_n = static_cast<double>(n_docs);
  const double small_n = static_cast<double>(n);
  return std::log((big_n - small_n + 0.5) / (small_n + 0.5) + 1.0);
}

// The postings of a term in key order as fn(src, value): `src` the encoded key values of the
// base row (the key after the word), `value` the posting's value bytes, both borrowed from the
// store for the call. An exact term's rows all begin with the encoded word; a prefix term's words
// lie between the prefix and the prefix followed by U+10FFFF, and the scan stops at the first
// word that does not begin with the prefix.
template <class Fn>
void visit_postings(const ScriptTx& tx, const FtsQueryLiteral& lit, const RelationHandle& index,
                    Fn&& fn) {
  const Bytes lower = encode_partial_key_for_store(index, Tuple{DataValue::str(lit.text)});
  const Bytes upper = lit.prefix ? encode_partial_key_for_store(
                                       index, Tuple{DataValue::str(lit.text + "\xF4\x8F\xBF\xBF")})
                                 : lower + '\xFF';
  // One reader over the term's range: its keys and values are the store's own bytes.
  auto reader = tx.storage().range_reader(lower, upper);
  reader->seek(lower, upper);
  ByteView key, value;
  while (reader->next(key, value)) {
    if (key.size() < lower.size()) corrupt_posting();
    std::string_view rest = key;
    if (lit.prefix) {
      rest.remove_prefix(8);
      const DataValue word = decode_value_key(rest);
      const auto text = word.as_str();
      if (!text) corrupt_posting();
      if (!text->starts_with(lit.text)) break;
    } else {
      rest.remove_prefix(lower.size());  // the encoded word itself
    }
    fn(rest, value);
  }
}

// The base row key of encoded key values (`num_keys` of them, nothing after).
Tuple decode_src_key(std::string_view src, std::size_t num_keys) {
  Tuple key;
  key.reserve(num_keys);
  for (std::size_t i = 0; i < num_keys; ++i) key.push_back(decode_value_key(src));
  if (!src.empty()) corrupt_posting();
  return key;
}

std::uint32_t position_of(const DataValue& v) {
  if (!v.is_int()) corrupt_posting();
  return static_cast<std::uint32_t>(v.get_int());
}

// Whether the next item is the one-entry map {name: ...}; reads its header and key.
bool enter_tag(MsgpackReader& r, std::string_view name) {
  const MpHeader h = r.read_header();
  if (h.kind != MpKind::Map || h.len != 1) return false;
  const MpHeader k = r.read_header();
  return k.kind == MpKind::Str && r.read_bytes(k.len) == name;
}

// The position list of a posting's value [offsets from, offsets to, positions, token count]:
// its number of elements, and the elements into `out` when given. The usual form (a List of
// Ints) is read in place; any other is read as values, failing as a corrupt row.
std::size_t read_positions(ByteView value, std::vector<std::uint32_t>* out) {
  if (value.size() < 8) corrupt_posting();
  MsgpackReader r(value.substr(8));
  const MpHeader h = r.read_header();
  if (h.kind != MpKind::Array || h.len != 4) corrupt_posting();
  r.enter();
  r.skip_item();
  r.skip_item();
  const std::size_t first = out ? out->size() : 0;
  bool usual = enter_tag(r, "List");
  std::size_t n = 0;
  if (usual) {
    const MpHeader list = r.read_header();
    usual = list.kind == MpKind::Array;
    for (std::uint32_t i = 0; usual && i < list.len; ++i) {
      usual = enter_tag(r, "Num") && enter_tag(r, "Int");
      if (!usual) break;
      const MpHeader x = r.read_header();
      if (x.kind == MpKind::UInt) {
        if (out) out->push_back(static_cast<std::uint32_t>(x.u));
      } else if (x.kind == MpKind::SInt) {
        if (out) out->push_back(static_cast<std::uint32_t>(x.i));
      } else {
        usual = false;
      }
    }
    n = list.len;
  }
  if (usual) return n;
  if (out) out->resize(first);
  // Not the usual form: the general reader, from the item after the two offset lists.
  MsgpackReader whole(value.substr(8));
  whole.read_header();
  whole.enter();
  whole.skip_item();
  whole.skip_item();
  const DataValue pos = data_value_from_msgpack(whole);
  if (!pos.is_list()) corrupt_posting();
  for (const DataValue& v : pos.get_list()) {
    const std::uint32_t p = position_of(v);
    if (out) out->push_back(p);
  }
  return pos.get_list().size();
}

// Scores by base row, the row named by its encoded key values: ascending, each row once.
using RowScores = std::vector<std::pair<Bytes, double>>;

// Rows with their entries, the first and last entry of each row: sorted by row, stably, so that
// equal rows stay in scan order.
template <class T>
void sort_rows(std::vector<std::pair<Bytes, T>>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Keeps the last entry of each run of equal rows (a later posting of a row replaces an earlier).
template <class T>
void keep_last(std::vector<std::pair<Bytes, T>>& rows) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && rows[i + 1].first == rows[i].first) continue;
    if (out != i) rows[out] = std::move(rows[i]);
    ++out;
  }
  rows.resize(out);
}

// The postings of one term, decoded, in scan order: the row (its encoded key values) and the
// positions of each.
struct TermPostings {
  std::vector<Bytes> rows;
  std::vector<std::uint32_t> starts;  // positions of posting i: [starts[i], starts[i + 1])
  std::vector<std::uint32_t> positions;

  std::size_t size() const { return rows.size(); }
  std::span<const std::uint32_t> positions_of(std::size_t i) const {
    return std::span(positions).subspan(starts[i], starts[i + 1] - starts[i]);
  }
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const Bytes& r : rows) n += sizeof(Bytes) + (r.size() > 15 ? r.size() : 0);
    return n + 4 * (starts.size() + positions.size()) + 64;
  }
};

TermPostings read_term(const ScriptTx& tx, const FtsQueryLiteral& lit,
                       const RelationHandle& index) {
  TermPostings t;
  t.starts.push_back(0);
  visit_postings(tx, lit, index, [&](ByteView src, ByteView value) {
    t.rows.emplace_back(src);
    read_positions(value, &t.positions);
    t.starts.push_back(static_cast<std::uint32_t>(t.positions.size()));
  });
  return t;
}

// The decoded postings of the terms searched in one committed state of an index, kept across
// scripts (IndexCaches), at most kFtsPostingsBudgetBytes of them.
struct FtsPostingsCache final : IndexCacheContent {
  std::map<std::pair<std::string, bool>, TermPostings> terms;  // (text, prefix)
  std::size_t bytes = 0;
};

constexpr std::size_t kFtsPostingsBudgetBytes = std::size_t{256} << 20;

struct Scorer {
  const ScriptTx& tx;
  const RelationHandle& index;
  FtsScoreKind kind;
  std::uint64_t n_docs;
  FtsPostingsCache* cache = nullptr;  // none: every term is read for this search alone
  std::vector<std::unique_ptr<TermPostings>> own{};

  double weight(std::size_t n) const { return kind == FtsScoreKind::TfIdf ? idf(n_docs, n) : 1.0; }

  const TermPostings& postings(const FtsQueryLiteral& lit) {
    if (cache == nullptr)
      return *own.emplace_back(std::make_unique<TermPostings>(read_term(tx, lit, index)));
    const std::pair<std::string, bool> key{lit.text, lit.prefix};
    auto it = cache->terms.find(key);
    if (it == cache->terms.end()) {
      TermPostings t = read_term(tx, lit, index);
      cache->bytes += t.bytes() + key.first.size();
      it = cache->terms.emplace(key, std::move(t)).first;
    }
    return it->second;
  }

  // The postings of a literal by row: entries (row, posting index), of a prefix literal the last
  // posting of each row in scan order.
  std::vector<std::pair<Bytes, std::size_t>> by_row(const FtsQueryLiteral& lit,
                                                    const TermPostings& t) const {
    std::vector<std::pair<Bytes, std::size_t>> rows;
    rows.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) rows.emplace_back(t.rows[i], i);
    if (lit.prefix) {
      sort_rows(rows);
      keep_last(rows);
    }
    return rows;
  }

  RowScores literal(const FtsQueryLiteral& lit) {
    const TermPostings& t = postings(lit);
    RowScores out;
    if (!lit.prefix) {
      out.reserve(t.size());
      for (std::size_t i = 0; i < t.size(); ++i) {
        out.emplace_back(t.rows[i], static_cast<double>(t.positions_of(i).size()));
      }
    } else {
      for (auto& [row, i] : by_row(lit, t)) {
        out.emplace_back(std::move(row), static_cast<double>(t.positions_of(i).size()));
      }
    }
    if (out.empty()) return out;
    const double w = weight(out.size());
    for (auto& [key, score] : out) score = score * w * lit.booster;
    return out;
  }

  RowScores near(const FtsQueryNear& group) {
    RowScores out;
    if (group.terms.empty()) return out;
    // The rows still in the group, ascending, each with its run of positions in `pool`.
    struct Held {
      Bytes row;
      std::uint32_t at, len;
    };
    std::vector<Held> acc;
    std::vector<std::uint32_t> pool;
    {
      const TermPostings& first = postings(group.terms[0]);
      for (auto& [row, i] : by_row(group.terms[0], first)) {
        const auto p = first.positions_of(i);
        acc.push_back({std::move(row), static_cast<std::uint32_t>(pool.size()),
                       static_cast<std::uint32_t>(p.size())});
        pool.insert(pool.end(), p.begin(), p.end());
      }
    }
    std::vector<Held> next;
    std::vector<std::uint32_t> next_pool;
    std::vector<bool> taken;
    for (std::size_t i = 1; i < group.terms.size(); ++i) {
      // Each row of `acc` meets the first posting of this literal for it, in scan order; later
      // ones find it taken.
      const TermPostings& t = postings(group.terms[i]);
      taken.assign(acc.size(), false);
      next.clear();
      next_pool.clear();
      for (std::size_t j = 0; j < t.size(); ++j) {
        const Bytes& src = t.rows[j];
        auto it = std::lower_bound(acc.begin(), acc.end(), src,
                                   [](const Held& e, const Bytes& k) { return e.row < k; });
        if (it == acc.end() || it->row != src) continue;
        const std::size_t at = static_cast<std::size_t>(it - acc.begin());
        if (taken[at]) continue;
        taken[at] = true;
        const std::size_t start = next_pool.size();
        for (std::uint32_t k = 0; k < it->len; ++k) {
          const std::uint32_t v = pool[it->at + k];
          for (std::uint32_t w : t.positions_of(j)) {
            if (w > v ? w - v <= group.distance : v - w <= group.distance) {
              next_pool.push_back(w > v ? v : w);
            }
          }
        }
        const auto first = next_pool.begin() + static_cast<std::ptrdiff_t>(start);
        std::sort(first, next_pool.end());
        next_pool.erase(std::unique(first, next_pool.end()), next_pool.end());
        const std::size_t kept = next_pool.size() - start;
        if (kept > 0) {
          next.push_back(
              {it->row, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(kept)});
        }
      }
      std::stable_sort(next.begin(), next.end(),
                       [](const Held& a, const Held& b) { return a.row < b.row; });
      std::swap(acc, next);
      std::swap(pool, next_pool);
    }
    double boost = 0;
    for (const auto& t : group.terms) boost += t.booster;
    const double w = weight(acc.size());
    out.reserve(acc.size());
    for (Held& h : acc) {
      out.emplace_back(std::move(h.row), boost * (static_cast<double>(h.len) * w));
    }
    return out;
  }

  RowScores eval(const FtsQueryExpr& e) {
    if (auto* l = std::get_if<FtsQueryLiteral>(&e.node)) return literal(*l);
    if (auto* n = std::get_if<FtsQueryNear>(&e.node)) return near(*n);
    if (auto* a = std::get_if<FtsQueryExpr::And>(&e.node)) {
      if (a->items.empty()) return {};
      RowScores acc = eval(a->items[0]);
      for (std::size_t i = 1; i < a->items.size(); ++i) {
        const RowScores next = eval(a->items[i]);
        RowScores both;
        auto x = acc.begin();
        auto y = next.begin();
        while (x != acc.end() && y != next.end()) {
          if (x->first < y->first) {
            ++x;
          } else if (y->first < x->first) {
            ++y;
          } else {
            both.emplace_back(std::move(x->first), x->second + y->second);
            ++x;
            ++y;
          }
        }
        acc = std::move(both);
      }
      return acc;
    }
    if (auto* o = std::get_if<FtsQueryExpr::Or>(&e.node)) {
      RowScores acc;
      for (const auto& item : o->items) {
        RowScores next = eval(item);
        RowScores merged;
        merged.reserve(acc.size() + next.size());
        auto x = acc.begin();
        auto y = next.begin();
        while (x != acc.end() || y != next.end()) {
          if (y == next.end() || (x != acc.end() && x->first < y->first)) {
            merged.push_back(std::move(*x++));
          } else if (x == acc.end() || y->first < x->first) {
            merged.push_back(std::move(*y++));
          } else {
            // The larger of the two; a NaN loses to any number.
            double score = x->second;
            if (std::isnan(score) || y->second > score) {
              if (!std::isnan(y->second)) score = y->second;
            }
            merged.emplace_back(std::move(x->first), score);
            ++x;
            ++y;
          }
        }
        acc = std::move(merged);
      }
      return acc;
    }
    const auto& sides = std::get<FtsQueryExpr::Not>(e.node).sides;
    if (sides.size() != 2) return {};
    RowScores acc = eval(sides[0]);
    const RowScores drop = eval(sides[1]);
    RowScores kept;
    auto y = drop.begin();
    for (auto& entry : acc) {
      while (y != drop.end() && y->first < entry.first) ++y;
      if (y == drop.end() || y->first != entry.first) kept.push_back(std::move(entry));
    }
    return kept;
  }
};

}  // namespace

bool fts_document(std::span<const DataValue> row, const IndexExtractor& extractor, DataValue& out) {
  out = eval_bytecode(extractor.code, row, *extractor.stack);
  if (out.is_null()) return false;
  if (out.as_str()) return true;
  throw report_fts_extract_error(data_value_text(out));
}

bool FtsDocumentPostings::analyse(std::span<const DataValue> row, const IndexExtractor& extractor,
                                  const TokenPipeline& pipeline) {
  texts_.clear();
  tokens_.clear();
  token_from_.clear();
  token_to_.clear();
  token_pos_.clear();
  words_.clear();
  from_.clear();
  to_.clear();
  pos_.clear();
  DataValue doc;
  if (!fts_document(row, extractor, doc)) return false;
  // Every token with its offsets and position, its text appended to one buffer.
  auto stream = pipeline.analyse_text(*doc.as_str());
  while (stream->move_next()) {
    const TextToken& t = stream->current_token();
    tokens_.push_back(
        {static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(t.text.size()), 0});
    token_from_.push_back(static_cast<std::int64_t>(t.offset_from));
    token_to_.push_back(static_cast<std::int64_t>(t.offset_to));
    token_pos_.push_back(static_cast<std::int64_t>(t.position));
    texts_ += t.text;
  }
  auto text_of = [&](std::uint32_t i) {
    return std::string_view(texts_).substr(tokens_[i].text_at, tokens_[i].text_len);
  };
  // Grouped by text, in the order emitted within each text: compared by the first eight bytes
  // (big-endian, zero-padded: the order of the texts where they differ) before the whole texts.
  order_.resize(tokens_.size());
  for (std::uint32_t i = 0; i < order_.size(); ++i) {
    const std::string_view t = text_of(i);
    std::uint64_t head = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      head = head << 8 | (k < t.size() ? static_cast<unsigned char>(t[k]) : 0u);
    }
    tokens_[i].head = head;
    order_[i] = i;
  }
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (tokens_[a].head != tokens_[b].head) return tokens_[a].head < tokens_[b].head;
    const int c = text_of(a).compare(text_of(b));
    return c < 0 || (c == 0 && a < b);
  });
  for (std::size_t k = 0; k < order_.size(); ++k) {
    const std::uint32_t t = order_[k];
    if (k == 0 || text_of(order_[k - 1]) != text_of(t)) {
      words_.push_back({tokens_[t].text_at, tokens_[t].text_len, from_.size(), 0});
    }
    ++words_.back().count;
    from_.push_back(token_from_[t]);
    to_.push_back(token_to_[t]);
    pos_.push_back(token_pos_[t]);
  }
  return true;
}

char* fts_value::put_msgpack_int(char* p, std::int64_t x) {
  auto be = [&p](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto u = static_cast<std::uint64_t>(x);
  if (x >= 0) {
    if (u < 128) {
      *p++ = static_cast<char>(u);
    } else if (u < 256) {
      *p++ = static_cast<char>(0xCC);
      be(u, 1);
    } else if (u < 65536) {
      *p++ = static_cast<char>(0xCD);
      be(u, 2);
    } else if (u < (std::uint64_t{1} << 32)) {
      *p++ = static_cast<char>(0xCE);
      be(u, 4);
    } else {
      *p++ = static_cast<char>(0xCF);
      be(u, 8);
    }
  } else if (x >= -32) {
    *p++ = static_cast<char>(u & 0xFF);
  } else if (x >= -128) {
    *p++ = static_cast<char>(0xD0);
    be(u, 1);
  } else if (x >= -32768) {
    *p++ = static_cast<char>(0xD1);
    be(u, 2);
  } else if (x >= -2147483648LL) {
    *p++ = static_cast<char>(0xD2);
    be(u, 4);
  } else {
    *p++ = static_cast<char>(0xD3);
    be(u, 8);
  }
  return p;
}

void fts_append_posting_value(Bytes& out, ByteView id, std::span<const std::int64_t> from,
                              std::span<const std::int64_t> to,
                              std::span<const std::int64_t> positions, std::int64_t token_count) {
  if (to.size() != from.size() || positions.size() != from.size()) {
    internal_error("a posting's lists differ in length");
  }
  const std::size_t n = from.size();
  const std::span<const std::int64_t> lists[] = {from, to, positions};
  std::size_t list = 0, at = 0;
  fts_append_posting_value_of(
      out, id, n,
      [&] {
        if (at == n) {
          ++list;
          at = 0;
        }
        return lists[list][at++];
      },
      token_count);
}

void fts_put_document(ScriptTx& tx, std::span<const DataValue> row, const IndexExtractor& extractor,
                      const TokenPipeline& pipeline, std::size_t num_keys,
                      const RelationHandle& index) {
  tx.note_written(index.id.id);
  FtsDocumentPostings doc;
  if (!doc.analyse(row, extractor, pipeline)) return;
  // A key is the relation id, the encoded word and the encoding of each key value. Words come in
  // ascending order and the encoding keeps it, so the keys are written in key order, which the
  // stores take best.
  Bytes src;
  for (std::size_t i = 0; i < num_keys; ++i) encode_value_key(src, row[i]);
  const Bytes id = relation_id_bytes(index.id);
  Bytes key, value;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    key = id;
    encode_value_key(key, DataValue::str(doc.word(i)));
    key += src;
    value.clear();
    fts_append_posting_value(value, id, doc.from(i), doc.to(i), doc.positions(i),
                             doc.token_count());
    tx.storage().put(key, value);
  }
}

void fts_remove_document(ScriptTx& tx, std::span<const DataValue> row,
                         const IndexExtractor& extractor, const TokenPipeline& pipeline,
                         std::size_t num_keys, const RelationHandle& index) {
  tx.note_written(index.id.id);
  DataValue doc;
  if (!fts_document(row, extractor, doc)) return;
  std::unordered_set<std::string> words;
  auto stream = pipeline.analyse_text(*doc.as_str());
  while (stream->move_next()) words.insert(stream->current_token().text);
  for (const auto& word : words) {
    tx.storage().del(encode_key_for_store(index, index_key(word, row, num_keys)));
  }
}

std::vector<FtsPosting> fts_term_postings(const ScriptTx& tx, const FtsQueryLiteral& lit,
                                          const RelationHandle& index) {
  std::vector<FtsPosting> out;
  const std::size_t num_keys = index.metadata.keys.size() - 1;
  visit_postings(tx, lit, index, [&](ByteView src, ByteView value) {
    FtsPosting p;
    p.src_key = decode_src_key(src, num_keys);
    read_positions(value, &p.positions);
    out.push_back(std::move(p));
  });
  return out;
}

ErrorReport report_fts_score_kind_not_string() {
  return adhoc_error("Score kind for FTS must be a string");
}

FtsScoreKind fts_score_kind_from_value(const DataValue& v) {
  auto s = v.as_str();
  if (!s) throw report_fts_score_kind_not_string();
  if (*s == "tf_idf") return FtsScoreKind::TfIdf;
  if (*s == "tf") return FtsScoreKind::Tf;
  throw adhoc_error("Unknown score kind for FTS: " + std::string(*s));
}

FtsScoreMap fts_search(const ScriptTx& tx, const FtsQueryExpr& expr, const RelationHandle& index,
                       FtsScoreKind kind, std::uint64_t n_docs) {
  FtsScoreMap out;
  const std::size_t num_keys = index.metadata.keys.size() - 1;
  Scorer scorer{tx, index, kind, n_docs};
  for (auto& [key, score] : scorer.eval(expr)) {
    out.emplace(decode_src_key(key, num_keys), score);
  }
  return out;
}

namespace {

struct RowCount final : IndexCacheContent {
  std::optional<std::uint64_t> n;
};

}  // namespace

std::uint64_t cached_relation_row_count(RowCountCache& cache, const RelationHandle& relation,
                                        const ScriptTx& tx) {
  if (auto it = cache.find(relation.name); it != cache.end()) return it->second;
  // Counted once per committed state of the relation when this transaction reads one.
  IndexCaches::Lease lease;
  if (tx.index_caches && !relation.is_temp) {
    const std::uint64_t deps[] = {relation.id.id};
    lease = tx.index_caches->lease(tx, IndexCacheKind::RowCount, relation.id.id, deps);
  }
  RowCount* kept = nullptr;
  if (lease) kept = &lease.get<RowCount>([] { return std::make_unique<RowCount>(); });
  std::uint64_t n = 0;
  if (kept && kept->n) {
    n = *kept->n;
  } else {
    n = tx.storage().range_count(relation_id_bytes(relation.id),
                                 relation_id_upper_bytes(relation.id));
    if (kept) kept->n = n;
  }
  cache.emplace(relation.name, n);
  return n;
}

std::vector<Tuple> fts_search_rows(const ScriptTx& tx, std::string_view query_text,
                                   const FtsSearchParams& p, const TokenPipeline& pipeline,
                                   std::vector<DataValue>& stack, RowCountCache& counts) {
  FtsQueryExpr expr = fts_expr_flatten(fts_expr_tokenize(parse_fts_query(query_text), pipeline));
  std::vector<Tuple> out;
  if (fts_expr_is_empty(expr)) return out;
  const std::uint64_t n_docs =
      p.kind == FtsScoreKind::TfIdf ? cached_relation_row_count(counts, *p.base, tx) : 0;
  // Terms as decoded by earlier searches of the same committed state, when this transaction may
  // read it.
  IndexCaches::Lease lease;
  if (tx.index_caches && !p.base->is_temp) {
    const std::uint64_t deps[] = {p.base->id.id, p.index->id.id};
    lease = tx.index_caches->lease(tx, IndexCacheKind::FtsPostings, p.index->id.id, deps);
  }
  Scorer scorer{tx, *p.index, p.kind, n_docs};
  if (lease) {
    scorer.cache =
        &lease.get<FtsPostingsCache>([] { return std::make_unique<FtsPostingsCache>(); });
    if (scorer.cache->bytes > kFtsPostingsBudgetBytes) {
      scorer.cache->terms.clear();
      scorer.cache->bytes = 0;
    }
  }
  RowScores ranked = scorer.eval(expr);
  // Highest first (NaN lowest); rows of equal score in key order.
  auto rank = [](double s) { return std::isnan(s) ? -HUGE_VAL : s; };
  auto better = [&](const auto& a, const auto& b) {
    const double x = rank(a.second), y = rank(b.second);
    return x > y || (x == y && a.first < b.first);
  };
  if (p.filter.empty() && p.k && ranked.size() > *p.k) {
    // Only the k best are fetched: order those alone.
    const auto cut = ranked.begin() + static_cast<std::ptrdiff_t>(*p.k);
    std::nth_element(ranked.begin(), cut, ranked.end(), better);
    ranked.resize(*p.k);
  }
  std::sort(ranked.begin(), ranked.end(), better);
  const std::size_t num_keys = p.index->metadata.keys.size() - 1;
  for (auto& [key, score] : ranked) {
    if (p.k && out.size() >= *p.k) break;
    auto row = relation_get(*p.base, tx, decode_src_key(key, num_keys));
    if (!row) throw adhoc_error("corrupted index");
    if (p.bind_score) row->push_back(DataValue::from_float(score));
    if (!p.filter.empty() && !eval_bytecode_pred(p.filter, *row, stack, p.filter_span)) continue;
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace drelm
