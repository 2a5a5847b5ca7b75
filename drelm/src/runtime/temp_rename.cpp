/*
 * Renames a temporary relation by moving its catalogue record to another key in the script's
 * temporary store; a swap is three such renames.
 */
#include "runtime/temp_rename.hpp"

#include "data/errors.hpp"
#include "runtime/catalogue.hpp"

namespace drelm {

void rename_temp_relation(ScriptTx& tx, const Symbol& old_name, const Symbol& new_name) {
  if (!is_temp_relation_name(old_name.view()) || !is_temp_relation_name(new_name.view())) {
    throw adhoc_error("Bad name given");
  }
  if (tx.temp.exists(catalogue_key(new_name.view()))) {
    throw report_rel_name_conflict_error(std::string(new_name.view()));
  }
  RelationHandle h = get_relation(tx, old_name.view(), true);
  // The record holds the name too, so it changes together with the key.
  h.name = std::string(new_name.view());
  tx.temp.del(catalogue_key(old_name.view()));
  tx.temp.put(catalogue_key(h.name), serialize_relation_handle(h, false));
}

void swap_temp_relations(ScriptTx& tx, const Symbol& a, const Symbol& b) {
  const Symbol scratch(ShortStr("_*temp*"));
  // `a` must be vacated first, since a rename onto a taken name is refused.
  rename_temp_relation(tx, a, scratch);
  rename_temp_relation(tx, b, a);
  rename_temp_relation(tx, scratch, b);
}

}  // namespace drelm
