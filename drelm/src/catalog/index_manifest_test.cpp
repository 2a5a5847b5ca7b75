// Tokenizer configurations and the three index manifests: both forms and the reader.
#include "catalog/index_manifest.hpp"

#include <nlohmann/json.hpp>

#include "catalog/test_support.hpp"

namespace drelm {
namespace {

using test::B;

// The text holds the CB marker as well as the eight bytes, so a reader case can swap the whole
// value for another encoding in one replacement.
const std::string kLevel16 = "CB 3F D7 15 47 65 2B 82 FE";  // 1 / ln 16

// Omitting `args` gives an empty list, which is still written, as 90.
TokenizerConfig tok(std::string name, std::vector<DataValue> args = {}) {
  return TokenizerConfig{std::move(name), std::move(args)};
}

// `index_filter` and the two flags keep their defaults, so the record ends in C0 C2 C2. The
// dimension is a parameter because its encoded width changes: 128 takes CC 80, 384 takes CD 01 80.
HnswIndexManifest docs_emb(std::uint64_t dim) {
  HnswIndexManifest m;
  m.base_relation = "docs";
  m.index_name = "emb";
  m.vec_dim = dim;
  m.dtype = VecElementType::F32;
  m.vec_fields = {2};
  m.distance = HnswDistance::Cosine;
  m.ef_construction = 50;
  m.m_neighbours = 16;
  m.m_max = 16;
  m.m_max0 = 32;
  // This must be the exact double whose bits `kLevel16` spells out. A rounded literal such as
  // 0.3607 would change the expected bytes.
  m.level_multiplier = 0.36067376022224085;
  return m;
}

// One filter has no arguments and the other has one, so both shapes of the {name, args} pair occur
// inside the filter list.
FtsIndexManifest docs_fts() {
  return FtsIndexManifest{"docs",
                          "fts",
                          "content",
                          tok("Simple"),
                          {tok("Lowercase"), tok("Stemmer", {DataValue::str("english")})}};
}

// The counts agree with each other: 1 band of 1 row uses 1 permutation, and one permutation is one
// 4-byte seed in `perms`.
MinHashLshIndexManifest docs_lsh() {
  MinHashLshIndexManifest m;
  m.base_relation = "docs";
  m.index_name = "lsh";
  m.extractor = "content";
  m.n_gram = 3;
  m.tokenizer = tok("Simple");
  m.num_perm = 1;
  m.n_bands = 1;
  m.n_rows_in_band = 1;
  m.threshold = 0.5;
  // This is the seed 0x01020380 with its least significant byte first. 0x80 is the smallest value
  // that no longer fits a one-byte integer, so it is written CC 80 while the other three bytes
  // stand alone.
  m.perms = {0x80, 0x03, 0x02, 0x01};
  return m;
}

// This is notation for `B`, not bytes: hex pairs outside quotes, literal characters inside them.
// Pass it through `B` before comparing or searching. 8E opens a map of 14 entries, and each key
// carries its length in its marker, such as AD for the 13 characters of `base_relation`. The
// dimension is 384, so it matches `docs_emb(384)` only.
const std::string kHnswMap =
    "8E AD 'base_relation' A4 'docs' AA 'index_name' A3 'emb' A7 'vec_dim' CD 01 80 A5 'dtype' A3 "
    "'F32' AA 'vec_fields' 91 02 A8 'distance' A6 'Cosine' AF 'ef_construction' 32 AC "
    "'m_neighbours' 10 A5 'm_max' 10 A6 'm_max0' 20 B0 'level_multiplier' " +
    kLevel16 + " AC 'index_filter' C0 B1 'extend_candidates' C2 B7 'keep_pruned_connections' C2";

TEST(IndexForms, TokenizerConfigs) {
  const std::vector<test::FormCase<TokenizerConfig>> cases = {
      {"Simple", tok("Simple"), B("92 A6 53 69 6D 70 6C 65 90"),
       B("82 A4 6E 61 6D 65 A6 53 69 6D 70 6C 65 A4 61 72 67 73 90")},
      {"NGram(2, 3, false)",
       tok("NGram", {DataValue::from_int(2), DataValue::from_int(3), DataValue::boolean(false)}),
       B("92 A5 'NGram' 93 81 A3 'Num' 81 A3 'Int' 02 81 A3 'Num' 81 A3 'Int' 03 81 A4 'Bool' C2"),
       ""},
  };
  test::check_forms<TokenizerConfig>(cases, tokenizer_config_to_msgpack,
                                     tokenizer_config_from_msgpack);
  // A bin item is read as a list of its bytes. An empty one therefore gives no arguments, while C4
  // 01 00 offers the integer 0 where a tagged argument is needed. The name has no such leniency
  // and must be a string.
  test::check_reads<TokenizerConfig>(
      {{B("92 A3 'Raw' C4 00"), "", tok("Raw")},
       {B("92 A3 'Raw' C4 01 00"), "invalid type: integer `0`, expected enum DataValue"},
       {B("92 C4 03 'Raw' 90"), "invalid type: byte array, expected a string"},
       {B("91 A3 'Raw'"), "invalid length 1, expected struct TokenizerConfig with 2 elements"}},
      tokenizer_config_from_msgpack);

  auto regex = DataValue::compile_regex("x");
  ASSERT_TRUE(regex);
  // The buffer starts out non-empty so that the check below tells two outcomes apart: a failed
  // write must remove what it added, yet must not clear what was there before.
  std::string out = "kept";
  MsgpackWriter w(out, false);
  EXPECT_EQ(test::error_of([&] { tokenizer_config_to_msgpack(tok("Stopwords", {*regex}), w); }),
            "serializing regex");
  EXPECT_EQ(out, "kept");
  // The JSON library keeps object keys sorted, so "args" comes before "name" here although the
  // stored form has the name first.
  EXPECT_EQ(tokenizer_config_to_json(tok("Stemmer", {DataValue::str("english")})).dump(),
            R"({"args":[{"Str":"english"}],"name":"Stemmer"})");
}

TEST(IndexForms, Manifests) {
  HnswIndexManifest filtered = docs_emb(128);
  // A filter that is present but empty differs from an absent one: it is written as the empty
  // string A0, where `docs_emb` alone gives nil, C0.
  filtered.index_filter = "";
  filtered.vec_fields.clear();
  filtered.distance = HnswDistance::InnerProduct;
  filtered.extend_candidates = true;
  // In array form the fields have no names, so position alone identifies them: 9E announces 14
  // values, and 32 10 10 20 are 50, 16, 16 and 32 for `ef_construction` to `m_max0`. Reordering
  // fields in the writer would break these bytes.
  const std::vector<test::FormCase<HnswIndexManifest>> hnsw = {
      {"docs:emb", docs_emb(384),
       B("9E A4 64 6F 63 73 A3 65 6D 62 CD 01 80 A3 46 33 32 91 02 A6 43 6F 73 69 6E 65 32 10 10 "
         "20 "
         "CB 3F D7 15 47 65 2B 82 FE C0 C2 C2"),
       B(kHnswMap)},
      {"dimension 128", docs_emb(128),
       B("9E A4 'docs' A3 'emb' CC 80 A3 'F32' 91 02 A6 'Cosine' 32 10 10 20 " + kLevel16 +
         " C0 C2 C2"),
       ""},
      {"empty filter, no fields", filtered,
       B("9E A4 'docs' A3 'emb' CC 80 A3 'F32' 90 AC 'InnerProduct' 32 10 10 20 " + kLevel16 +
         " A0 C3 C2"),
       ""},
  };
  test::check_forms<HnswIndexManifest>(hnsw, hnsw_index_manifest_to_msgpack,
                                       hnsw_index_manifest_from_msgpack);

  // In `92 92 A9` the first 92 counts the two filters and the second opens the {name, args} pair
  // of the first filter. Map form applies to nested records too, so there each tokenizer becomes
  // an 82 map with its own keys.
  const std::vector<test::FormCase<FtsIndexManifest>> fts = {
      {"docs:fts", docs_fts(),
       B("95 A4 'docs' A3 'fts' A7 'content' 92 A6 'Simple' 90 92 92 A9 'Lowercase' 90 92 A7 "
         "'Stemmer' 91 81 A3 'Str' A7 'english'"),
       B("85 AD 'base_relation' A4 'docs' AA 'index_name' A3 'fts' A9 'extractor' A7 'content' A9 "
         "'tokenizer' 82 A4 'name' A6 'Simple' A4 'args' 90 A7 'filters' 92 82 A4 'name' A9 "
         "'Lowercase' A4 'args' 90 82 A4 'name' A7 'Stemmer' A4 'args' 91 81 A3 'Str' A7 "
         "'english'")},
  };
  test::check_forms<FtsIndexManifest>(fts, fts_index_manifest_to_msgpack,
                                      fts_index_manifest_from_msgpack);

  // Here the list of seed bytes needs a longer header. 8 bands of 16 rows make 128 permutations,
  // and 128 seeds of 4 bytes make 512 elements.
  MinHashLshIndexManifest wide = docs_lsh();
  wide.num_perm = 128;
  wide.n_bands = 8;
  wide.n_rows_in_band = 16;
  wide.perms.assign(512, 200);
  wide.perms[1] = 5;
  // DC 02 00 is the 16-bit array header for 512. Each element then takes its own shortest form:
  // 200 is CC C8, but the 5 at index 1 is a single byte.
  std::string wide_perms = "DC 02 00 CC C8 05";
  // Starts at 2 because the string above already holds elements 0 and 1.
  for (int i = 2; i < 512; ++i) wide_perms += " CC C8";
  const std::vector<test::FormCase<MinHashLshIndexManifest>> lsh = {
      {"docs:lsh", docs_lsh(),
       B("9B A4 'docs' A3 'lsh' A7 'content' 03 92 A6 'Simple' 90 90 01 01 01 CB 3F E0 00 00 00 00 "
         "00 00 94 CC 80 03 02 01"),
       B("8B AD 'base_relation' A4 'docs' AA 'index_name' A3 'lsh' A9 'extractor' A7 'content' A6 "
         "'n_gram' 03 A9 'tokenizer' 82 A4 'name' A6 'Simple' A4 'args' 90 A7 'filters' 90 A8 "
         "'num_perm' 01 A7 'n_bands' 01 AE 'n_rows_in_band' 01 A9 'threshold' CB 3F E0 00 00 00 00 "
         "00 00 A5 'perms' 94 CC 80 03 02 01")},
      {"512 perms", wide,
       B("9B A4 'docs' A3 'lsh' A7 'content' 03 92 A6 'Simple' 90 90 CC 80 08 10 CB 3F E0 00 00 00 "
         "00 00 00 " +
         wide_perms),
       ""},
  };
  test::check_forms<MinHashLshIndexManifest>(lsh, minhash_lsh_index_manifest_to_msgpack,
                                             minhash_lsh_index_manifest_from_msgpack);
}

// The array form of `m` with its element count changed by `delta` (drop the last, or add nil).
template <class M>
std::string resized(const M& m, void (*write)(const M&, MsgpackWriter&), int delta,
                    std::string_view last_field) {
  std::string bytes = test::written([&](MsgpackWriter& w) { write(m, w); }, false);
  // The low half of the first byte is the element count, so 9E becomes 9D or 9F. This works only
  // while the count stays within 0 to 15, the range of the one-byte array header.
  bytes[0] = static_cast<char>(static_cast<unsigned char>(bytes[0]) + delta);
  // A single nil is added, so a positive `delta` has to be 1 for the count to match the content.
  if (delta > 0) return bytes + B("C0");
  // `last_field` must be the encoded final value. Only its length is used, to cut that many bytes
  // from the end.
  return bytes.substr(0, bytes.size() - last_field.size());
}

TEST(IndexForms, HnswReader) {
  const HnswIndexManifest m = docs_emb(384);
  std::string map = B(kHnswMap);
  // Each call edits a fresh copy of `map`, at the first match. A `from` that does not occur makes
  // std::string::replace throw, so a mistyped pattern cannot pass unnoticed. The chained calls
  // below use offsets found in `map`, which stay valid because 8E and its substitute are both one
  // byte.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string out = map;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  HnswIndexManifest ip = m;
  ip.distance = HnswDistance::InnerProduct;
  HnswIndexManifest two = m;
  // Both the integer 02 and the 32-bit float CA 40 00 00 00 must read as this value, although the
  // writer uses neither form.
  two.level_multiplier = 2;
  // Dropping `index_filter` is accepted because it is optional, while dropping `distance` is an
  // error. An unknown key is skipped together with its nested value. Keys and variants may be
  // given by position: in 05 02, field 5 is `distance` and variant 2 is `Cosine`. A variant may
  // also be a one-entry map holding nil. The last case reads a bin item as the whole record, so
  // its byte 0 lands in `base_relation`, which wants a string.
  test::check_reads<HnswIndexManifest>(
      {
          {resized(m, hnsw_index_manifest_to_msgpack, -1, B("C2")),
           "invalid length 13, expected struct HnswIndexManifest with 14 elements"},
          {resized(m, hnsw_index_manifest_to_msgpack, 1, ""),
           "array had incorrect length, expected 14"},
          {replace(B("8E"), B("8D"))
               .replace(map.find(B("AC 'index_filter' C0")), B("AC 'index_filter' C0").size(), ""),
           "", m},
          {replace(B("8E"), B("8D"))
               .replace(map.find(B("A8 'distance' A6 'Cosine'")),
                        B("A8 'distance' A6 'Cosine'").size(), ""),
           "missing field `distance`"},
          {replace(B("8E"), B("8F")) + B("A7 'comment' 91 80"), "", m},
          {replace(B("A8 'distance' A6 'Cosine'"), B("05 02")), "", m},
          {replace(B("A6 'Cosine'"), B("01")), "", ip},
          {replace(B("A6 'Cosine'"), B("81 AC 'InnerProduct' C0")), "", ip},
          {replace(B("A6 'Cosine'"), B("03")),
           "invalid value: integer `3`, expected variant index 0 <= i < 3"},
          {replace(B("A6 'Cosine'"), B("A6 'cosine'")),
           "unknown variant `cosine`, expected one of `L2`, `InnerProduct`, `Cosine`"},
          {replace(B(kLevel16), B("02")), "", two},
          {replace(B(kLevel16), B("CA 40 00 00 00")), "", two},
          {replace(B("CD 01 80"), B("FF")), "invalid value: integer `-1`, expected usize"},
          {replace(B("91 02"), B("C4 01 02")), "", m},
          {replace(B("B1 'extend_candidates' C2"), B("B1 'extend_candidates' 00")),
           "invalid type: integer `0`, expected a boolean"},
          {B("A1 'x'"), "invalid type: string \"x\", expected struct HnswIndexManifest"},
          {B("C4 01 00"), "invalid type: integer `0`, expected a string"},
      },
      hnsw_index_manifest_from_msgpack);
}

TEST(IndexForms, FtsAndLshReaders) {
  const FtsIndexManifest f = docs_fts();
  // Taken from the writer, so the cases below edit real output. Its first byte is the map header
  // 85, which they replace with a count that fits the edit.
  const std::string fts_map =
      test::written([&](MsgpackWriter& w) { fts_index_manifest_to_msgpack(f, w); }, true);
  const std::string filters = B("A7 'filters'");
  // Skips the header byte and stops just before the `filters` key. That field is written last, so
  // `filters_entry` runs to the end of the record.
  const std::string before_filters = fts_map.substr(1, fts_map.find(filters) - 1);
  const std::string filters_entry = fts_map.substr(fts_map.find(filters));
  // Integer keys 0 to 4 name fields by position, and 07 lies outside that range, so it is skipped
  // with its value. When several fields are absent, the first in field order is reported:
  // `tokenizer`, not `filters`. The extractor may be a bin item if its bytes are valid UTF-8,
  // which FF is not; `base_relation` may not be one at all.
  test::check_reads<FtsIndexManifest>(
      {
          {B("94 A4 'docs' A3 'fts' A7 'content' 92 A6 'Simple' 90"),
           "invalid length 4, expected struct FtsIndexManifest with 5 elements"},
          {B("96 A4 'docs' A3 'fts' A7 'content' 92 A6 'Simple' 90 90 90"),
           "array had incorrect length, expected 5"},
          {B("90"), "invalid length 0, expected struct FtsIndexManifest with 5 elements"},
          {B("86 A7 'comment' A1 'x'") + fts_map.substr(1), "", f},
          {B("86 07 92 01 02") + fts_map.substr(1), "", f},
          {B("85 00 A4 'docs' 01 A3 'fts' 02 A7 'content' 03 92 A6 'Simple' 90 04") +
               filters_entry.substr(filters.size()),
           "", f},
          {B("86") + before_filters + B("AA 'index_name' A3 'fts'") + filters_entry,
           "duplicate field `index_name`"},
          {B("84") + before_filters, "missing field `filters`"},
          {B("83 AD 'base_relation' A4 'docs' AA 'index_name' A3 'fts' A9 'extractor' A7 "
             "'content'"),
           "missing field `tokenizer`"},
          {B("95 A4 'docs' A3 'fts' C4 07 'content' 92 A6 'Simple' 90 90"), "",
           FtsIndexManifest{"docs", "fts", "content", tok("Simple"), {}}},
          {B("95 A4 'docs' A3 'fts' C4 01 FF 92 A6 'Simple' 90 90"),
           "invalid value: byte array, expected a string"},
          {B("95 C4 04 'docs' A3 'fts' A7 'content' 92 A6 'Simple' 90 90"),
           "invalid type: byte array, expected a string"},
          {B("A4 'docs'"), "invalid type: string \"docs\", expected struct FtsIndexManifest"},
      },
      fts_index_manifest_from_msgpack);

  const MinHashLshIndexManifest l = docs_lsh();
  const std::string lsh_array =
      test::written([&](MsgpackWriter& w) { minhash_lsh_index_manifest_to_msgpack(l, w); }, false);
  const std::string lsh_map =
      test::written([&](MsgpackWriter& w) { minhash_lsh_index_manifest_to_msgpack(l, w); }, true);
  // Takes `s` by value, so calls can be nested and the originals stay intact for the next case.
  auto swap = [](std::string s, std::string_view from, std::string_view to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The threshold may be stored as an integer: 01 reads as 1.0.
  MinHashLshIndexManifest whole = l;
  whole.threshold = 1.0;
  // The whole last entry, key and value. Removing it leaves a well-formed map once the header
  // drops from 8B to 8A.
  const std::string perms = B("A5 'perms' 94 CC 80 03 02 01");
  // As a bin item, `perms` holds raw bytes, so 80 needs no CC before it. The `substr` cuts 6
  // bytes, exactly the encoded list 94 CC 80 03 02 01. Each element must fit a byte, so 256 is
  // refused, not truncated.
  test::check_reads<MinHashLshIndexManifest>(
      {
          {swap(lsh_map, B("94 CC 80 03 02 01"), B("C4 04 80 03 02 01")), "", l},
          {swap(lsh_array, B("9B"), B("9C")) + B("C0"), "array had incorrect length, expected 11"},
          {swap(lsh_array, B("9B"), B("9A")).substr(0, lsh_array.size() - 6),
           "invalid length 10, expected struct MinHashLshIndexManifest with 11 elements"},
          {swap(lsh_map, B("CB 3F E0 00 00 00 00 00 00"), B("01")), "", whole},
          {swap(lsh_map, B("A6 'n_gram' 03"), B("A6 'n_gram' FF")),
           "invalid value: integer `-1`, expected usize"},
          {swap(lsh_map, B("A6 'n_gram' 03"), B("A6 'n_gram' CB 3F F8 00 00 00 00 00 00")),
           "invalid type: floating point `1.5`, expected usize"},
          {swap(swap(lsh_map, B("8B"), B("8A")), perms, ""), "missing field `perms`"},
          {swap(lsh_map, B("94 CC 80"), B("94 CD 01 00")),
           "invalid value: integer `256`, expected u8"},
      },
      minhash_lsh_index_manifest_from_msgpack);
}

TEST(IndexForms, NestingLimitCountsFromTheManifest) {
  // The manifest, its tokenizer and the argument list take three levels; each nested List value
  // one more: 1020 lists fill the 1023 levels the reader reads.
  auto nested = [](int n) {
    DataValue v = DataValue::null();
    // Each pass wraps the previous value in a one-element list, so `nested(2)` is [[null]].
    for (int i = 0; i < n; ++i) v = DataValue::list({v});
    return v;
  };
  FtsIndexManifest m = docs_fts();
  m.tokenizer.args = {nested(1020)};
  const std::string deepest =
      test::written([&](MsgpackWriter& w) { fts_index_manifest_to_msgpack(m, w); }, false);
  EXPECT_TRUE(test::read_all<FtsIndexManifest>(deepest, fts_index_manifest_from_msgpack) == m);

  // One list more makes 3 + 1021 = 1024 levels, which the writer must refuse before such a record
  // can be stored.
  m.tokenizer.args = {nested(1021)};
  std::string out;
  MsgpackWriter w(out, false);
  EXPECT_EQ(test::error_of([&] { fts_index_manifest_to_msgpack(m, w); }),
            "value nested deeper than 1023 levels cannot be stored");
  EXPECT_TRUE(out.empty());

  // The writer will not produce a record this deep, so one more list is spliced in by hand, just
  // after the header of the argument list. MessagePack containers count elements, not bytes, so no
  // outer header needs changing.
  std::string crafted = deepest;
  crafted.insert(crafted.find(B("92 A6 'Simple' 91")) + B("92 A6 'Simple' 91").size(),
                 B("81 A4 'List' 91"));
  EXPECT_EQ(test::read_error<FtsIndexManifest>(crafted, fts_index_manifest_from_msgpack),
            "depth limit exceeded");
}

}  // namespace
}  // namespace drelm
