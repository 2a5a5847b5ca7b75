// Relation handles, ids and access levels (contract in relation_handle.hpp).
#include "catalog/relation_handle.hpp"

#include <spdlog/spdlog.h>

#include "catalog/column_msgpack.hpp"
#include "catalog/decode_failure.hpp"
#include "catalog/record_codec.hpp"
#include "data/errors.hpp"
#include "data/log.hpp"
#include "data/memcmp.hpp"

namespace drelm {
namespace {

// Turns relation handles into MessagePack records and back, and answers questions about access
// levels and relation ids. Writing goes through write_handle, which calls itself for the handles
// of index relations; reading goes from relation_handle_from_msgpack through read_handle_field and
// comes back to it for each nested handle. The field table, the order of writing and the switch of
// the reader must agree, because the array form knows a field only by its position. The tables of
// levels and operations are indexed by enumeration value, so their rows must keep the order of the
// enumerators.
constexpr VariantSpec kAccessVariants[] = {{"Hidden", VariantShape::Unit},
                                           {"ReadOnly", VariantShape::Unit},
                                           {"Protected", VariantShape::Unit},
                                           {"Normal", VariantShape::Unit}};
constexpr std::string_view kAccessTexts[] = {"hidden", "read_only", "protected", "normal"};

struct OpRow {
  AccessLevel least;
  std::string_view text;
};
// One row per AccessOp, in its order: InsertRows has value 2 and so finds the third row, Protected
// and "row insertion". A new operation needs its row at the same position.
constexpr OpRow kOps[] = {
    {AccessLevel::ReadOnly, "reading rows"},       {AccessLevel::ReadOnly, "row check"},
    {AccessLevel::Protected, "row insertion"},     {AccessLevel::Protected, "row update"},
    {AccessLevel::Protected, "row removal"},       {AccessLevel::Protected, "set triggers"},
    {AccessLevel::Normal, "relation replacement"}, {AccessLevel::Normal, "relation removal"},
    {AccessLevel::Normal, "renaming relation"}};

constexpr FieldSpec kHandleFields[] = {{"name"},         {"id"},          {"metadata"},
                                       {"put_triggers"}, {"rm_triggers"}, {"replace_triggers"},
                                       {"access_level"}, {"is_temp"},     {"indices"},
                                       {"hnsw_indices"}, {"fts_indices"}, {"lsh_indices"},
                                       {"description"}};
constexpr RecordSpec kHandle{"struct RelationHandle", "struct RelationHandle with 13 elements",
                             kHandleFields};

void write_handle(const RelationHandle& h, MsgpackWriter& w);

void write_texts(const std::vector<std::string>& texts, MsgpackWriter& w) {
  ArrayOut list(w, texts.size());
  for (const std::string& t : texts) w.str(t);
}

// An index map: entries in ascending name order, each an array of its members.
template <class Entry, class WriteMembers>
void write_index_map(const std::map<std::string, Entry>& map, std::size_t members, MsgpackWriter& w,
                     WriteMembers&& write_members) {
  // std::map iterates in ascending name order, so the order of insertion leaves no trace in the
  // bytes. `members` has to match the number of values that `write_members` writes, since the
  // header goes out before them.
  ArrayOut header(w, map.size(), true);
  for (const auto& [name, entry] : map) {
    w.str(name);
    ArrayOut tuple(w, members);
    write_members(entry);
  }
}

// Each `rec.field(...)` argument is evaluated before the function it is passed to runs, so in map
// form the name precedes its value. Each nested index handle costs three more depth levels: the
// index map, the entry's tuple and the nested record.
void write_handle(const RelationHandle& h, MsgpackWriter& w) {
  RecordOut rec(w, 13);
  rec.field("name").str(h.name);
  rec.field("id").uint(h.id.id);
  stored_relation_metadata_to_msgpack(h.metadata, rec.field("metadata"));
  write_texts(h.put_triggers, rec.field("put_triggers"));
  write_texts(h.rm_triggers, rec.field("rm_triggers"));
  write_texts(h.replace_triggers, rec.field("replace_triggers"));
  rec.field("access_level").str(access_level_name(h.access_level));
  rec.field("is_temp").boolean(h.is_temp);
  write_index_map(h.indices, 2, rec.field("indices"), [&](const PlainIndexEntry& e) {
    write_handle(*e.relation, w);
    ArrayOut list(w, e.mapping.size());
    for (std::uint64_t p : e.mapping) w.uint(p);
  });
  write_index_map(h.hnsw_indices, 2, rec.field("hnsw_indices"), [&](const HnswIndexEntry& e) {
    write_handle(*e.relation, w);
    hnsw_index_manifest_to_msgpack(e.manifest, w);
  });
  write_index_map(h.fts_indices, 2, rec.field("fts_indices"), [&](const FtsIndexEntry& e) {
    write_handle(*e.relation, w);
    fts_index_manifest_to_msgpack(e.manifest, w);
  });
  write_index_map(h.lsh_indices, 3, rec.field("lsh_indices"), [&](const LshIndexEntry& e) {
    write_handle(*e.relation, w);
    write_handle(*e.inverse, w);
    minhash_lsh_index_manifest_to_msgpack(e.manifest, w);
  });
  rec.field("description").str(h.description);
}

// Texts are accepted as bin items here, while `name` and `description` go through read_string,
// which refuses a bin.
std::vector<std::string> read_texts(MsgpackReader& r) {
  std::vector<std::string> out;
  read_list(r, [&](MsgpackReader& in, std::size_t) { out.push_back(read_text_or_utf8_bin(in)); });
  return out;
}

// Reads an index map: each entry is [index relation's handle, (inverse handle,) last member];
// a name given twice keeps its last value.
template <class Entry, class ReadLast>
std::map<std::string, Entry> read_index_map(MsgpackReader& r, ReadLast&& read_last) {
  // The entry type decides the tuple's size: one with an `inverse` has 3 members, the others 2.
  // Member 0 is the handle and member kMembers - 1 goes to `read_last`; with 3, member 1 fails
  // both tests and is the inverse handle. That branch is `if constexpr` because the other entry
  // types have no such field to compile against.
  constexpr bool kHasInverse = requires(Entry e) { e.inverse; };
  constexpr std::size_t kMembers = kHasInverse ? 3 : 2;
  std::map<std::string, Entry> out;
  read_text_map(r, [&](MsgpackReader& in, std::string name) {
    Entry e;
    read_tuple(in, kMembers, [&](MsgpackReader& t, std::size_t m) {
      if (m == 0) {
        *e.relation = relation_handle_from_msgpack(t);
      } else if (m + 1 == kMembers) {
        read_last(e, t);
      } else if constexpr (kHasInverse) {
        *e.inverse = relation_handle_from_msgpack(t);
      }
    });
    // insert_or_assign lets a later entry replace an earlier one; emplace would keep the first.
    out.insert_or_assign(std::move(name), std::move(e));
  });
  return out;
}

std::vector<std::uint64_t> read_mapping(MsgpackReader& r) {
  std::vector<std::uint64_t> out;
  read_list(r, [&](MsgpackReader& in, std::size_t) { out.push_back(in.read_uint("usize")); });
  return out;
}

// `i` is the position in kHandleFields, whether the record came as an array or a map. The default
// branch is index 12, `description`.
void read_handle_field(RelationHandle& h, std::size_t i, MsgpackReader& in) {
  switch (i) {
    case 0:
      h.name = in.read_string("a string");
      return;
    case 1:
      h.id = RelationId{in.read_uint("u64")};
      return;
    case 2:
      h.metadata = stored_relation_metadata_from_msgpack(in);
      return;
    case 3:
      h.put_triggers = read_texts(in);
      return;
    case 4:
      h.rm_triggers = read_texts(in);
      return;
    case 5:
      h.replace_triggers = read_texts(in);
      return;
    case 6:
      h.access_level = static_cast<AccessLevel>(
          read_catalog_enum(in, kAccessVariants, "enum AccessLevel", "variant index 0 <= i < 4")
              .index);
      return;
    case 7:
      h.is_temp = in.read_bool("a boolean");
      return;
    case 8:
      h.indices = read_index_map<PlainIndexEntry>(
          in, [](PlainIndexEntry& e, MsgpackReader& t) { e.mapping = read_mapping(t); });
      return;
    case 9:
      h.hnsw_indices = read_index_map<HnswIndexEntry>(in, [](HnswIndexEntry& e, MsgpackReader& t) {
        e.manifest = hnsw_index_manifest_from_msgpack(t);
      });
      return;
    case 10:
      h.fts_indices = read_index_map<FtsIndexEntry>(in, [](FtsIndexEntry& e, MsgpackReader& t) {
        e.manifest = fts_index_manifest_from_msgpack(t);
      });
      return;
    case 11:
      h.lsh_indices = read_index_map<LshIndexEntry>(in, [](LshIndexEntry& e, MsgpackReader& t) {
        e.manifest = minhash_lsh_index_manifest_from_msgpack(t);
      });
      return;
    default:
      h.description = in.read_string("a string");
  }
}

std::shared_ptr<spdlog::logger> relation_logger() {
  return named_logger("drelm::runtime::relation");
}

}  // namespace

// The assertion keeps the header's limit equal to kMaxRelationIdValue. The limit itself passes:
// 2^48 is accepted and 2^48 + 1 refused.
RelationId checked_relation_id(std::uint64_t id) {
  static_assert(kMaxRelationId == kMaxRelationIdValue);
  return RelationId{checked_relation_id_value(id)};
}

std::string_view access_level_text(AccessLevel level) {
  return kAccessTexts[static_cast<std::size_t>(level)];
}

std::string_view access_level_name(AccessLevel level) {
  return kAccessVariants[static_cast<std::size_t>(level)].name;
}

std::optional<AccessLevel> access_level_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kAccessTexts); ++i) {
    if (kAccessTexts[i] == text) return static_cast<AccessLevel>(i);
  }
  return std::nullopt;
}

