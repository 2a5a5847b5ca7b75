#include "catalog/manifest.hpp"

#include "catalog/record_codec.hpp"

namespace drelm {
namespace {

constexpr FieldSpec kFields[] = {{"storage_version"}};
constexpr RecordSpec kRecord{"struct DbManifest", "struct DbManifest with 1 element", kFields};

}  // namespace

std::string manifest_to_msgpack(const DbManifest& manifest) {
  std::string out;
  MsgpackWriter w(out, true);
  RecordOut rec(w, 1);
  rec.field("storage_version").uint(manifest.storage_version);
  return out;
}

DbManifest manifest_from_msgpack(std::string_view bytes) {
  MsgpackReader r(bytes);
  DbManifest manifest;
  MpHeader h = r.peek_header();
  if (h.kind == MpKind::Bin && h.len > 0) {
    // The bytes as a list: the first is the version, the rest are never looked at.
    r.read_header();
    manifest.storage_version = static_cast<std::uint8_t>(r.read_bytes(h.len)[0]);
    return manifest;
  }
  read_record(r, kRecord, [&](std::size_t, MsgpackReader& in) {
    manifest.storage_version = in.read_uint("u64");
  });
  return manifest;
}

}  // namespace drelm
