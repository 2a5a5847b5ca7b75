// The full-text index (contract in fts_index.hpp).
#include "runtime/fts_index.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "data/errors.hpp"
#include "data/memcmp.hpp"
#include "data/msgpack.hpp"
#include "data/value_msgpack.hpp"
#include "drelm/error.hpp"
#include "parse/parse_fts.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {
namespace {

// The document text of `row`, or none for Null.
std::optional<std::string> document_text(std::span<const DataValue> row, const IndexExtractor& ex) {
  DataValue v = eval_bytecode(ex.code, row, *ex.stack);
  if (v.is_null()) return std::nullopt;
  if (auto s = v.as_str()) return std::string(*s);
  throw report_fts_extract_error(data_value_text(v));
}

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

// Calls `fn(src_key, positions)` for each posting of the term in key order, reading raw entries:
// of a posting's value [from, to, positions, count] only the positions are decoded, and of its
// key the word only for a prefix term.
template <class Fn>
void for_each_posting(const ScriptTx& tx, const FtsQueryLiteral& lit, const RelationHandle& index,
                      Fn&& fn) {
  // An exact term's rows all begin with the encoded word; a prefix term's words lie between the
  // prefix and the prefix followed by U+10FFFF.
  const Bytes lower = encode_partial_key_for_store(index, Tuple{DataValue::str(lit.text)});
  const Bytes upper =
      lit.prefix
          ? encode_partial_key_for_store(index, Tuple{DataValue::str(lit.text + "\xF4\x8F\xBF\xBF")})
          : lower + '\xFF';
  auto seq = tx.storage().range_scan(lower, upper);
  const std::size_t key_len = index.metadata.keys.size();
  Tuple src_key;
  while (auto kv = seq->next()) {
    std::string_view rest(kv->first);
    if (rest.size() < lower.size()) corrupt_posting();
    if (lit.prefix) {
      rest.remove_prefix(8);
      const DataValue word = decode_value_key(rest);
      const auto text = word.as_str();
      if (!text) corrupt_posting();
      if (!text->starts_with(lit.text)) break;
    } else {
      rest.remove_prefix(lower.size());  // the encoded word itself
    }
    src_key.clear();
    src_key.reserve(key_len - 1);
    for (std::size_t i = 1; i < key_len; ++i) src_key.push_back(decode_value_key(rest));
    if (!rest.empty()) corrupt_posting();
    if (kv->second.size() < 8) corrupt_posting();
    MsgpackReader r(std::string_view(kv->second).substr(8));
    const MpHeader h = r.read_header();
    if (h.kind != MpKind::Array || h.len != 4) corrupt_posting();
    r.enter();
    r.skip_item();
    r.skip_item();
    const DataValue pos = data_value_from_msgpack(r);
    r.leave();
    if (!pos.is_list()) corrupt_posting();
    fn(src_key, pos.get_list());
  }
}

std::uint32_t position_of(const DataValue& v) {
  if (!v.is_int()) corrupt_posting();
  return static_cast<std::uint32_t>(v.get_int());
}

struct Scorer {
  const ScriptTx& tx;
  const RelationHandle& index;
  FtsScoreKind kind;
  std::uint64_t n_docs;

  double weight(std::size_t n) const { return kind == FtsScoreKind::TfIdf ? idf(n_docs, n) : 1.0; }

  FtsScoreMap literal(const FtsQueryLiteral& lit) const {
    // Each row's occurrence count first (a prefix term may have several postings per row, the
    // last in key order counts); the map's size is then the number of rows matched.
    FtsScoreMap out;
    for_each_posting(tx, lit, index, [&](Tuple& src_key, std::span<const DataValue> positions) {
      for (const DataValue& v : positions) position_of(v);
      out.insert_or_assign(std::move(src_key), static_cast<double>(positions.size()));
    });
    if (out.empty()) return out;
    const double w = weight(out.size());
    for (auto& [key, score] : out) score = score * w * lit.booster;
    return out;
  }

  FtsScoreMap near(const FtsQueryNear& group) const {
    using Positions = std::vector<std::uint32_t>;
    std::unordered_map<Tuple, Positions, TupleHash> acc;
    FtsScoreMap out;
    if (group.terms.empty()) return out;
    for (auto& p : fts_term_postings(tx, group.terms[0], index)) acc[p.src_key] = p.positions;
    for (std::size_t i = 1; i < group.terms.size(); ++i) {
      std::unordered_map<Tuple, Positions, TupleHash> next;
      for (auto& p : fts_term_postings(tx, group.terms[i], index)) {
        auto it = acc.find(p.src_key);
        if (it == acc.end()) continue;
        Positions old = std::move(it->second);
        acc.erase(it);
        std::unordered_set<std::uint32_t> kept;
        for (std::uint32_t v : old) {
          for (std::uint32_t w : p.positions) {
            if (w > v ? w - v <= group.distance : v - w <= group.distance) {
              kept.insert(w > v ? v : w);
            }
          }
        }
        if (!kept.empty()) next[p.src_key] = Positions(kept.begin(), kept.end());
      }
      acc = std::move(next);
    }
    double boost = 0;
    for (const auto& t : group.terms) boost += t.booster;
    const double w = weight(acc.size());
    for (auto& [key, positions] : acc) {
      out.emplace(key, boost * (static_cast<double>(positions.size()) * w));
    }
    return out;
  }