AccessLevel least_access_level(AccessOp op) { return kOps[static_cast<std::size_t>(op)].least; }

std::string_view access_op_text(AccessOp op) { return kOps[static_cast<std::size_t>(op)].text; }

// Relies on the enumerators rising from Hidden to Normal: at ReadOnly, InsertRows needs Protected
// and throws, while ReadRows passes. An equal level is enough.
void RelationHandle::ensure_access(AccessOp op) const {
  if (access_level < least_access_level(op)) {
    throw report_insufficient_access_level(name, std::string(access_op_text(op)),
                                           access_level_text(access_level));
  }
}

// The index maps compare entry by entry, and Owned compares the handles it points to rather than
// the pointers, so the comparison recurses through the index relations.
bool operator==(const RelationHandle& a, const RelationHandle& b) {
  return a.name == b.name && a.id == b.id && same_metadata(a.metadata, b.metadata) &&
         a.put_triggers == b.put_triggers && a.rm_triggers == b.rm_triggers &&
         a.replace_triggers == b.replace_triggers && a.access_level == b.access_level &&
         a.is_temp == b.is_temp && a.indices == b.indices && a.hnsw_indices == b.hnsw_indices &&
         a.fts_indices == b.fts_indices && a.lsh_indices == b.lsh_indices &&
         a.description == b.description;
}

