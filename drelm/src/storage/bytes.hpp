// Byte-string helpers of the storage layer.
#pragma once

#include <functional>

#include "storage/mod.hpp"

namespace drelm {

// Bytewise unsigned order, a proper prefix first (char traits compare as unsigned bytes);
// transparent, so ordered maps keyed by `Bytes` are searched with borrowed slices.
using BytesLess = std::less<>;

inline bool bytes_less(ByteView a, ByteView b) { return a < b; }

inline Bytes to_bytes(ByteView v) { return Bytes(v); }

}  // namespace drelm
