#include "runtime/search_index_create.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/index_create.hpp"
#include "catalog/vector_cache.hpp"
#include "data/errors.hpp"
#include "data/memcmp.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/fts_index.hpp"
#include "runtime/hnsw.hpp"
#include "runtime/index_build.hpp"
#include "runtime/index_tokenizers.hpp"
#include "runtime/minhash_lsh.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {
namespace {

NullableColType simple(ColTypeKind k, bool nullable = false) {
  return NullableColType{ColType::simple(k), nullable};
}

ColumnDef column(std::string name, NullableColType t) {
  return ColumnDef{std::move(name), t, nullptr};
}

// The base handle, locked, after the refusals every creation shares.
RelationHandle checked_base(ScriptTx& tx, const std::string& base, const std::string& index) {
  refuse_temp_index_base(base);
  RelationHandle h = get_relation(tx, base, true);
  if (relation_has_index(h, index)) throw report_index_already_exists(index, h.name);
  return h;
}

// Copies of the base key columns renamed <prefix><name>; with or without their defaults.
void add_key_copies(std::vector<ColumnDef>& out, const RelationHandle& base,
                    const std::string& prefix, bool keep_default) {
  for (const ColumnDef& k : base.metadata.keys) {
    out.push_back(ColumnDef{prefix + k.name, k.typing, keep_default ? k.default_gen : nullptr});
  }
}

// Builds the pipeline and the extractor, buffers the base rows, then hands each row to `put`.
template <class Put>
void fill_text_index(ScriptTx& tx, const RelationHandle& base, const std::string& cache_name,
                     const TokenizerConfig& tokenizer, const std::vector<TokenizerConfig>& filters,
                     const std::string& extractor_text, SpillLimits limits, Put&& put) {
  TokenPipelinePtr pipeline = new_index_pipeline(tx, cache_name, tokenizer, filters);
  const BytecodeList code = compile_index_expr(extractor_text, base.metadata);
  SpillBuffer rows(limits);
  buffer_base_rows(tx, base, rows);
  std::vector<DataValue> stack;
  const IndexExtractor extractor{code, &stack};
  while (auto row = rows.pop()) put(*row, extractor, *pipeline);
}

// The postings of an index build, held compactly until they are written: each row's encoded
// key and token count once, and for each distinct word its postings in the order added, each as
// the row's number, the occurrence count n and the n start offsets, n end offsets and n
// positions. The stored values are made only as each posting is written, word by word, so that
// the writes read the postings of one word after another.
class FtsBuild {
 public:
  // Adds the postings of the row whose encoded key values are `src`.
  void add(std::string_view src, const FtsDocumentPostings& doc) {
    const auto row = static_cast<std::int64_t>(row_at_.size());
    row_at_.push_back(rows_.size());
    row_tokens_.push_back(doc.token_count());
    rows_ += src;
    for (std::size_t i = 0; i < doc.size(); ++i) {
      auto it = ids_.find(doc.word(i));
      if (it == ids_.end()) {
        it = ids_.emplace(std::string(doc.word(i)), words_.size()).first;
        words_.push_back({&it->first, {}});
      }
      std::vector<std::int64_t>& to = words_[it->second].postings;
      const std::size_t n = doc.from(i).size(), at = to.size();
      to.resize(at + 2 + 3 * n);
      std::int64_t* p = to.data() + at;
      *p++ = row;
      *p++ = static_cast<std::int64_t>(n);
      for (const auto list : {doc.from(i), doc.to(i), doc.positions(i)}) {
        p = std::copy(list.begin(), list.end(), p);
      }
    }
  }

