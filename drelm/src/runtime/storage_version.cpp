#include "runtime/storage_version.hpp"

#include <algorithm>

#include "data/memcmp.hpp"
#include "drelm/error.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {
namespace {

constexpr char kVersion[] = {'\0'};

std::string byte_list(ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// The highest id among the catalogue's relation entries (keys [Str name]); entries that do not
// decode are passed over, as a look-up of them reports the damage.
std::uint64_t highest_catalogued_id(StorageTx& tx) {
  const DataValue first[] = {DataValue::str("")};
  auto scan = tx.range_scan(encode_tuple_key(0, first), relation_id_bytes(RelationId{1}));
  std::uint64_t best = 0;
  while (auto kv = scan->next()) {
    try {
      best = std::max(best, decode_relation_handle(kv->second).id.id);
    } catch (const ErrorReport&) {
    }
  }
  return best;
}

// Rows under an id above `highest` belong to no relation: those of a creation that wrote them
// beside its transaction and stopped before that committed (`StorageTx::put_new_range_all`).
// Ids above `highest` are given out again from here, so the rows go before any is.
void remove_unnamed_rows(StorageTx& tx, RelationId highest) {
  if (highest.id >= kMaxRelationIdValue) return;
  const Bytes lower = relation_id_bytes(RelationId{highest.id + 1});
  const Bytes upper = relation_id_upper_bytes(RelationId{kMaxRelationIdValue});
  if (tx.range_scan(lower, upper)->next()) tx.del_range_from_persisted(lower, upper);
}

}  // namespace

Bytes storage_version_key() {
  const DataValue v[] = {DataValue::null(), DataValue::str("STORAGE_VERSION")};
  return encode_tuple_key(0, v);
}

RelationId check_storage_version(StorageTx& tx) {
  std::optional<Bytes> last = tx.get(last_id_key(), false);
  const ByteView expected(kVersion, sizeof kVersion);
  if (!last) {
    tx.put(storage_version_key(), expected);
    tx.put(last_id_key(), relation_id_bytes(RelationId{0}));
    return RelationId{0};
  }
  std::optional<Bytes> version = tx.get(storage_version_key(), false);
  if (!version) {
    throw adhoc_error(
        "Storage is used but un-versioned, probably created by an ancient version of Drelm.");
  }
  if (*version != expected) {
    throw adhoc_error("Version mismatch: expect storage version " + byte_list(expected) + ", got " +
                      byte_list(*version));
  }
  if (last->size() < 8) internal_error("corrupt catalogue: last relation id shorter than 8 bytes");
  RelationId id = relation_id_decode(*last);
  const RelationId highest = checked_relation_id(std::max(id.id, highest_catalogued_id(tx)));
  remove_unnamed_rows(tx, highest);
  return highest;
}

}  // namespace drelm
