// The branches of `apply_relation_op` and what they share (internal to the mutation).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "query/mutation/mutation.hpp"

namespace drelm {

struct Branch {
  MutationContext& ctx;
  TupleSequence& rows;
  RelationOp op;
  const OutputRelationSpec& spec;
  std::span<const Symbol> headers;
  RelationHandle& rel;
  std::vector<KeyRange>& clear_ranges;
};

// eval::killed once the cancel flag is set.
void check_row_cancel(const Branch& b);
// The next input row, or none at the end; checks the cancel flag first.
std::optional<Tuple> next_row(Branch& b);

void put_rows(Branch& b);
void update_rows(Branch& b);
void remove_rows(Branch& b);
void ensure_rows(Branch& b);
void ensure_absent_rows(Branch& b);

// The watched test and the collection rule shared by the writing branches.
bool relation_is_watched(const MutationContext& ctx, const RelationHandle& rel);
bool should_collect(const MutationContext& ctx, const RelationHandle& rel, bool is_watched,
                    const std::vector<std::string>& branch_triggers);

// Rows of the relation's own store (the temporary store for a temporary relation).
std::optional<Bytes> rel_get(ScriptTx& tx, const RelationHandle& rel, ByteView key,
                             bool for_update);
bool rel_exists(ScriptTx& tx, const RelationHandle& rel, ByteView key, bool for_update);
void rel_put(ScriptTx& tx, const RelationHandle& rel, ByteView key, ByteView value);
// `rel_put` of a row of a relation this statement created: no other transaction can write its
// keys, so engines with key locks take none for them.
void rel_put_new(ScriptTx& tx, const RelationHandle& rel, ByteView key, ByteView value);
void rel_del(ScriptTx& tx, const RelationHandle& rel, ByteView key);

// The key row followed by the non-key values of stored value bytes.
Tuple old_row_of(std::span<const DataValue> key_row, std::size_t arity, ByteView stored);

// Triggers, run once per statement through the host; their clean-up ranges join `clear_ranges`.
// Put triggers see `_new` and `_old` headed by all columns; rm triggers `_new` headed by the key
// columns; replace triggers neither. A change record follows when `is_watched`.
void run_put_triggers(MutationContext& ctx, std::vector<KeyRange>& clear_ranges,
                      const RelationHandle& rel, bool is_watched, std::vector<Tuple> new_rows,
                      std::vector<Tuple> old_rows);
void run_rm_triggers(MutationContext& ctx, std::vector<KeyRange>& clear_ranges,
                     const RelationHandle& rel, bool is_watched, std::vector<Tuple> new_rows,
                     std::vector<Tuple> old_rows);
void run_replace_triggers(MutationContext& ctx, std::vector<KeyRange>& clear_ranges,
                          const RelationHandle& rel);

}  // namespace drelm
