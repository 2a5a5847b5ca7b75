// The put branch (":create", ":replace", ":put", ":insert") and the update branch.
#include <cstddef>
#include <optional>
#include <utility>

#include "data/errors.hpp"
#include "query/mutation/branches.hpp"
#include "query/mutation/extractors.hpp"
#include "query/mutation/index_upkeep.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {
namespace {

bool rows_equal(std::span<const DataValue> a, std::span<const DataValue> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!data_value_eq(a[i], b[i])) return false;
  }
  return true;
}

std::span<const DataValue> key_part(const RelationHandle& rel, const Tuple& row) {
  return std::span<const DataValue>(row).first(std::min(row.size(), rel.metadata.keys.size()));
}

// The row, key and value buffers a put reuses from row to row. The thread keeps one set between
// statements, so that a one-row put allocates none of them; a put that finds it in use (a
// trigger's put inside another's) has its own. What a statement leaves in them goes with it:
// the row's values are let go, and a buffer grown past kKeptBytes is freed.
struct PutBuffers {
  Tuple row;
  Bytes key, value;
};

class LentPutBuffers {
 public:
  LentPutBuffers() : kept_(free_set()), buffers_(kept_ != nullptr ? kept_ : &own_) {
    if (kept_ != nullptr) free_set() = nullptr;
  }
  ~LentPutBuffers() {
    if (kept_ == nullptr) return;
    kept_->row.clear();
    for (Bytes* b : {&kept_->key, &kept_->value}) {
      if (b->capacity() > kKeptBytes) Bytes().swap(*b);
    }
    free_set() = kept_;
  }
  LentPutBuffers(const LentPutBuffers&) = delete;
  LentPutBuffers& operator=(const LentPutBuffers&) = delete;
  PutBuffers& operator*() const { return *buffers_; }

 private:
  static constexpr std::size_t kKeptBytes = 16 * 1024;
  // The thread's set while no put holds it, else null.
  static PutBuffers*& free_set() {
    thread_local PutBuffers buffers;
    thread_local PutBuffers* free = &buffers;
    return free;
  }
  PutBuffers* kept_;
  PutBuffers own_;
  PutBuffers* buffers_;
};

}  // namespace

void put_rows(Branch& b) {
  ScriptTx& tx = b.ctx.tx;
  RelationHandle& rel = b.rel;
  const bool watched = relation_is_watched(b.ctx, rel);
  rel.ensure_access(AccessOp::InsertRows);
  const auto& spec = b.spec;
  std::vector<ColumnExtractor>* kept = b.ctx.kept_put_columns;
  const bool reuse = kept != nullptr && !kept->empty();
  std::vector<ColumnExtractor> built;
  if (!reuse) {
    built = build_column_extractors(rel.metadata.keys, spec.metadata.keys, spec.key_bindings,
                                    b.headers);
  }
  const bool collect = should_collect(b.ctx, rel, watched, rel.put_triggers);
  if (!reuse) {
    const bool by_values = !spec.metadata.non_keys.empty();
    auto values = build_column_extractors(
        rel.metadata.non_keys, by_values ? spec.metadata.non_keys : spec.metadata.keys,
        by_values ? spec.value_bindings : spec.key_bindings, b.headers);
    built.insert(built.end(), values.begin(), values.end());
    if (kept != nullptr) *kept = built;
  }
  const std::vector<ColumnExtractor>& extractors = reuse ? *kept : built;
  // A relation without indices needs no helpers: no index upkeep runs for it.
  const bool indexed = has_any_index(rel);
  IndexHelpers helpers = indexed ? prepare_all_index_helpers(tx, rel) : IndexHelpers{};
  const bool read_old = collect || indexed;
  const std::size_t arity = rel.metadata.keys.size() + rel.metadata.non_keys.size();
  // ":create" and ":replace" made the relation in this transaction: nobody else writes its rows.
  const bool created = b.op == RelationOp::Create || b.op == RelationOp::Replace;

  // A blind writer (StorageEngine::transact_blind_write) checks its writes before it reads a
  // row it replaces.
  if (read_old || b.op == RelationOp::Insert) tx.storage().check_writes();
  std::vector<Tuple> new_rows, old_rows;
  // Reused from row to row: a bulk put allocates nothing per row for them.
  const LentPutBuffers lent;
  auto& [row, key, value] = *lent;
  // A kept plan's lent row comes first, read where it lies; then the sequence's rows.
  const Tuple* kept_row = std::exchange(b.ctx.kept_row, nullptr);
  std::optional<Tuple> owned;
  for (;;) {
    const Tuple* input = kept_row;
    if (input != nullptr) {
      kept_row = nullptr;
      check_row_cancel(b);
    } else {
      owned = next_row(b);
      if (!owned) break;
      input = &*owned;
    }
    extract_row_into(row, extractors, *input, b.ctx.script_time);
    encode_key_for_store_into(key, rel, row, spec.span);
    if (b.op == RelationOp::Insert && rel_exists(tx, rel, key, true)) {
      throw report_transact_assertion_failure(rel.name, row, "key exists in database");
    }
    encode_val_for_store_into(value, rel, row);
    if (read_old) {
      std::optional<Bytes> stored = rel_get(tx, rel, key, false);
      std::optional<Tuple> old;
      if (stored) {
        old = old_row_of(key_part(rel, row), arity, *stored);
        if (!rows_equal(*old, row)) {
          index_update_closure(tx, rel, row, *old);
          fts_remove_closure(tx, rel, helpers, *old);
          lsh_remove_closure(tx, rel, *old);
        }
      } else {
        plain_index_insert(tx, rel, row);
      }
      hnsw_put_closure(tx, rel, helpers, row, old ? &*old : nullptr);
      fts_put_closure(tx, rel, helpers, row);
      lsh_put_closure(tx, rel, helpers, row);
      if (collect) {
        if (old) old_rows.push_back(std::move(*old));
        new_rows.push_back(row);
      }
    }
    if (created) {
      rel_put_new(tx, rel, key, value);
    } else {
      rel_put(tx, rel, key, value);
    }
  }
  if (collect && !new_rows.empty()) {
    run_put_triggers(b.ctx, b.clear_ranges, rel, watched, std::move(new_rows), std::move(old_rows));
  }
}

