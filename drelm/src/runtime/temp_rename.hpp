// Renaming temporary relations inside the script's temporary store, and "%swap".
#pragma once

#include "runtime/script_tx.hpp"

namespace drelm {

// Moves the entry of `old_name` to `new_name`, keeping the id (so the rows follow) and every
// other field. Both names must be temporary ("Bad name given"): a stored relation must not
// change names past its locks, its access level and the read-only check. A taken new name is
// RelNameConflictError, a missing old one the not-found error; both before any change.
void rename_temp_relation(ScriptTx& tx, const Symbol& old_name, const Symbol& new_name);

// Exchanges two temporary relations by three renames through "_*temp*", stopping at the first
// error (the renames made stay; the run then fails and is not committed).
void swap_temp_relations(ScriptTx& tx, const Symbol& a, const Symbol& b);

}  // namespace drelm
