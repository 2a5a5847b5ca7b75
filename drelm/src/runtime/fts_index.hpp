#pragma once
// The full-text index: the postings of one base relation in its index relation "<base>:<index>",
// one row per (word, base row) with key [word, the base row's key values] and value
// [offset_from list, offset_to list, position list, total token count], and the search over them.
//
// Contract:
// - Every operation runs on the caller's thread inside the caller's transaction. A search keeps
//   the postings it decodes and the base relation's row count in the database's index caches
//   (index_cache.hpp) for the committed state it reads, when the transaction may read that
//   state; a write of the relation or its index drops them at its commit. Errors (extractor,
//   encoding, storage) are thrown unchanged and leave the writes already made in the
//   transaction, which the caller then abandons.
// - A document is the extractor's value over the whole base row: Null indexes (or removes)
//   nothing; a string is the text; any other value fails with FtsExtractError
//   ("eval::fts::extractor::invalid_return_type").
// - Scores: a literal scores occurrences x weight x booster, a proximity group the summed boosters
//   x retained positions x weight, And sums, Or keeps the larger, Not drops the excluded keys.
//   The weight is 1 for "tf" and, for "tf_idf", ln(1 + (N - n + 0.5) / (n + 0.5)) with N the
//   base relation's row count and n the number of distinct base rows the literal or group
//   matches.
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/relation_handle.hpp"
#include "expr/eval.hpp"
#include "fts/pipeline.hpp"
#include "fts/query_analysis.hpp"
#include "runtime/script_tx.hpp"
#include "syntax/fts_query.hpp"

namespace drelm {

// The compiled extractor of an index and the caller's reusable evaluation stack.
struct IndexExtractor {
  std::span<const Bytecode> code;
  std::vector<DataValue>* stack;
};

// The document of `row` into `out`, which then holds a string; false when it is Null. Any other
// value is the extractor error.
bool fts_document(std::span<const DataValue> row, const IndexExtractor& extractor, DataValue& out);

// Writes the postings of `row` (all columns, the first `num_keys` being the key). Words of an
// earlier version of the row are not removed: replace a row by removing its old version first.
void fts_put_document(ScriptTx& tx, std::span<const DataValue> row, const IndexExtractor& extractor,
                      const TokenPipeline& pipeline, std::size_t num_keys,
                      const RelationHandle& index);
// The index rows of one document at a time, in buffers kept from one document to the next:
// after `analyse`, each distinct word of the document in ascending byte order, with the start
// offsets, end offsets and positions of its occurrences (in the order the tokens came), and the
// document's token count. Nothing is written.
class FtsDocumentPostings {
 public:
  // Analyses the document of `row` (extractor errors are thrown); false, with no words, when the
  // document is Null.
  bool analyse(std::span<const DataValue> row, const IndexExtractor& extractor,
               const TokenPipeline& pipeline);
  std::size_t size() const { return words_.size(); }
  std::int64_t token_count() const { return static_cast<std::int64_t>(tokens_.size()); }
  std::string_view word(std::size_t i) const {
    return std::string_view(texts_).substr(words_[i].text_at, words_[i].text_len);
  }
  // The occurrences of word i: start offsets, end offsets and positions, as many of each.
  std::span<const std::int64_t> from(std::size_t i) const { return column(from_, i); }
  std::span<const std::int64_t> to(std::size_t i) const { return column(to_, i); }
  std::span<const std::int64_t> positions(std::size_t i) const { return column(pos_, i); }

 private:
  struct Token {
    std::uint32_t text_at, text_len;  // in texts_
    std::uint64_t head;               // the first eight bytes of the text, for sorting
  };
  struct Word {
    std::uint32_t text_at, text_len;  // in texts_
    std::size_t first, count;         // of its occurrences in from_, to_ and pos_
  };
  std::span<const std::int64_t> column(const std::vector<std::int64_t>& c, std::size_t i) const {
    return std::span(c).subspan(words_[i].first, words_[i].count);
  }

