// MinHash signatures and the MinHash-LSH index (contract in minhash_lsh.hpp).
#include "runtime/minhash_lsh.hpp"

#include <random>
#include <unordered_set>

#include <xxhash.h>

#include "drelm/error.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {
namespace {

// Keeps, for each seed, the smallest hash seen so far, so neither the order of the items nor
// repeats change the result. `sig` must hold at least seeds.size() values; both callers start them
// at 0xFFFFFFFF, which any smaller hash replaces.
void lower_by(MinHashSignature& sig, std::string_view bytes, std::span<const std::uint32_t> seeds) {
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::uint32_t h = XXH32(bytes.data(), bytes.size(), seeds[i]);
    if (h < sig[i]) sig[i] = h;
  }
}

void append_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The signature of an extracted value, or none for Null; `what` names the refusal.
std::optional<MinHashSignature> signature_of(const DataValue& v, const TokenPipeline& pipeline,
                                             const LshIndexRefs& refs, bool searching) {
  if (v.is_null()) return std::nullopt;
  if (auto text = v.as_str()) {
    const auto n = static_cast<std::size_t>(refs.manifest->n_gram);
    return minhash_compute_2(tokenize_windows(pipeline, *text, n), refs.seeds);
  }
  if (v.is_list()) return minhash_compute(v.get_list(), refs.seeds);
  if (searching)
    throw adhoc_error("Cannot search for value " + data_value_text(v) + " in a LSH index");
  throw adhoc_error("Cannot put value " + data_value_text(v) + " into a LSH index");
}

// The band keys a stored inverse row lists (its last value column).
std::vector<std::string> listed_bands(const Tuple& values) {
  // A row without a trailing list gives no bands, and list entries that are not bytes are skipped,
  // so callers never have to handle a failure here.
  std::vector<std::string> out;
  if (values.empty() || !values.back().is_list()) return out;
  for (const DataValue& b : values.back().get_list()) {
    if (b.is_bytes()) out.emplace_back(b.get_bytes());
  }
  return out;
}

}  // namespace

MinHashSignature minhash_compute(std::span<const DataValue> elements,
                                 std::span<const std::uint32_t> seeds) {
  MinHashSignature sig(seeds.size(), 0xFFFFFFFFu);
  std::string feed;
  for (const DataValue& e : elements) {  // a repeated element lowers nothing further
    feed.clear();
    data_value_hash_feed(e, feed);
    lower_by(sig, feed, seeds);
  }
  return sig;
}

MinHashSignature minhash_compute_2(const std::set<TokenWindow>& windows,
                                   std::span<const std::uint32_t> seeds) {
  MinHashSignature sig(seeds.size(), 0xFFFFFFFFu);
  std::string feed;
  for (const TokenWindow& w : windows) {
    feed.clear();
    // The leading count and the 0xFF after each token keep the token boundaries in the hash:
    // {"ab", "c"} and {"a", "bc"} would otherwise feed the same bytes. 0xFF does not occur in
    // valid UTF-8 text.
    append_u64_le(feed, w.size());
    for (const std::string& t : w) {
      feed.append(t);
      feed.push_back('\xFF');
    }
    lower_by(sig, feed, seeds);
  }
  return sig;
}

std::mt19937& minhash_seed_generator() {
  // One generator per thread needs no lock; it is seeded once, on the thread's first call, and
  // later calls continue its sequence.
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

std::vector<std::uint32_t> minhash_random_seeds(std::size_t count) {
  std::mt19937& rng = minhash_seed_generator();
  std::vector<std::uint32_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint32_t>(rng()));
  return out;
}

std::vector<std::string> lsh_band_keys(const MinHashSignature& sig, std::uint64_t rows_in_band,
                                       std::uint64_t n_bands) {
  std::string bytes;
  bytes.reserve(sig.size() * 4);
  for (std::uint32_t v : sig) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  const std::size_t width = static_cast<std::size_t>(rows_in_band) * 4;
  std::vector<std::string> out;
  // Stops at the last band the signature fills completely, and gives no keys for zero rows. With 8
  // values and 2 rows, `bytes` is 32 long and `width` 8, so asking for 5 bands still gives 4.
  for (std::uint64_t b = 0; b < n_bands && width > 0 && (b + 1) * width <= bytes.size(); ++b) {
    std::string key = bytes.substr(static_cast<std::size_t>(b) * width, width);
    // The band number keeps equal values in different bands apart: values 6, 7 in band 0 must not
    // match 6, 7 in band 3.
    key.push_back(static_cast<char>(b & 0xFF));
    key.push_back(static_cast<char>((b >> 8) & 0xFF));
    out.push_back(std::move(key));
  }
  return out;
}

