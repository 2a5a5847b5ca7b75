// Reading what can still be read of a damaged RocksDB database into a new one.
//
// `salvage` works on a copy the caller made (RepairDB rewrites its files): it runs RocksDB's
// repair over it, opens it read-only without the checks that refuse a damaged folder, and writes
// every entry it can read into a new database. A scan that meets a damaged block goes on from
// the other end, so only the entries between two damaged places are lost; tables the repair set
// aside (its "lost" folder) are read the same way, for the keys the rest does not hold. When the
// repair does not finish, every table file is read on its own, the newest first, each for the
// keys the newer ones did not give. An entry removed after it was written to a table read on its
// own may come back. An entry whose block fails its checksum is never copied. No RocksDB header
// is seen by its users.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/status.hpp"

namespace drelm::bridge {

struct SalvageCounts {
  std::uint64_t entries = 0;           // written into the new database
  std::uint64_t unreadable_spans = 0;  // places where a scan met damage
  std::uint64_t tables_set_aside = 0;  // tables the repair could not take back whole
};

// Repairs the database at `work_path` (a copy, changed in place), then writes what it can read
// into a new database at `into_path`, which must not exist. `status` is the first failure that
// stopped the whole work (the repair itself, or the new database); damage met while reading is
// counted, not failed on.
void salvage(const std::string& work_path, const std::string& into_path, SalvageCounts& counts,
             RocksDbStatus& status);

}  // namespace drelm::bridge
