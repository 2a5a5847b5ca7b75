/*
 * Converts the database manifest to and from a one-field MessagePack record, with both directions
 * taking the field's name from one shared table.
 */
#include "storage/manifest.hpp"

#include <string_view>

#include "data/msgpack.hpp"

namespace drelm {
namespace {

constexpr std::string_view FIELDS[] = {"storage_version"};
const RecordSpec MANIFEST_RECORD{"struct DbManifest", "struct DbManifest with 1 element", FIELDS};

}  // namespace

Bytes manifest_to_msgpack(const DbManifest& manifest) {
  Bytes out;
  MsgpackWriter w(out, true);
  // The count must equal the name and value pairs written after it.
  write_record_header(w, 1);
  w.str(FIELDS[0]);
  w.uint(manifest.storage_version);
  return out;
}

DbManifest manifest_from_msgpack(ByteView bytes) {
  MsgpackReader r(bytes);
  DbManifest manifest;
  // With a single field, the callback can ignore its first argument; a second field would have to
  // be told apart here.
  read_record(r, MANIFEST_RECORD, [&](std::size_t, MsgpackReader& field) {
    manifest.storage_version = field.read_uint("u64");
  });
  return manifest;
}

}  // namespace drelm
