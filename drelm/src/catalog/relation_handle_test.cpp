// Relation handles: the worked example in both forms, index maps, the reader, the failure log,
// access levels and ids.
#include "catalog/relation_handle.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>

#include "catalog/decode_failure.hpp"
#include "catalog/test_support.hpp"
#include "expr/expr.hpp"

namespace drelm {
namespace {

using test::B;

// Checks that a handle is written as the expected bytes and read back in array and map form, and
// that access checks, failure reports and the id limit hold at their edges. The `kv()` handle and
// its two written forms are the base: `indexed()` extends it, and most reader cases are small
// edits of the byte strings. B turns the notation of hex pairs and quoted text into bytes. The
// logging test registers a logger under the name that the decoder logs to and drops it at its end.
const std::function<void(const RelationHandle&, MsgpackWriter&)> kWriteHandle =
    [](const RelationHandle& h, MsgpackWriter& w) { serialize_relation_handle(h, w); };
// The function name converts directly because it has one overload; serialize_relation_handle has
// two, so kWriteHandle needs a lambda to pick one.
const std::function<RelationHandle(MsgpackReader&)> kReadHandle = relation_handle_from_msgpack;

ColumnDef col(std::string name, ColTypeKind kind, bool nullable) {
  ColumnDef c;
  c.name = std::move(name);
  c.typing = NullableColType{ColType::simple(kind), nullable};
  return c;
}

RelationHandle kv() {
  RelationHandle h;
  h.name = "kv";
  h.id = RelationId{1};
  h.metadata.keys.push_back(col("k", ColTypeKind::String, false));
  h.metadata.non_keys.push_back(col("v", ColTypeKind::Any, true));
  return h;
}

// The leading 9D announces an array of 13 members. The last six bytes are `is_temp`, the four
// empty index maps and the empty description, which later tests rely on when they cut or replace
// by position.
const std::string kKvArray =
    "9D A2 'kv' 01 92 91 93 A1 'k' 92 A6 'String' C2 C0 91 93 A1 'v' 92 A3 'Any' C3 C0 90 90 90 A6 "
    "'Normal' C2 80 80 80 80 A0";
const std::string kKvMap =
    "8D A4 'name' A2 'kv' A2 'id' 01 A8 'metadata' 82 A4 'keys' 91 83 A4 'name' A1 'k' A6 'typing' "
    "82 A7 'coltype' A6 'String' A8 'nullable' C2 AB 'default_gen' C0 A8 'non_keys' 91 83 A4 "
    "'name' "
    "A1 'v' A6 'typing' 82 A7 'coltype' A3 'Any' A8 'nullable' C3 AB 'default_gen' C0 AC "
    "'put_triggers' 90 AB 'rm_triggers' 90 B0 'replace_triggers' 90 AC 'access_level' A6 'Normal' "
    "A7 'is_temp' C2 A7 'indices' 80 AC 'hnsw_indices' 80 AB 'fts_indices' 80 AB 'lsh_indices' 80 "
    "AB 'description' A0";

// A handle with one index of every kind, triggers and a description.
RelationHandle indexed() {
  RelationHandle h = kv();
  h.put_triggers = {"?[k] := _new[k, v]"};
  h.description = "pairs";
  h.access_level = AccessLevel::Protected;
  // One handle serves as the index relation of all four entries; each entry owns its own copy.
  RelationHandle idx = kv();
  idx.name = "kv:by_v";
  idx.id = RelationId{2};
  h.indices.emplace("by_v", PlainIndexEntry{idx, {1, 0}});
  HnswIndexManifest hm;
  hm.base_relation = "kv";
  hm.index_name = "vec";
  hm.vec_fields = {1};
  hm.level_multiplier = 0.5;
  h.hnsw_indices.emplace("vec", HnswIndexEntry{idx, hm});
  FtsIndexManifest fm{"kv", "text", "v", TokenizerConfig{"Simple", {}}, {}};
  h.fts_indices.emplace("text", FtsIndexEntry{idx, fm});
  MinHashLshIndexManifest lm;
  lm.base_relation = "kv";
  lm.perms = {1, 2, 3, 4};
  // A different name for the inverse makes the round trip fail if the two handles of the entry
  // were swapped.
  RelationHandle inv = idx;
  inv.name = "kv:lsh:inv";
  h.lsh_indices.emplace("lsh", LshIndexEntry{idx, inv, lm});
  // Replaces the nil default of column `v`, so that the round trip also carries a stored
  // expression.
  h.metadata.non_keys[0].default_gen =
      std::make_shared<const Expr>(Expr::constant(DataValue::from_int(7)));
  return h;
}

TEST(RelationHandleForms, WorkedExample) {
  const std::vector<test::FormCase<RelationHandle>> cases = {{"kv", kv(), B(kKvArray), B(kKvMap)}};
  EXPECT_EQ(cases[0].array_form.size(), 47u);
  EXPECT_EQ(cases[0].map_form.size(), 280u);
  test::check_forms<RelationHandle>(cases, kWriteHandle, kReadHandle);
  // kWriteHandle covers the overload that takes a writer; these two checks cover the one that
  // returns a string.
  EXPECT_EQ(serialize_relation_handle(kv(), false), B(kKvArray));
  EXPECT_EQ(serialize_relation_handle(kv(), true), B(kKvMap));
}

TEST(RelationHandleForms, IndexMapsRoundTripInBothForms) {
  const RelationHandle h = indexed();
  for (bool map : {false, true}) {
    const std::string bytes = serialize_relation_handle(h, map);
    EXPECT_TRUE(decode_relation_handle(bytes) == h) << map;
  }
  // In array form an index entry is [handle in array form, mapping].
  RelationHandle one = kv();
  RelationHandle idx = kv();
  idx.name = "kv:i";
  one.indices.emplace("i", PlainIndexEntry{idx, {1, 0}});
  std::string expected = B(kKvArray);
  std::string idx_bytes = B(kKvArray);
  // Byte 0 is the array header and bytes 1 to 3 are A2 'k' 'v', so the longer name goes in right
  // after the header.
  idx_bytes.replace(1, 3, B("A4 'kv:i'"));
  // The last five bytes are four empty maps and the empty description, so size - 5 (42 of 47) is
  // the `indices` map. Its 80 becomes a one-entry map holding a pair: the index handle and the
  // mapping [1, 0].
  expected.replace(expected.size() - 5, 1, B("81 A1 'i' 92") + idx_bytes + B("92 01 00"));
  EXPECT_EQ(test::hex(serialize_relation_handle(one, false)), test::hex(expected));

  // Entries are written in ascending byte order of their names.
  RelationHandle two = kv();
  // `b` is inserted first, so that the order checked below can't come from the order of insertion.
  two.hnsw_indices.emplace("b", HnswIndexEntry{idx, {}});
  two.hnsw_indices.emplace("a", HnswIndexEntry{idx, {}});
  const std::string bytes = serialize_relation_handle(two, false);
  EXPECT_LT(bytes.find(B("A1 'a' 92")), bytes.find(B("A1 'b' 92")));
}

TEST(RelationHandleForms, Reader) {
  const std::string map = B(kKvMap);
  // Replaces the first occurrence in a copy. `from` has to occur, since std::string::replace
  // throws when given npos, so a mistyped pattern can't pass unnoticed.
  auto swap = [&](std::string s, std::string_view from, std::string_view to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Holds key and value together, so that a case can also replace the key: `06 01` gives the field
  // by its position 6 and the level by its variant index 1.
  const std::string level = B("AC 'access_level' A6 'Normal'");
  RelationHandle read_only = kv();
  read_only.access_level = AccessLevel::ReadOnly;
  RelationHandle temp = kv();
  temp.is_temp = true;
  RelationHandle trig = kv();
  trig.rm_triggers = {"x"};
  // Each case gives the bytes, the error text and, where that is empty, the expected handle.
  // Cutting the array to 46 bytes drops the empty description; cutting 13 bytes off the map drops
  // the key's 12 bytes and its value. The header counts are lowered to match, so the reader meets
  // a short record and not input that breaks off. The `comment` case appends an unknown key whose
  // nested value has to be skipped whole.
  test::check_reads<RelationHandle>(
      {
          {swap(B(kKvArray), B("9D"), B("9E")) + B("C0"),
           "array had incorrect length, expected 13"},
          {swap(B(kKvArray), B("9D"), B("9C")).substr(0, 46),
           "invalid length 12, expected struct RelationHandle with 13 elements"},
          {swap(map, B("8D"), B("8C")).substr(0, map.size() - 13), "missing field `description`"},
          {swap(map, B("8D"), B("8E")) + B("A7 'comment' 92 80 81 A1 'x' 90"), "", kv()},
          {swap(map, level, B("AC 'access_level' 03")), "", kv()},
          {swap(map, level, B("06 01")), "", read_only},
          {swap(map, level, B("AC 'access_level' A8 'ReadOnly'")), "", read_only},
          {swap(map, level, B("AC 'access_level' 81 A8 'ReadOnly' C0")), "", read_only},
          {swap(map, level, B("AC 'access_level' 81 A8 'ReadOnly' 00")),
           "wrong msgpack marker FixPos(0)"},
          {swap(map, level, B("AC 'access_level' A6 'normal'")),
           "unknown variant `normal`, expected one of `Hidden`, `ReadOnly`, `Protected`, `Normal`"},
          {swap(map, level, B("AC 'access_level' 04")),
           "invalid value: integer `4`, expected variant index 0 <= i < 4"},
          {swap(map, B("A2 'id' 01"), B("A2 'id' CF 00 00 00 00 00 00 00 01")), "", kv()},
          {swap(map, B("A2 'id' 01"), B("A2 'id' FF")),
           "invalid value: integer `-1`, expected u64"},
          {swap(map, B("A2 'id' 01"), B("A2 'id' A1 '1'")),
           "invalid type: string \"1\", expected u64"},
          {swap(map, B("A7 'is_temp' C2"), B("A7 'is_temp' C3")), "", temp},
          {swap(map, B("AB 'rm_triggers' 90"), B("AB 'rm_triggers' 91 C4 01 'x'")), "", trig},
          {swap(map, B("AB 'rm_triggers' 90"), B("AB 'rm_triggers' 91 C4 01 FF")),
           "invalid value: byte array, expected a string"},
          {swap(map, B("AB 'lsh_indices' 80"),
                B("AB 'lsh_indices' 81 A1 'l' 92") + B(kKvArray) + B(kKvArray)),
           "invalid length 2, expected a tuple of size 3"},
          {swap(map, B("A7 'indices' 80"),
                B("A7 'indices' 81 A1 'i' 93") + B(kKvArray) + B("90 90")),
           "array had incorrect length, expected 2"},
          {swap(map, B("A7 'indices' 80"), B("A7 'indices' 90")),
           "invalid type: sequence, expected a map"},
          {swap(map, B("A7 'indices' 80"), B("A7 'indices' 81 01 90")),
           "invalid type: integer `1`, expected a string"},
          {swap(map, B("A4 'name' A2 'kv'"), B("A4 'name' C4 02 'kv'")),
           "invalid type: byte array, expected a string"},
          {B("A2 'kv'"), "invalid type: string \"kv\", expected struct RelationHandle"},
      },
      kReadHandle);

  // A name given twice in an index map keeps its last value.
  std::string idx = B(kKvArray);
  // Two entries named `i` with the mappings [0] and [1]; the header 82 counts both, though one
  // remains after reading.
  std::string twice =
      swap(map, B("A7 'indices' 80"),
           B("A7 'indices' 82 A1 'i' 92") + idx + B("91 00 A1 'i' 92") + idx + B("91 01"));
  RelationHandle h = test::read_all<RelationHandle>(twice, kReadHandle);
  ASSERT_EQ(h.indices.size(), 1u);
  EXPECT_EQ(h.indices.at("i").mapping, std::vector<std::uint64_t>{1});
}

TEST(RelationHandleForms, DecodeFailureIsLoggedAndReported) {
  std::ostringstream log;
  // The name must be the one relation_logger asks for, or this stream would stay empty.
  auto logger = std::make_shared<spdlog::logger>(
      "drelm::runtime::relation", std::make_shared<spdlog::sinks::ostream_sink_st>(log));
  logger->set_pattern("%l %n %v");
  spdlog::register_logger(logger);
  struct Case {
    std::string bytes;
    std::string logged;
  };
  // In the first case the wrong type of `name` fails before the twelve absent fields are noticed.
  // In the second, substr(2) removes the two characters "9D" from the notation, not two bytes, and
  // 9E with a trailing C0 makes 14 members. The third breaks off after the name.
  const Case cases[] = {
      {B("91 01"), "[91, 1], Syntax(\"invalid type: integer `1`, expected a string\")"},
      {B("9E" + kKvArray.substr(2) + " C0"),
       bytes_hex_list(B("9E" + kKvArray.substr(2) + " C0")) + ", LengthMismatch(13)"},
      {B("9D A2 'kv'"), "[9d, a2, 6b, 76], InvalidMarkerRead(\"failed to fill whole buffer\")"},
  };
  for (const auto& c : cases) {
    log.str("");
    try {
      decode_relation_handle(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const ErrorReport& e) {
      // The same report is expected for each cause; only the logged text tells them apart.
      EXPECT_EQ(e.code(), "deser::relation");
      EXPECT_EQ(e.message(), "Cannot deserialize relation");
      EXPECT_EQ(e.help(),
                "This could indicate a bug, or you are using an incompatible DB version. Consider "
                "file a bug report.");
    }
    EXPECT_EQ(log.str(),
              "error drelm::runtime::relation Cannot deserialize relation metadata from "
              "bytes: " +
                  c.logged + "\n");
  }
  // The spdlog registry is global, so without this the logger would outlive the stream its sink
  // writes to.
  spdlog::drop("drelm::runtime::relation");
}

TEST(RelationHandleForms, WriterStoresNothingWhenADefaultCannotBeStored) {
  RelationHandle h = kv();
  // A regex constant has no stored form, so the write fails in the metadata, after the name and id
  // were already written.
  h.metadata.non_keys[0].default_gen =
      std::make_shared<const Expr>(Expr::constant(*DataValue::compile_regex("a")));
  std::string out = "kept";
  MsgpackWriter w(out, true);
  EXPECT_EQ(test::error_of([&] { serialize_relation_handle(h, w); }), "serializing regex");
  // The partial record is gone but the text before it stays, and the depth is back at 0, so the
  // failed write leaves no level taken.
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(w.depth(), 0u);
}

TEST(AccessLevels, OrderTextsAndChecks) {
  const AccessLevel all[] = {AccessLevel::Hidden, AccessLevel::ReadOnly, AccessLevel::Protected,
                             AccessLevel::Normal};
  const char* texts[] = {"hidden", "read_only", "protected", "normal"};
  const char* names[] = {"Hidden", "ReadOnly", "Protected", "Normal"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(access_level_text(all[i]), texts[i]);
    EXPECT_EQ(access_level_name(all[i]), names[i]);
    EXPECT_EQ(access_level_from_text(texts[i]), all[i]);
    if (i > 0) {
      // Ascending order matters because ensure_access compares levels with `<`.
      EXPECT_LT(all[i - 1], all[i]);
    }
  }
  EXPECT_EQ(access_level_from_text("Normal"), std::nullopt);

  // Which operations each level lets through.
  struct Case {
    AccessLevel level;
    std::vector<AccessOp> allowed;
  };
  const std::vector<AccessOp> ops = {
      AccessOp::ReadRows,   AccessOp::CheckRows,  AccessOp::InsertRows,
      AccessOp::UpdateRows, AccessOp::RemoveRows, AccessOp::SetTriggers,
      AccessOp::Replace,    AccessOp::Remove,     AccessOp::Rename};
  const Case cases[] = {
      {AccessLevel::Hidden, {}},
      {AccessLevel::ReadOnly, {AccessOp::ReadRows, AccessOp::CheckRows}},
      {AccessLevel::Protected,
       {AccessOp::ReadRows, AccessOp::CheckRows, AccessOp::InsertRows, AccessOp::UpdateRows,
        AccessOp::RemoveRows, AccessOp::SetTriggers}},
      {AccessLevel::Normal, ops},
  };
  for (const auto& c : cases) {
    RelationHandle h = kv();
    h.access_level = c.level;
    // Goes through all nine operations for each level, so refusals are checked as well as
    // permissions: ReadOnly passes 2 and refuses 7.
    for (AccessOp op : ops) {
      bool allowed = std::find(c.allowed.begin(), c.allowed.end(), op) != c.allowed.end();
      std::string error = test::error_of([&] { h.ensure_access(op); });
      EXPECT_EQ(error == "no error", allowed)
          << access_level_text(c.level) << " " << access_op_text(op);
    }
  }
  RelationHandle ro = kv();
  ro.access_level = AccessLevel::ReadOnly;
  try {
    ro.ensure_access(AccessOp::InsertRows);
    ADD_FAILURE();
  } catch (const ErrorReport& e) {
    EXPECT_EQ(e.code(), "tx::insufficient_access_level");
    EXPECT_EQ(e.message(),
              "Insufficient access level read_only for row insertion on stored relation 'kv'");
  }
}

TEST(RelationIds, Limit) {
  // The limit is inclusive: 2^48 = 281474976710656 is accepted and the next value refused.
  EXPECT_EQ(checked_relation_id(kMaxRelationId).id, kMaxRelationId);
  EXPECT_EQ(test::error_of([] { checked_relation_id(kMaxRelationId + 1); }),
            "StoredRelId overflow: 281474976710657");
}

}  // namespace
}  // namespace drelm
