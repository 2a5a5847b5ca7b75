#pragma once
// The catalogue record of a stored relation, its id and its access level.
//
// A `RelationHandle` is stored under relation id 0 keyed by its name, as the MessagePack record
// of its thirteen fields in this order, in array form or (struct_as_map) map form as the writing
// catalogue operation chose; nested handles, metadata and manifests take the same form. Index
// maps are written in ascending byte order of the index names; each entry is an array of 2 (3
// for `lsh_indices`). The access level is always written as its variant name and the id as a
// bare unsigned integer. `decode_relation_handle` accepts either form.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/index_manifest.hpp"
#include "data/msgpack.hpp"
#include "data/relation.hpp"
#include "syntax/access_level.hpp"

namespace drelm {

// The id of a stored relation: the 8-byte big-endian prefix of its keys. 0 is the catalogue's
// own key space; no id above kMaxRelationId is ever made.
struct RelationId {
  std::uint64_t id = 0;
  friend auto operator<=>(const RelationId&, const RelationId&) = default;
};
inline constexpr std::uint64_t kMaxRelationId = std::uint64_t{1} << 48;
// `id` as a relation id; refuses one above kMaxRelationId with "StoredRelId overflow: <id>".
RelationId checked_relation_id(std::uint64_t id);

// "hidden", "read_only", "protected", "normal": scripts, listings and refusal messages.
std::string_view access_level_text(AccessLevel level);
// "Hidden", "ReadOnly", "Protected", "Normal": the stored form and the debug form.
std::string_view access_level_name(AccessLevel level);
// The level of a text form; nothing for any other text.
std::optional<AccessLevel> access_level_from_text(std::string_view text);

// The operations on a stored relation that access checks guard, with their least levels.
enum class AccessOp : std::uint8_t {
  ReadRows,     // ReadOnly, "reading rows"
  CheckRows,    // ReadOnly, "row check"
  InsertRows,   // Protected, "row insertion"
  UpdateRows,   // Protected, "row update"
  RemoveRows,   // Protected, "row removal"
  SetTriggers,  // Protected, "set triggers"
  Replace,      // Normal, "relation replacement"
  Remove,       // Normal, "relation removal"
  Rename,       // Normal, "renaming relation"
};
AccessLevel least_access_level(AccessOp op);
std::string_view access_op_text(AccessOp op);

// A deep-copied owning pointer: lets a handle hold the handles of its index relations. Never
// empty except after being moved from; a moved-from one may only be assigned or destroyed.
template <class T>
class Owned {
 public:
  Owned() : p_(std::make_unique<T>()) {}
  Owned(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Owned(const Owned& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Owned(Owned&& o) noexcept = default;
  Owned& operator=(const Owned& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Owned& operator=(Owned&& o) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const Owned& a, const Owned& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct RelationHandle;

// A plain index: its relation and, per column of it, the position of the base row's value.
struct PlainIndexEntry {
  Owned<RelationHandle> relation;
  std::vector<std::uint64_t> mapping;
  friend bool operator==(const PlainIndexEntry&, const PlainIndexEntry&) = default;
};
struct HnswIndexEntry {
  Owned<RelationHandle> relation;  // the graph relation
  HnswIndexManifest manifest;
  friend bool operator==(const HnswIndexEntry&, const HnswIndexEntry&) = default;
};
struct FtsIndexEntry {
  Owned<RelationHandle> relation;  // the postings relation
  FtsIndexManifest manifest;
  friend bool operator==(const FtsIndexEntry&, const FtsIndexEntry&) = default;
};
struct LshIndexEntry {
  Owned<RelationHandle> relation;  // band hashes to rows
  Owned<RelationHandle> inverse;   // rows to their signatures
  MinHashLshIndexManifest manifest;
  friend bool operator==(const LshIndexEntry&, const LshIndexEntry&) = default;
};

struct RelationHandle {
  std::string name;
  RelationId id;
  StoredRelationMetadata metadata;
  std::vector<std::string> put_triggers;
  std::vector<std::string> rm_triggers;
  std::vector<std::string> replace_triggers;
  AccessLevel access_level = AccessLevel::Normal;
  bool is_temp = false;
  std::map<std::string, PlainIndexEntry> indices;
  std::map<std::string, HnswIndexEntry> hnsw_indices;
  std::map<std::string, FtsIndexEntry> fts_indices;
  std::map<std::string, LshIndexEntry> lsh_indices;
  std::string description;

  // Refuses with InsufficientAccessLevel when this relation's level is below what `op` needs.
  void ensure_access(AccessOp op) const;

  friend bool operator==(const RelationHandle& a, const RelationHandle& b);
};

// Appends the handle in the form of the writer; on failure (a value without a stored form, or
// nesting the reader could not read back) the buffer is left as it was.
void serialize_relation_handle(const RelationHandle& h, MsgpackWriter& w);
// The handle's bytes in array form (struct_as_map false) or map form.
std::string serialize_relation_handle(const RelationHandle& h, bool struct_as_map);

// Reads a handle by the record rules; throws the decoder's error.
RelationHandle relation_handle_from_msgpack(MsgpackReader& r);

// Reads a handle from catalogue bytes (bytes after it are not looked at). On failure logs at
// error level under "drelm::runtime::relation" "Cannot deserialize relation metadata from
// bytes: [<hex bytes>], <failure>" and throws RelationDeserError ("deser::relation").
RelationHandle decode_relation_handle(std::string_view bytes);

}  // namespace drelm
