/*
 * Changes the settings kept in a relation's catalogue entry. Each function fetches the handle with
 * a lock, alters its own copy and writes it back, so nothing is stored until the final put. Where
 * a temporary name is refused, that happens before the fetch.
 */
#include "runtime/relation_settings.hpp"

#include "drelm/error.hpp"
#include "runtime/catalogue.hpp"

namespace drelm {

void set_access_level(ScriptTx& tx, const Symbol& name, AccessLevel level) {
  if (is_temp_relation_name(name.view()))
    throw adhoc_error("Cannot set access level for temp store");
  RelationHandle h = get_relation(tx, name.view(), true);
  h.access_level = level;
  put_relation_handle(tx, h, true);
}

void set_relation_description(ScriptTx& tx, std::string_view name, std::string description) {
  RelationHandle h = get_relation(tx, name, true);
  h.description = std::move(description);
  put_relation_handle(tx, h, true);
}

void set_relation_triggers(ScriptTx& tx, const Symbol& name, std::vector<std::string> put,
                           std::vector<std::string> rm, std::vector<std::string> replace) {
  if (is_temp_relation_name(name.view())) throw adhoc_error("Cannot set triggers for temp store");
  RelationHandle h = get_relation(tx, name.view(), true);
  // The check uses the level just read under the lock and comes before any list is replaced, so a
  // refusal leaves the entry as it was.
  h.ensure_access(AccessOp::SetTriggers);
  h.put_triggers = std::move(put);
  h.rm_triggers = std::move(rm);
  h.replace_triggers = std::move(replace);
  put_relation_handle(tx, h, true);
}

}  // namespace drelm