  FtsScoreMap eval(const FtsQueryExpr& e) const {
    if (auto* l = std::get_if<FtsQueryLiteral>(&e.node)) return literal(*l);
    if (auto* n = std::get_if<FtsQueryNear>(&e.node)) return near(*n);
    if (auto* a = std::get_if<FtsQueryExpr::And>(&e.node)) {
      if (a->items.empty()) return {};
      FtsScoreMap acc = eval(a->items[0]);
      for (std::size_t i = 1; i < a->items.size(); ++i)
        acc = fts_score_intersect(std::move(acc), eval(a->items[i]));
      return acc;
    }
    if (auto* o = std::get_if<FtsQueryExpr::Or>(&e.node)) {
      FtsScoreMap acc;
      for (const auto& item : o->items) {
        for (auto& [key, score] : eval(item)) {
          auto [it, fresh] = acc.try_emplace(key, score);
          if (!fresh && (std::isnan(it->second) || score > it->second)) {
            if (!std::isnan(score)) it->second = score;
          }
        }
      }
      return acc;
    }
    const auto& sides = std::get<FtsQueryExpr::Not>(e.node).sides;
    if (sides.size() != 2) return {};
    FtsScoreMap acc = eval(sides[0]);
    for (const auto& [key, score] : eval(sides[1])) acc.erase(key);
    return acc;
  }
};

}  // namespace

void fts_put_document(ScriptTx& tx, std::span<const DataValue> row, const IndexExtractor& extractor,
                      const TokenPipeline& pipeline, std::size_t num_keys,
                      const RelationHandle& index) {
  auto text = document_text(row, extractor);
  if (!text) return;
  struct Lists {
    std::vector<DataValue> from, to, pos;
  };
  std::unordered_map<std::string, Lists> words;
  std::int64_t count = 0;
  auto stream = pipeline.analyse_text(*text);
  while (stream->move_next()) {
    const TextToken& t = stream->current_token();
    ++count;
    Lists& l = words[t.text];
    l.from.push_back(DataValue::from_int(static_cast<std::int64_t>(t.offset_from)));
    l.to.push_back(DataValue::from_int(static_cast<std::int64_t>(t.offset_to)));
    l.pos.push_back(DataValue::from_int(static_cast<std::int64_t>(t.position)));
  }
  for (auto& [word, l] : words) {
    const Tuple key = index_key(word, row, num_keys);
    const Tuple val = {DataValue::list(std::move(l.from)), DataValue::list(std::move(l.to)),
                       DataValue::list(std::move(l.pos)), DataValue::from_int(count)};
    tx.storage().put(encode_key_for_store(index, key), encode_val_only_for_store(index, val));
  }
}

void fts_remove_document(ScriptTx& tx, std::span<const DataValue> row,
                         const IndexExtractor& extractor, const TokenPipeline& pipeline,
                         std::size_t num_keys, const RelationHandle& index) {
  auto text = document_text(row, extractor);
  if (!text) return;
  std::unordered_set<std::string> words;
  auto stream = pipeline.analyse_text(*text);
  while (stream->move_next()) words.insert(stream->current_token().text);
  for (const auto& word : words) {
    tx.storage().del(encode_key_for_store(index, index_key(word, row, num_keys)));
  }
}

std::vector<FtsPosting> fts_term_postings(const ScriptTx& tx, const FtsQueryLiteral& lit,
                                          const RelationHandle& index) {
  std::vector<FtsPosting> out;
  for_each_posting(tx, lit, index, [&](Tuple& src_key, std::span<const DataValue> positions) {
    FtsPosting p;
    p.src_key = std::move(src_key);
    p.positions.reserve(positions.size());
    for (const DataValue& v : positions) p.positions.push_back(position_of(v));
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
  return Scorer{tx, index, kind, n_docs}.eval(expr);
}

std::uint64_t cached_relation_row_count(RowCountCache& cache, const RelationHandle& relation,
                                        const ScriptTx& tx) {
  if (auto it = cache.find(relation.name); it != cache.end()) return it->second;
  const std::uint64_t n = tx.storage().range_count(relation_id_bytes(relation.id),
                                                   relation_id_upper_bytes(relation.id));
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
  FtsScoreMap scores = fts_search(tx, expr, *p.index, p.kind, n_docs);
  std::vector<std::pair<Tuple, double>> ranked(std::make_move_iterator(scores.begin()),
                                               std::make_move_iterator(scores.end()));
  auto rank = [](double s) { return std::isnan(s) ? -HUGE_VAL : s; };
  auto better = [&](const auto& a, const auto& b) { return rank(a.second) > rank(b.second); };
  if (p.filter.empty() && p.k && ranked.size() > *p.k) {
    // Only the k best are fetched: order those alone.
    const auto cut = ranked.begin() + static_cast<std::ptrdiff_t>(*p.k);
    std::nth_element(ranked.begin(), cut, ranked.end(), better);
    ranked.resize(*p.k);
  }
  std::sort(ranked.begin(), ranked.end(), better);
  for (auto& [key, score] : ranked) {
    if (p.k && out.size() >= *p.k) break;
    auto row = relation_get(*p.base, tx, key);
    if (!row) throw adhoc_error("corrupted index");
    if (p.bind_score) row->push_back(DataValue::from_float(score));
    if (!p.filter.empty() && !eval_bytecode_pred(p.filter, *row, stack, p.filter_span)) continue;
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace drelm