Tuple lsh_band_row_key(std::string_view band, std::span<const DataValue> key) {
  Tuple out;
  out.reserve(key.size() + 1);
  // The band comes first so that lsh_search can find every base key in a band by a prefix scan;
  // the base key after it keeps rows that share a band distinct.
  out.push_back(DataValue::bytes(band));
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

Tuple lsh_inverse_value(const std::vector<std::string>& bands) {
  std::vector<DataValue> listed;
  listed.reserve(bands.size());
  for (const std::string& band : bands) listed.push_back(DataValue::bytes(band));
  return Tuple{DataValue::list(std::move(listed))};
}

std::optional<std::vector<std::string>> lsh_row_bands(std::span<const DataValue> row,
                                                      const IndexExtractor& extractor,
                                                      const TokenPipeline& pipeline,
                                                      const LshIndexRefs& refs) {
  const DataValue v = eval_bytecode(extractor.code, row, *extractor.stack);
  auto sig = signature_of(v, pipeline, refs, false);
  if (!sig) return std::nullopt;
  return lsh_band_keys(*sig, refs.manifest->n_rows_in_band, refs.manifest->n_bands);
}

void lsh_put(ScriptTx& tx, std::span<const DataValue> row, const IndexExtractor& extractor,
             const TokenPipeline& pipeline, std::size_t num_keys, const LshIndexRefs& refs) {
  const auto key = row.first(num_keys);
  // The old bands come from the inverse row, because `row` already holds the new value and can't
  // tell which bands the old one had. Passing them to lsh_remove leaves the inverse row in place,
  // to be overwritten below or, for Null, kept as it was.
  if (auto old = relation_get_value_only(*refs.inverse, tx, key)) {
    lsh_remove(tx, row, num_keys, listed_bands(*old), *refs.index, *refs.inverse);
  }
  // This can throw for a value that can't be indexed, and by then the old bands are already
  // deleted in the transaction.
  const auto bands = lsh_row_bands(row, extractor, pipeline, refs);
  if (!bands) return;
  for (const std::string& band : *bands) {
    tx.storage().put(encode_key_for_store(*refs.index, lsh_band_row_key(band, key)), "");
  }
  tx.storage().put(encode_key_for_store(*refs.inverse, key),
                   encode_val_only_for_store(*refs.inverse, lsh_inverse_value(*bands)));
}

void lsh_remove(ScriptTx& tx, std::span<const DataValue> row, std::size_t num_keys,
                const std::optional<std::vector<std::string>>& band_keys,
                const RelationHandle& index, const RelationHandle& inverse) {
  const auto key = row.first(num_keys);
  std::vector<std::string> bands;
  if (band_keys) {
    bands = *band_keys;
  } else {
    // Only this branch deletes the inverse row. It is read before the deletion because it is the
    // only record here of which band rows to delete.
    auto old = relation_get_value_only(inverse, tx, key);
    if (!old) return;
    tx.storage().del(encode_key_for_store(inverse, key));
    bands = listed_bands(*old);
  }
  for (const std::string& band : bands) {
    tx.storage().del(encode_key_for_store(index, lsh_band_row_key(band, key)));
  }
}

std::vector<Tuple> lsh_search(const ScriptTx& tx, const DataValue& query, const LshSearchParams& p,
                              const TokenPipeline& pipeline, std::vector<DataValue>& stack) {
  std::vector<Tuple> out;
  auto sig = signature_of(query, pipeline, p.refs, true);
  if (!sig) return out;
  const std::uint64_t rows = p.refs.manifest->n_rows_in_band;
  // Counts the bands from the signature's length instead of the manifest: 8 values at 2 rows give
  // 4 bands. A remainder too short for a band is ignored, and zero rows are caught before the
  // division.
  const std::uint64_t n_bands = rows == 0 ? 0 : sig->size() / rows;
  std::vector<Tuple> candidates;  // in the order found
  std::unordered_set<Tuple, TupleHash> seen;
  // Collecting may stop at k candidates only without a filter, since a filter can reject some of
  // them and later ones would then be needed.
  const bool early = p.filter.empty() && p.k.has_value();
  for (const std::string& band : lsh_band_keys(*sig, rows, n_bands)) {
    const Tuple prefix{DataValue::bytes(band)};
    auto seq = relation_scan_prefix(*p.refs.index, tx, prefix);
    while (auto r = seq->next()) {
      // Drops the leading band column, leaving the base row's key.
      Tuple key(r->begin() + 1, r->end());
      // A row that shares several bands with the query turns up once per band, so `seen` lets it
      // in only once. The set takes a copy, which leaves `key` free to be moved.
      if (seen.insert(key).second) candidates.push_back(std::move(key));
      // This ends the scan of the current band only. Each later band still reads up to one row, so
      // there can be more than k candidates; the check in the next loop holds the result to k.
      if (early && candidates.size() >= *p.k) break;
    }
  }
  for (const Tuple& key : candidates) {
    // Counts accepted rows, not candidates, so with a filter the loop goes on until k rows pass or
    // the candidates run out. With k = 0 it returns nothing.
    if (p.k && out.size() >= *p.k) break;
    auto base_row = relation_get(*p.base, tx, key);
    if (!base_row) throw adhoc_error("Tuple not found in base LSH relation");
    if (!p.filter.empty() && !eval_bytecode_pred(p.filter, *base_row, stack, p.filter_span))
      continue;
    out.push_back(std::move(*base_row));
  }
  return out;
}

}  // namespace drelm