  // Writes every posting (key: `id`, the encoded word, the row's encoded key values) in key
  // order: words in the order of their encodings, and the postings of a word in the order added.
  // `read_before_commit` false: as writes the transaction does not read again.
  void write(ScriptTx& tx, const Bytes& id, bool read_before_commit) {
    row_at_.push_back(rows_.size());
    std::vector<std::pair<Bytes, const Word*>> by_key;
    by_key.reserve(words_.size());
    for (const Word& w : words_) {
      Bytes encoded;
      encode_value_key(encoded, DataValue::str(*w.text));
      by_key.emplace_back(std::move(encoded), &w);
    }
    std::sort(by_key.begin(), by_key.end());
    Bytes key, value;
    for (const auto& [encoded, word] : by_key) {
      key = id;
      key += encoded;
      const std::size_t prefix = key.size();
      const std::span<const std::int64_t> all(word->postings);
      for (std::size_t at = 0; at < all.size();) {
        const auto row = static_cast<std::size_t>(all[at]);
        const auto n = static_cast<std::size_t>(all[at + 1]);
        key.resize(prefix);
        key.append(rows_, row_at_[row], row_at_[row + 1] - row_at_[row]);
        value.clear();
        fts_append_posting_value(value, id, all.subspan(at + 2, n), all.subspan(at + 2 + n, n),
                                 all.subspan(at + 2 + 2 * n, n), row_tokens_[row]);
        if (read_before_commit) {
          tx.storage().put_new(key, value);
        } else {
          tx.storage().put_new_unread(key, value);
        }
        at += 2 + 3 * n;
      }
    }
  }

 private:
  struct Word {
    const std::string* text;  // the key of ids_
    std::vector<std::int64_t> postings;
  };
  struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::unordered_map<std::string, std::size_t, WordHash, std::equal_to<>> ids_;  // into words_
  std::vector<Word> words_;
  std::string rows_;
  std::vector<std::size_t> row_at_;
  std::vector<std::int64_t> row_tokens_;
};

std::string_view dtype_text(VecElementType t) { return t == VecElementType::F32 ? "F32" : "F64"; }

}  // namespace

void create_fts_index(ScriptTx& tx, const FtsIndexConfig& config, SpillLimits limits,
                      bool read_before_commit) {
  RelationHandle base = checked_base(tx, config.base_relation, config.index_name);
  std::vector<ColumnDef> keys{column("word", simple(ColTypeKind::String))};
  add_key_copies(keys, base, "src_", false);
  const NullableColType ints{ColType::list(simple(ColTypeKind::Int), std::nullopt), false};
  std::vector<ColumnDef> non_keys{column("offset_from", ints), column("offset_to", ints),
                                  column("position", ints),
                                  column("total_length", simple(ColTypeKind::Int))};
  RelationHandle rel =
      create_index_relation(tx, base.name, config.index_name, std::move(keys), std::move(non_keys));
  FtsIndexManifest manifest = config;
  manifest.base_relation = base.name;
  // The postings of every row gathered, then written in key order: word by word, and within a
  // word in the order of the base rows, which are read in key order. The new relation's keys
  // then go to the end of what the transaction holds, and no other transaction can write them.
  FtsBuild build;
  const std::size_t num_keys = base.metadata.keys.size();
  FtsDocumentPostings doc;
  Bytes src;
  fill_text_index(tx, base, rel.name, manifest.tokenizer, manifest.filters, manifest.extractor,
                  limits, [&](const Tuple& row, const IndexExtractor& x, const TokenPipeline& p) {
                    if (!doc.analyse(row, x, p)) return;
                    src.clear();
                    for (std::size_t i = 0; i < num_keys; ++i) encode_value_key(src, row[i]);
                    build.add(src, doc);
                  });
  tx.note_written(rel.id.id);
  build.write(tx, relation_id_bytes(rel.id), read_before_commit);
  base.fts_indices.emplace(config.index_name, FtsIndexEntry{rel, std::move(manifest)});
  put_relation_handle(tx, base, false);
}

