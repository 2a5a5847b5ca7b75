#pragma once
// The database folder's manifest: one record, `storage_version`, in MessagePack.
//
// Fixed bytes: the manifest is always written in map form, 0x81, 0xAF "storage_version", then the
// version as an unsigned integer in its shortest form: 18 bytes for version 3, which every later
// open of the folder reads back.
#include <cstdint>
#include <string>
#include <string_view>

namespace drelm {

struct DbManifest {
  std::uint64_t storage_version = 0;
  friend bool operator==(const DbManifest&, const DbManifest&) = default;
};

// The map form above.
std::string manifest_to_msgpack(const DbManifest& manifest);

// Reads either record form; a bin item reads its first byte as the version. Bytes after the first
// value are not looked at. Throws the decoder's error.
DbManifest manifest_from_msgpack(std::string_view bytes);

}  // namespace drelm