void update_rows(Branch& b) {
  ScriptTx& tx = b.ctx.tx;
  RelationHandle& rel = b.rel;
  const auto& spec = b.spec;
  const bool watched = relation_is_watched(b.ctx, rel);
  rel.ensure_access(AccessOp::UpdateRows);
  const auto key_ex =
      build_column_extractors(rel.metadata.keys, spec.metadata.keys, spec.key_bindings, b.headers);
  const bool collect = should_collect(b.ctx, rel, watched, rel.put_triggers);
  const auto value_ex = build_update_extractors(rel.metadata.non_keys, spec.metadata.keys,
                                                spec.key_bindings, b.headers);
  IndexHelpers helpers = prepare_all_index_helpers(tx, rel);
  const bool touch_indices = collect || has_any_index(rel);
  const std::size_t k = rel.metadata.keys.size();
  const std::size_t arity = k + rel.metadata.non_keys.size();

  std::vector<Tuple> new_rows, old_rows;
  Tuple row;  // reused from row to row, as the key and the value
  Bytes key, value;
  while (auto input = next_row(b)) {
    extract_row_into(row, key_ex, *input, b.ctx.script_time);
    encode_key_for_store_into(key, rel, row, spec.span);
    std::optional<Bytes> stored = rel_get(tx, rel, key, true);
    if (!stored)
      throw report_transact_assertion_failure(rel.name, row, "key to update does not exist");
    Tuple old = old_row_of(row, arity, *stored);
    row.reserve(arity);
    for (std::size_t j = 0; j < value_ex.size(); ++j) {
      if (!value_ex[j]) {
        if (k + j >= old.size()) internal_error("stored row shorter than its relation");
        row.push_back(old[k + j]);
      } else {
        row.push_back(apply_extractor(*value_ex[j], *input, b.ctx.script_time));
      }
    }
    encode_val_for_store_into(value, rel, row);
    if (touch_indices) {
      fts_remove_closure(tx, rel, helpers, old);
      lsh_remove_closure(tx, rel, old);
      index_update_closure(tx, rel, row, old);
      hnsw_put_closure(tx, rel, helpers, row, &old);
      fts_put_closure(tx, rel, helpers, row);
      lsh_put_closure(tx, rel, helpers, row);
      if (collect) {
        old_rows.push_back(std::move(old));
        new_rows.push_back(row);
      }
    }
    rel_put(tx, rel, key, value);
  }
  if (collect && !new_rows.empty()) {
    run_put_triggers(b.ctx, b.clear_ranges, rel, watched, std::move(new_rows), std::move(old_rows));
  }
}

}  // namespace drelm