void create_hnsw_index(ScriptTx& tx, const HnswIndexConfig& config, SpillLimits limits) {
  RelationHandle base = checked_base(tx, config.base_relation, config.index_name);
  if (config.vec_fields.empty())
    throw adhoc_error("Cannot create HNSW index without vector fields");
  std::vector<std::uint64_t> positions;
  for (const std::string& name : config.vec_fields) {
    std::size_t pos = 0;
    const ColumnDef* col = find_base_column(base.metadata, name, &pos);
    if (col == nullptr)
      throw adhoc_error("Cannot create HNSW index with non-existent field " + name);
    const ColType* type = &col->typing.coltype;
    if (type->kind == ColTypeKind::List && type->list_eltype) type = &type->list_eltype->coltype;
    if (type->kind != ColTypeKind::Vec) {
      throw adhoc_error("Cannot create HNSW index with non-vector field " + name);
    }
    if (type->vec_eltype != config.dtype) {
      throw adhoc_error("Cannot create HNSW index with field " + name + " of type " +
                        std::string(dtype_text(type->vec_eltype)) + " (expected " +
                        std::string(dtype_text(config.dtype)) + ")");
    }
    if (type->vec_len != config.vec_dim) {
      throw adhoc_error("Cannot create HNSW index with field " + name + " of dimension " +
                        std::to_string(type->vec_len) + " (expected " +
                        std::to_string(config.vec_dim) + ")");
    }
    positions.push_back(pos);
  }
  const NullableColType int_t = simple(ColTypeKind::Int);
  std::vector<ColumnDef> keys{column("layer", int_t)};
  for (const char* end : {"fr", "to"}) {
    add_key_copies(keys, base, std::string(end) + "_", true);
    keys.push_back(column(std::string(end) + "__field", int_t));
    keys.push_back(column(std::string(end) + "__sub_idx", int_t));
  }
  std::vector<ColumnDef> non_keys{column("dist", simple(ColTypeKind::Float)),
                                  column("hash", simple(ColTypeKind::Bytes, true)),
                                  column("ignore_link", simple(ColTypeKind::Bool))};
  RelationHandle rel =
      create_index_relation(tx, base.name, config.index_name, std::move(keys), std::move(non_keys));
  HnswIndexManifest manifest = make_hnsw_manifest(config, std::move(positions));

  BytecodeList filter;
  if (manifest.index_filter) filter = compile_index_expr(*manifest.index_filter, base.metadata);
  std::vector<DataValue> stack;
  bool built = false;
  {
    SpillBuffer rows(limits);
    buffer_base_rows(tx, base, rows);
    built = hnsw_build(tx, HnswIndexRefs{&base, &rel, &manifest}, filter, stack, rows);
  }
  if (!built) {
    // Row by row, which reports the vector the build could not take. The base rows stay as they
    // are meanwhile, so one vector cache serves every row.
    SpillBuffer rows(limits);
    buffer_base_rows(tx, base, rows);
    VectorCache cache(manifest.distance);
    const HnswIndexRefs refs{&base, &rel, &manifest, &cache};
    while (auto row = rows.pop()) hnsw_put(tx, refs, filter, stack, *row);
  }
  base.hnsw_indices.emplace(config.index_name, HnswIndexEntry{rel, std::move(manifest)});
  put_relation_handle(tx, base, false);
}

void create_minhash_lsh_index(ScriptTx& tx, const MinHashLshIndexConfig& config,
                              SpillLimits limits) {
  RelationHandle base = checked_base(tx, config.base_relation, config.index_name);
  std::vector<ColumnDef> keys{column("hash", simple(ColTypeKind::Bytes))};
  add_key_copies(keys, base, "src_", false);
  RelationHandle rel = create_index_relation(tx, base.name, config.index_name, std::move(keys), {});
  RelationHandle inv =
      create_index_relation(tx, base.name, config.index_name + ":inv", base.metadata.keys,
                            {column("minhash", simple(ColTypeKind::Bytes))});
  MinHashLshIndexManifest manifest = make_minhash_lsh_manifest(config, minhash_seed_generator());
  const std::vector<std::uint32_t> seeds = minhash_seeds_from_bytes(manifest.perms);
  const LshIndexRefs refs{&rel, &inv, &manifest, seeds};
  fill_text_index(tx, base, rel.name, manifest.tokenizer, manifest.filters, manifest.extractor,
                  limits, [&](const Tuple& row, const IndexExtractor& x, const TokenPipeline& p) {
                    lsh_put(tx, row, x, p, base.metadata.keys.size(), refs);
                  });
  base.lsh_indices.emplace(config.index_name, LshIndexEntry{rel, inv, std::move(manifest)});
  put_relation_handle(tx, base, false);
}

}  // namespace drelm
