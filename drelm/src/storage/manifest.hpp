// The database folder's manifest: one record, `storage_version`, in MessagePack.
#pragma once

#include <cstdint>

#include "storage/mod.hpp"

namespace drelm {

struct DbManifest {
  std::uint64_t storage_version = 0;
};

// The map form with named fields: 0x81, 0xaf "storage_version", the version as an unsigned
// integer in its shortest form (fixed: 18 bytes for version 3, read back by every later open).
Bytes manifest_to_msgpack(const DbManifest& manifest);

// Reads either record form (a bin value counts as the array of its bytes). Bytes after the first
// value are not looked at. Throws the decoder's error.
DbManifest manifest_from_msgpack(ByteView bytes);

}  // namespace drelm
