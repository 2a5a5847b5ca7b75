// Stored forms of index manifests and tokenizer configurations (contract in index_manifest.hpp).
#include "catalog/index_manifest.hpp"

#include <nlohmann/json.hpp>

#include "catalog/column_msgpack.hpp"
#include "catalog/record_codec.hpp"
#include "data/value_msgpack.hpp"

namespace drelm {
namespace {

// Converts tokenizer configurations, distances and the three kinds of index manifest to and from
// MessagePack, and tokenizer configurations to JSON as well. The field tables fix each field's
// position: read_record passes a callback that position and the callback fills the matching
// member, while the writers emit the fields by name in the same order. Adding or moving a field
// therefore means changing the table, the element count in its text, the count given to RecordOut,
// the writer and the reader's switch together. Manifest writers wrap the whole record in
// write_atomically, so the nested helpers do not.
constexpr VariantSpec kDistanceVariants[] = {{"L2", VariantShape::Unit},
                                             {"InnerProduct", VariantShape::Unit},
                                             {"Cosine", VariantShape::Unit}};

constexpr FieldSpec kTokenizerFields[] = {{"name"}, {"args"}};
constexpr RecordSpec kTokenizer{"struct TokenizerConfig", "struct TokenizerConfig with 2 elements",
                                kTokenizerFields};
// An entry's position here is the case number in hnsw_index_manifest_from_msgpack, from
// base_relation at 0 to keep_pruned_connections at 13. Only index_filter carries the extra flag;
// it is also the one member held as an optional.
constexpr FieldSpec kHnswFields[] = {{"base_relation"},
                                     {"index_name"},
                                     {"vec_dim"},
                                     {"dtype"},
                                     {"vec_fields"},
                                     {"distance"},
                                     {"ef_construction"},
                                     {"m_neighbours"},
                                     {"m_max"},
                                     {"m_max0"},
                                     {"level_multiplier"},
                                     {"index_filter", true},
                                     {"extend_candidates"},
                                     {"keep_pruned_connections"}};
constexpr RecordSpec kHnsw{"struct HnswIndexManifest", "struct HnswIndexManifest with 14 elements",
                           kHnswFields};
// The first three entries must stay the same as in kLshFields, because read_text_index_head reads
// positions 0 to 2 for both manifests.
constexpr FieldSpec kFtsFields[] = {
    {"base_relation"}, {"index_name"}, {"extractor"}, {"tokenizer"}, {"filters"}};
constexpr RecordSpec kFts{"struct FtsIndexManifest", "struct FtsIndexManifest with 5 elements",
                          kFtsFields};
constexpr FieldSpec kLshFields[] = {{"base_relation"},  {"index_name"}, {"extractor"}, {"n_gram"},
                                    {"tokenizer"},      {"filters"},    {"num_perm"},  {"n_bands"},
                                    {"n_rows_in_band"}, {"threshold"},  {"perms"}};
constexpr RecordSpec kLsh{"struct MinHashLshIndexManifest",
                          "struct MinHashLshIndexManifest with 11 elements", kLshFields};

// Leaves write_atomically to its callers, which put it around the complete outer record.
void write_tokenizer(const TokenizerConfig& t, MsgpackWriter& w) {
  RecordOut rec(w, 2);
  rec.field("name").str(t.name);
  MsgpackWriter& out = rec.field("args");
  // A MessagePack array states its length before its elements, so the loop must write exactly
  // t.args.size() values.
  ArrayOut list(out, t.args.size());
  for (const DataValue& v : t.args) data_value_to_msgpack(v, out);
}

void write_filters(const std::vector<TokenizerConfig>& filters, MsgpackWriter& w) {
  ArrayOut list(w, filters.size());
  for (const TokenizerConfig& f : filters) write_tokenizer(f, w);
}

std::vector<TokenizerConfig> read_filters(MsgpackReader& r) {
  std::vector<TokenizerConfig> out;
  read_list(
      r, [&](MsgpackReader& in, std::size_t) { out.push_back(tokenizer_config_from_msgpack(in)); });
  return out;
}

std::vector<std::uint64_t> read_positions(MsgpackReader& r) {
  std::vector<std::uint64_t> out;
  read_list(r, [&](MsgpackReader& in, std::size_t) { out.push_back(in.read_uint("usize")); });
  return out;
}

// Takes the seed bytes either as one bin or as a list of integers, the form the writer here
// produces. The header is only peeked at first, since read_list needs to find it unread when the
// value is not a bin.
std::vector<std::uint8_t> read_perms(MsgpackReader& r) {
  MpHeader h = r.peek_header();
  if (h.kind == MpKind::Bin) {
    r.read_header();
    std::string_view bytes = r.read_bytes(h.len);
    // Copies the bytes out of the view. Where char is signed, a byte such as 0x80 is negative, and
    // the conversion to uint8_t, being modulo 256, restores 0x80.
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  std::vector<std::uint8_t> out;
  read_list(r, [&](MsgpackReader& in, std::size_t) {
    std::uint64_t b = in.read_uint("u8");
    // Checked before the cast, which would otherwise turn 256 into 0 without an error.
    if (b > 255) msgpack_fail("invalid value: integer `" + std::to_string(b) + "`, expected u8");
    out.push_back(static_cast<std::uint8_t>(b));
  });
  return out;
}

// Fields 0 to 2, shared by the full-text and MinHash-LSH manifests; false for later fields.
template <class M>
bool read_text_index_head(M& m, std::size_t i, MsgpackReader& in) {
  switch (i) {
    case 0:
      m.base_relation = in.read_string("a string");
      return true;
    case 1:
      m.index_name = in.read_string("a string");
      return true;
    case 2:
      m.extractor = read_text_or_utf8_bin(in);
      return true;
    // Nothing has been read at this point, so the caller's own switch still finds the field's
    // value in place.
    default:
      return false;
  }
}

}  // namespace

// Uses the enum value as an index, so HnswDistance must number its values from 0 in the order of
// kDistanceVariants, and d must be one of them.
std::string_view hnsw_distance_name(HnswDistance d) {
  return kDistanceVariants[static_cast<std::size_t>(d)].name;
}

void tokenizer_config_to_msgpack(const TokenizerConfig& t, MsgpackWriter& w) {
  write_atomically(w, [&] { write_tokenizer(t, w); });
}

TokenizerConfig tokenizer_config_from_msgpack(MsgpackReader& r) {
  TokenizerConfig t;
  read_record(r, kTokenizer, [&](std::size_t i, MsgpackReader& in) {
    if (i == 0) {
      t.name = in.read_string("a string");
      return;
    }
    read_list(in, [&](MsgpackReader& list, std::size_t) {
      // When args is stored as a bin, its elements are raw bytes and not stored values. They are
      // refused here, before data_value_from_msgpack could take such a byte for the start of a
      // value.
      if (reading_bin_bytes(list)) list.invalid_type(list.read_header(), "enum DataValue");
      t.args.push_back(data_value_from_msgpack(list));
    });
  });
  return t;
}

void hnsw_distance_to_msgpack(HnswDistance d, MsgpackWriter& w) { w.str(hnsw_distance_name(d)); }

// The inverse of hnsw_distance_name: the variant's table position becomes the enum value, so
// "Cosine" gives position 2. Reordering the table without the enum would change the meaning of
// stored manifests.
HnswDistance hnsw_distance_from_msgpack(MsgpackReader& r) {
  EnumPick p =
      read_catalog_enum(r, kDistanceVariants, "enum HnswDistance", "variant index 0 <= i < 3");
  return static_cast<HnswDistance>(p.index);
}

void hnsw_index_manifest_to_msgpack(const HnswIndexManifest& m, MsgpackWriter& w) {
  write_atomically(w, [&] {
    // The count must equal the number of field calls below, including index_filter when it is
    // unset.
    RecordOut rec(w, 14);
    rec.field("base_relation").str(m.base_relation);
    rec.field("index_name").str(m.index_name);
    rec.field("vec_dim").uint(m.vec_dim);
    vec_element_type_to_msgpack(m.dtype, rec.field("dtype"));
    {
      // The block ends the list object before the next field of the record is begun.
      MsgpackWriter& out = rec.field("vec_fields");
      ArrayOut list(out, m.vec_fields.size());
      for (std::uint64_t f : m.vec_fields) out.uint(f);
    }
    hnsw_distance_to_msgpack(m.distance, rec.field("distance"));
    rec.field("ef_construction").uint(m.ef_construction);
    rec.field("m_neighbours").uint(m.m_neighbours);
    rec.field("m_max").uint(m.m_max);
    rec.field("m_max0").uint(m.m_max0);
    rec.field("level_multiplier").f64(m.level_multiplier);
    if (m.index_filter) {
      rec.field("index_filter").str(*m.index_filter);
    } else {
      // An unset filter is written as nil and not skipped. Skipping it would leave 13 fields where
      // 14 are announced, and in the array form would move extend_candidates from position 12 to
      // 11.
      rec.field("index_filter").nil();
    }
    rec.field("extend_candidates").boolean(m.extend_candidates);
    rec.field("keep_pruned_connections").boolean(m.keep_pruned_connections);
  });
}

HnswIndexManifest hnsw_index_manifest_from_msgpack(MsgpackReader& r) {
  HnswIndexManifest m;
  read_record(r, kHnsw, [&](std::size_t i, MsgpackReader& in) {
    switch (i) {
      case 0:
        m.base_relation = in.read_string("a string");
        return;
      case 1:
        m.index_name = in.read_string("a string");
        return;
      case 2:
        m.vec_dim = in.read_uint("usize");
        return;
      case 3:
        m.dtype = vec_element_type_from_msgpack(in);
        return;
      case 4:
        m.vec_fields = read_positions(in);
        return;
      case 5:
        m.distance = hnsw_distance_from_msgpack(in);
        return;
      case 6:
        m.ef_construction = in.read_uint("usize");
        return;
      case 7:
        m.m_neighbours = in.read_uint("usize");
        return;
      case 8:
        m.m_max = in.read_uint("usize");
        return;
      case 9:
        m.m_max0 = in.read_uint("usize");
        return;
      case 10:
        m.level_multiplier = in.read_f64("f64");
        return;
      case 11:
        // A nil leaves the optional empty; the string is read only when a value is there.
        if (read_present(in)) m.index_filter = in.read_string("a string");
        return;
      case 12:
        m.extend_candidates = in.read_bool("a boolean");
        return;
      // Stands for position 13, the last one. A field appended to the table needs a case of its
      // own, or its value would be read into this member.
      default:
        m.keep_pruned_connections = in.read_bool("a boolean");
    }
  });
  return m;
}

void fts_index_manifest_to_msgpack(const FtsIndexManifest& m, MsgpackWriter& w) {
  write_atomically(w, [&] {
    RecordOut rec(w, 5);
    rec.field("base_relation").str(m.base_relation);
    rec.field("index_name").str(m.index_name);
    rec.field("extractor").str(m.extractor);
    write_tokenizer(m.tokenizer, rec.field("tokenizer"));
    write_filters(m.filters, rec.field("filters"));
  });
}

FtsIndexManifest fts_index_manifest_from_msgpack(MsgpackReader& r) {
  FtsIndexManifest m;
  read_record(r, kFts, [&](std::size_t i, MsgpackReader& in) {
    // Positions 0 to 2 are finished here, so the switch starts at 3 and its default is position 4,
    // the filters.
    if (read_text_index_head(m, i, in)) return;
    switch (i) {
      case 3:
        m.tokenizer = tokenizer_config_from_msgpack(in);
        return;
      default:
        m.filters = read_filters(in);
    }
  });
  return m;
}

// Stores the band layout as three separate numbers, which the reader takes back as they are.
// make_minhash_lsh_manifest ties them together: 8 bands of 25 rows give a num_perm of 200 and, at
// 4 bytes a seed, 800 bytes of perms.
void minhash_lsh_index_manifest_to_msgpack(const MinHashLshIndexManifest& m, MsgpackWriter& w) {
  write_atomically(w, [&] {
    RecordOut rec(w, 11);
    rec.field("base_relation").str(m.base_relation);
    rec.field("index_name").str(m.index_name);
    rec.field("extractor").str(m.extractor);
    rec.field("n_gram").uint(m.n_gram);
    write_tokenizer(m.tokenizer, rec.field("tokenizer"));
    write_filters(m.filters, rec.field("filters"));
    rec.field("num_perm").uint(m.num_perm);
    rec.field("n_bands").uint(m.n_bands);
    rec.field("n_rows_in_band").uint(m.n_rows_in_band);
    rec.field("threshold").f64(m.threshold);
    // Written as a list of integers, one per byte, and not as a bin; read_perms accepts both. As
    // the last field, it needs no block to end the list early.
    MsgpackWriter& out = rec.field("perms");
    ArrayOut list(out, m.perms.size());
    for (std::uint8_t b : m.perms) out.uint(b);
  });
}

MinHashLshIndexManifest minhash_lsh_index_manifest_from_msgpack(MsgpackReader& r) {
  MinHashLshIndexManifest m;
  read_record(r, kLsh, [&](std::size_t i, MsgpackReader& in) {
    if (read_text_index_head(m, i, in)) return;
    switch (i) {
      case 3:
        m.n_gram = in.read_uint("usize");
        return;
      case 4:
        m.tokenizer = tokenizer_config_from_msgpack(in);
        return;
      case 5:
        m.filters = read_filters(in);
        return;
      case 6:
        m.num_perm = in.read_uint("usize");
        return;
      case 7:
        m.n_bands = in.read_uint("usize");
        return;
      case 8:
        m.n_rows_in_band = in.read_uint("usize");
        return;
      case 9:
        m.threshold = in.read_f64("f64");
        return;
      // Stands for position 10, perms, since the shared head and the cases above cover 0 to 9.
      default:
        m.perms = read_perms(in);
    }
  });
  return m;
}

nlohmann::json tokenizer_config_to_json(const TokenizerConfig& t) {
  // Created explicitly as an array so that a tokenizer without arguments gives []; a
  // default-constructed json value would stay null.
  auto args = nlohmann::json::array();
  for (const DataValue& v : t.args) args.push_back(data_value_to_tagged_json(v));
  // nlohmann::json turns a braced list of pairs that each start with a string into an object, so
  // this yields the keys name and args and not nested arrays.
  return nlohmann::json{{"name", t.name}, {"args", std::move(args)}};
}

}  // namespace drelm
