// The relation catalogue under relation id 0, inside one script's transaction.
//
// Entries (keys are relation id 0 followed by the order-preserving encoding of a tuple):
//   [Null]                     the last stored-relation id handed out, 8 bytes big-endian
//   [Null, "STORAGE_VERSION"]  the storage version (storage_version.hpp)
//   [name]                     the relation's RelationHandle in its MessagePack form
// Temporary relations (script_tx.hpp) keep their entries, and a [Null] entry of their own ids,
// in the script's temporary store. Every refusal comes before the first write, so a refused
// operation changes nothing and advances no counter.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "catalog/relation_handle.hpp"
#include "runtime/script_tx.hpp"

namespace drelm {

// A key range [lower, upper) holding rows to delete.
using KeyRange = std::pair<Bytes, Bytes>;

// The catalogue keys.
Bytes catalogue_key(std::string_view name);
Bytes last_id_key();

// The named relation's handle; StoredRelationNotFoundError when there is none, RelationDeserError
// when its entry does not decode. `lock_for_update` holds the stored entry against other writers
// until the transaction ends (no effect for temporary names). Decoded records of stored relations
// come from the transaction's catalogue cache where it has them (catalogue_cache.hpp).
RelationHandle get_relation(const ScriptTx& tx, std::string_view name, bool lock_for_update);
// Whether the name has an entry in the store of its kind.
bool lookup_relation_or_temp(const ScriptTx& tx, std::string_view name);

// Creates the relation with empty triggers and index maps, level Normal and an empty
// description, writing its entry in the map form; RelNameConflictError when the name is taken.
// The stored [Null] entry is raised to the new id, never lowered: it is read with a lock and
// keeps the larger of the two.
RelationHandle create_relation(ScriptTx& tx, const Symbol& name, StoredRelationMetadata metadata);

// Renames a stored relation, keeping its id and rows; the index relations follow it (their
// entries, the nested handles and the manifests' base-relation names). Refuses temporary names
// ("Bad name given"), a taken new name (RelNameConflictError), a missing old one and a level
// below Normal (InsufficientAccessLevel, "renaming relation").
void rename_relation(ScriptTx& tx, const Symbol& old_name, const Symbol& new_name);

// Removes the catalogue entry and answers the key range of the relation's rows (deleting them is
// the caller's task). Refuses a relation with indices ("Cannot remove stored relation `<name>`
// with indices attached.") before one whose level is below Normal (InsufficientAccessLevel,
// "relation removal").
std::vector<KeyRange> destroy_relation(ScriptTx& tx, std::string_view name);

// Writes a changed handle back under its name, in the map form (`named`) or the array form, to
// the store of its kind.
void put_relation_handle(ScriptTx& tx, const RelationHandle& handle, bool named);

// Commits the storage transaction; one that wrote the catalogue commits inside its cache's change
// window, so that no other transaction takes a record decoded before the change.
// Then the tokenizer pipelines of the text indices it created join the database's cache.
void commit_script_tx(ScriptTx& tx);

}  // namespace drelm
