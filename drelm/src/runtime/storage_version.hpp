// The storage version record of the catalogue, checked (or written) once per open.
//
// Fixed by stored data: [Null, "STORAGE_VERSION"] holds the one byte 0x00, the only version this
// engine writes or accepts; [Null] holds the last relation id handed out (8 bytes big-endian).
#pragma once

#include "catalog/relation_handle.hpp"
#include "storage/mod.hpp"

namespace drelm {

Bytes storage_version_key();

// On a new storage (no [Null] entry) writes the version and eight zero bytes under [Null] and
// answers 0. Otherwise checks the version ("Storage is used but un-versioned, probably created by
// an ancient version of Drelm." when absent, "Version mismatch: expect storage version [0], got
// [<bytes>]" when different) and answers the larger of the [Null] entry and the highest id of
// any relation in the catalogue, so that an entry left behind by out-of-order commits never
// hands an id in use out again; rows stored under an id above that one (left by a creation that
// stopped before its commit) are deleted, and nothing else is written. Does not commit. `tx`
// must be able to write.
RelationId check_storage_version(StorageTx& tx);

}  // namespace drelm
