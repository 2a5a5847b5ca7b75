// The access level, description and triggers of a relation: each fetched with a lock, changed in
// place and written back in the map form.
//
// Levels order Hidden < ReadOnly < Protected < Normal; each guarded operation names its least
// level (catalog/relation_handle.hpp). Setting the level or the description consults no level.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/relation_handle.hpp"
#include "runtime/script_tx.hpp"

namespace drelm {

// Sets the level whatever it was. Temporary relations have no level to set: "Cannot set access
// level for temp store" (their entry lives in the script's temporary store, and they vanish
// with the run).
void set_access_level(ScriptTx& tx, const Symbol& name, AccessLevel level);

// Replaces the description; for a temporary relation in the temporary store.
void set_relation_description(ScriptTx& tx, std::string_view name, std::string description);

// Replaces the three trigger lists whole (empty lists clear them). Refuses a temporary name
// ("Cannot set triggers for temp store", nothing read) and a level below Protected
// (InsufficientAccessLevel, "set triggers").
void set_relation_triggers(ScriptTx& tx, const Symbol& name, std::vector<std::string> put,
                           std::vector<std::string> rm, std::vector<std::string> replace);

}  // namespace drelm
