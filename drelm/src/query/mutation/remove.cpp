// The remove branch (":rm", ":delete") and the checks ":ensure" and ":ensure_not".
#include "data/errors.hpp"
#include "query/mutation/branches.hpp"
#include "query/mutation/extractors.hpp"
#include "query/mutation/index_upkeep.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {

// Deletes or checks stored rows by key, one input row at a time, inside the statement's
// transaction. Each branch checks access before it reads input, builds extractors that lay an
// input row out in the relation's column order, encodes the key and asks the store. Removal also
// reads the old row where indexes or collected changes need it, clears its index entries before
// deleting the key, and hands the collected rows to the rm triggers after the loop. The two checks
// write no rows and throw at the first one that fails.
void remove_rows(Branch& b) {
  ScriptTx& tx = b.ctx.tx;
  RelationHandle& rel = b.rel;
  const bool watched = relation_is_watched(b.ctx, rel);
  rel.ensure_access(AccessOp::RemoveRows);
  const auto key_ex = build_column_extractors(rel.metadata.keys, b.spec.metadata.keys,
                                              b.spec.key_bindings, b.headers);
  const bool collect = should_collect(b.ctx, rel, watched, rel.rm_triggers);
  IndexHelpers helpers;
  prepare_text_extractors(tx, rel, helpers);
  // Index entries are cleared from the full old row, and collected changes carry it too. With
  // neither in play the read is skipped and the key is deleted directly.
  const bool read_old = collect || has_any_index(rel);
  const std::size_t arity = rel.metadata.keys.size() + rel.metadata.non_keys.size();

  std::vector<Tuple> new_rows, old_rows;
  Tuple key_row;  // reused from row to row, as the key
  Bytes key;
  while (auto input = next_row(b)) {
    extract_row_into(key_row, key_ex, *input, b.ctx.script_time);
    encode_key_for_store_into(key, rel, key_row, b.spec.span);
    if (b.op == RelationOp::Delete && !rel_exists(tx, rel, key, false)) {
      throw report_transact_assertion_failure(rel.name, key_row, "key does not exists in database");
    }
    if (read_old) {
      if (std::optional<Bytes> stored = rel_get(tx, rel, key, false)) {
        Tuple old = old_row_of(key_row, arity, *stored);
        fts_remove_closure(tx, rel, helpers, old);
        lsh_remove_closure(tx, rel, old);
        plain_index_remove(tx, rel, old);
        hnsw_remove_closure(tx, rel, key_row);
        if (collect) old_rows.push_back(std::move(old));
      }
    }
    // The key is recorded even when no stored row was found, so the two lists do not pair by
    // position: three keys of which one is absent give three new rows and two old ones.
    if (collect) new_rows.push_back(key_row);
    rel_del(tx, rel, key);
  }
  if (collect && !new_rows.empty()) {
    run_rm_triggers(b.ctx, b.clear_ranges, rel, watched, std::move(new_rows), std::move(old_rows));
  }
}

void ensure_rows(Branch& b) {
  ScriptTx& tx = b.ctx.tx;
  const RelationHandle& rel = b.rel;
  rel.ensure_access(AccessOp::CheckRows);
  auto ex = build_column_extractors(rel.metadata.keys, b.spec.metadata.keys, b.spec.key_bindings,
                                    b.headers);
  // The same extractors a put of the row uses, so that rows compare in their stored form.
  const bool by_values = !b.spec.metadata.non_keys.empty();
  auto values = build_column_extractors(
      rel.metadata.non_keys, by_values ? b.spec.metadata.non_keys : b.spec.metadata.keys,
      by_values ? b.spec.value_bindings : b.spec.key_bindings, b.headers);
  // Keys first, then values: both encoders below read the one row in the relation's column order.
  ex.insert(ex.end(), values.begin(), values.end());
  Tuple row;  // reused from row to row, as the key and the value
  Bytes key, expected;
  while (auto input = next_row(b)) {
    extract_row_into(row, ex, *input, b.ctx.script_time);
    encode_key_for_store_into(key, rel, row, b.spec.span);
    encode_val_for_store_into(expected, rel, row);
    std::optional<Bytes> stored = rel_get(tx, rel, key, true);
    if (!stored)
      throw report_transact_assertion_failure(rel.name, row, "key does not exist in database");
    if (*stored != expected) {
      throw report_transact_assertion_failure(rel.name, row,
                                              "key exists in database, but value does not match");
    }
  }
}

void ensure_absent_rows(Branch& b) {
  ScriptTx& tx = b.ctx.tx;
  const RelationHandle& rel = b.rel;
  rel.ensure_access(AccessOp::CheckRows);
  const auto ex = build_column_extractors(rel.metadata.keys, b.spec.metadata.keys,
                                          b.spec.key_bindings, b.headers);
  while (auto input = next_row(b)) {
    Tuple row = extract_row(ex, *input, b.ctx.script_time);
    // Only the key is extracted and tested, so a stored row with other values still fails the
    // check.
    if (rel_exists(tx, rel, encode_key_for_store(rel, row, b.spec.span), true)) {
      throw report_transact_assertion_failure(rel.name, row, "key exists in database");
    }
  }
}

}  // namespace drelm