  std::string texts_;
  std::vector<Token> tokens_;
  std::vector<std::int64_t> token_from_, token_to_, token_pos_;
  std::vector<std::uint32_t> order_;
  std::vector<Word> words_;
  std::vector<std::int64_t> from_, to_, pos_;
};

// The most bytes `fts_append_posting_value` appends for an `id` of `id_size` bytes and a word
// that occurs `n` times in the document.
inline std::size_t fts_posting_value_room(std::size_t id_size, std::size_t n);

// Appends the stored value of an index row: `id` (the index relation's), then the four values
// [start offsets, end offsets, positions, token count] in the tagged MessagePack form of stored
// rows.
void fts_append_posting_value(Bytes& out, ByteView id, std::span<const std::int64_t> from,
                              std::span<const std::int64_t> to,
                              std::span<const std::int64_t> positions, std::int64_t token_count);

// As fts_append_posting_value, of a word that occurs `n` times: `next()` gives the n start
// offsets, then the n end offsets, then the n positions.
template <class Next>
void fts_append_posting_value_of(Bytes& out, ByteView id, std::size_t n, Next&& next,
                                 std::int64_t token_count);

namespace fts_value {
// Fixed by the stored form: each Int is the map {"Num": {"Int": x}}, each list {"List": [...]},
// as encode_val_only_for_store writes them.
inline constexpr std::string_view kTaggedInt = "\x81\xA3Num\x81\xA3Int";
inline constexpr std::string_view kTaggedList = "\x81\xA4List";
inline constexpr std::size_t kIntRoom = kTaggedInt.size() + 9;
inline constexpr std::size_t kListRoom = kTaggedList.size() + 5;

// Appends x as MsgpackWriter::sint writes it, at `p`, which has room for 9 bytes.
char* put_msgpack_int(char* p, std::int64_t x);

// Appends the tagged Int x at `p`, which has room for kIntRoom bytes.
inline char* put_int(char* p, std::int64_t x) {
  std::memcpy(p, kTaggedInt.data(), kTaggedInt.size());  // a fixed size: copied inline
  p += kTaggedInt.size();
  if (x >= 0 && x < 128) {
    *p++ = static_cast<char>(x);  // the one-byte form, most offsets and positions
    return p;
  }
  return put_msgpack_int(p, x);
}

// Appends the head of a tagged list of `n` items at `p`, which has room for kListRoom bytes:
// the array header as MsgpackWriter::array_header writes it (a list of one document's tokens
// has fewer than 2^32 items).
inline char* put_list_head(char* p, std::size_t n) {
  std::memcpy(p, kTaggedList.data(), kTaggedList.size());
  p += kTaggedList.size();
  if (n < 16) {
    *p++ = static_cast<char>(0x90 + n);
  } else if (n < 65536) {
    *p++ = static_cast<char>(0xDC);
    *p++ = static_cast<char>(n >> 8);
    *p++ = static_cast<char>(n & 0xFF);
  } else {
    *p++ = static_cast<char>(0xDD);
    for (int i = 3; i >= 0; --i) *p++ = static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  return p;
}
}  // namespace fts_value

inline std::size_t fts_posting_value_room(std::size_t id_size, std::size_t n) {
  using fts_value::kIntRoom, fts_value::kListRoom;
  return id_size + 1 + 3 * kListRoom + (3 * n + 1) * kIntRoom;
}

template <class Next>
void fts_append_posting_value_of(Bytes& out, ByteView id, std::size_t n, Next&& next,
                                 std::int64_t token_count) {
  // Straight from the integers: room for the longest form is made first (left unfilled, as
  // every byte kept is written here), and what is left over cut at the end.
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + fts_posting_value_room(id.size(), n), [&](char* base, std::size_t) {
    char* p = base + at;
    std::memcpy(p, id.data(), id.size());
    p += id.size();
    *p++ = static_cast<char>(0x94);  // an array of four
    for (int list = 0; list < 3; ++list) {
      p = fts_value::put_list_head(p, n);
      for (std::size_t k = 0; k < n; ++k) p = fts_value::put_int(p, next());
    }
    p = fts_value::put_int(p, token_count);
    return static_cast<std::size_t>(p - base);
  });
}

// Deletes the postings of `row`, found by analysing its document again.
void fts_remove_document(ScriptTx& tx, std::span<const DataValue> row,
                         const IndexExtractor& extractor, const TokenPipeline& pipeline,
                         std::size_t num_keys, const RelationHandle& index);

struct FtsPosting {
  Tuple src_key;                         // the base row's key
  std::vector<std::uint32_t> positions;  // of the word's occurrences
};

// The postings of a term in key order: of the word itself, or of every word that begins with the
// text of a prefix literal.
std::vector<FtsPosting> fts_term_postings(const ScriptTx& tx, const FtsQueryLiteral& lit,
                                          const RelationHandle& index);

enum class FtsScoreKind : std::uint8_t { TfIdf, Tf };

// The score kind of a search's `score_kind` option: "tf_idf" or "tf". Another text fails with
// "Unknown score kind for FTS: <text>", any other value with "Score kind for FTS must be a string".
FtsScoreKind fts_score_kind_from_value(const DataValue& v);
ErrorReport report_fts_score_kind_not_string();

// Every base row key matched by `expr` (analysed and flattened; never an empty And or Near),
// with its score. `n_docs` is N, read only for tf_idf.
FtsScoreMap fts_search(const ScriptTx& tx, const FtsQueryExpr& expr, const RelationHandle& index,
                       FtsScoreKind kind, std::uint64_t n_docs);

// Row counts of relations by name, kept for one search operation.
using RowCountCache = std::map<std::string, std::uint64_t, std::less<>>;
// The number of rows of `relation`, counted once per cache.
std::uint64_t cached_relation_row_count(RowCountCache& cache, const RelationHandle& relation,
                                        const ScriptTx& tx);

// What a full-text search join asks.
struct FtsSearchParams {
  const RelationHandle* base = nullptr;
  const RelationHandle* index = nullptr;
  FtsScoreKind kind = FtsScoreKind::TfIdf;
  std::optional<std::uint64_t> k;    // at most this many rows; none: all
  bool bind_score = false;           // append the score (a Float) to each row
  std::span<const Bytecode> filter;  // empty: no filter; else evaluated over the extended row
  SourceSpan filter_span;
};

// The whole search of one query text: parse (its error is thrown), analyse and flatten (an empty
// query gives no rows), score, rank by score (highest first, ties in no defined order), cut to k
// when there is no filter, then fetch each base row ("corrupted index" when one is missing),
// append the score when asked, filter (a non-Bool is eval::predicate_not_bool at the filter's
// span) and stop at k rows.
std::vector<Tuple> fts_search_rows(const ScriptTx& tx, std::string_view query_text,
                                   const FtsSearchParams& params, const TokenPipeline& pipeline,
                                   std::vector<DataValue>& stack, RowCountCache& counts);

}  // namespace drelm