// Nested handles are written by write_handle and not by this function, so one rollback covers the
// whole record, however deep the failure.
void serialize_relation_handle(const RelationHandle& h, MsgpackWriter& w) {
  write_atomically(w, [&] { write_handle(h, w); });
}

// Needs no rollback, because the buffer is local and is lost with the exception when a write
// fails.
std::string serialize_relation_handle(const RelationHandle& h, bool struct_as_map) {
  std::string out;
  MsgpackWriter w(out, struct_as_map);
  write_handle(h, w);
  return out;
}

// Fills a default handle as read_record hands out field positions. Errors pass through unlogged,
// so decode_relation_handle logs a failure once even when it arose in a nested handle.
RelationHandle relation_handle_from_msgpack(MsgpackReader& r) {
  RelationHandle h;
  read_record(r, kHandle, [&](std::size_t i, MsgpackReader& in) { read_handle_field(h, i, in); });
  return h;
}

// The cause of the failure goes only to the log, together with the bytes; the caller gets one
// general report. Exceptions other than ErrorReport pass through unchanged.
RelationHandle decode_relation_handle(std::string_view bytes) {
  try {
    MsgpackReader r(bytes);
    return relation_handle_from_msgpack(r);
  } catch (const ErrorReport& e) {
    relation_logger()->error("Cannot deserialize relation metadata from bytes: {}, {}",
                             bytes_hex_list(bytes), decode_failure_debug(e.message()));
    throw report_relation_deser_error();
  }
}

}  // namespace drelm
