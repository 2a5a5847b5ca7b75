// The mutation entry: resolving (creating, replacing) the target and dispatching on the store
// option; and storing imperative results under a temporary name.
#include <optional>

#include "data/errors.hpp"
#include "query/mutation/branches.hpp"
#include "runtime/returning.hpp"

namespace drelm {
namespace {

// The ":replace" preamble: refusals, replace triggers and removal of the old relation. Answers
// the old relation's put and remove triggers, which the statement's writes carry on.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> dispose_of_old(
    MutationContext& ctx, const OutputRelationSpec& spec, std::vector<KeyRange>& clear_ranges) {
  const std::string name(spec.name.view());
  if (!ctx.fire_triggers) throw report_replace_in_trigger(name);
  std::optional<RelationHandle> old;
  try {
    old = get_relation(ctx.tx, name, true);
  } catch (const ErrorReport&) {
    return std::nullopt;  // replacing nothing is creating
  }
  if (!old->indices.empty()) throw report_replace_relation_with_indices(old->name);
  old->ensure_access(AccessOp::Replace);
  run_replace_triggers(ctx, clear_ranges, *old);
  auto ranges = destroy_relation(ctx.tx, name);
  if (!is_temp_relation_name(name))
    clear_ranges.insert(clear_ranges.end(), ranges.begin(), ranges.end());
  if (old->put_triggers.empty() && old->rm_triggers.empty()) return std::nullopt;
  return std::make_pair(std::move(old->put_triggers), std::move(old->rm_triggers));
}

}  // namespace

void check_row_cancel(const Branch& b) {
  if (b.ctx.cancel && b.ctx.cancel->load(std::memory_order_relaxed)) throw report_process_killed();
}

std::optional<Tuple> next_row(Branch& b) {
  check_row_cancel(b);
  return b.rows.next();
}

namespace {

// The store option's writes into `target`, whose record the caller holds.
void apply_to(MutationContext& ctx, TupleSequence& rows, RelationOp op,
              const OutputRelationSpec& spec, std::span<const Symbol> headers,
              RelationHandle& target, std::vector<KeyRange>& clear_ranges) {
  // Caches of this relation's indices are not for this transaction's reads any more.
  if (!target.is_temp && op != RelationOp::Ensure && op != RelationOp::EnsureNot) {
    // Puts, updates and removals pass each row to the upkeep of every index, which notes what
    // it changes; a relation made here is new as a whole.
    if (op == RelationOp::Create || op == RelationOp::Replace) {
      ctx.tx.note_written(target.id.id);
    } else {
      ctx.tx.note_rows_written(target.id.id);
    }
  }
  Branch b{ctx, rows, op, spec, headers, target, clear_ranges};
  switch (op) {
    case RelationOp::Create:
    case RelationOp::Replace:
    case RelationOp::Put:
    case RelationOp::Insert:
      put_rows(b);
      break;
    case RelationOp::Update:
      update_rows(b);
      break;
    case RelationOp::Rm:
    case RelationOp::Delete:
      remove_rows(b);
      break;
    case RelationOp::Ensure:
      ensure_rows(b);
      break;
    case RelationOp::EnsureNot:
      ensure_absent_rows(b);
      break;
  }
}

}  // namespace

std::vector<KeyRange> apply_relation_op(MutationContext& ctx, TupleSequence& rows, RelationOp op,
                                        const OutputRelationSpec& spec,
                                        std::span<const Symbol> headers) {
  std::vector<KeyRange> clear_ranges;
  // A kept plan lends its own record of the target: no record is made for the statement then
  // (nor a zeroed place for one).
  if (ctx.kept_put_target != nullptr && (op == RelationOp::Put || op == RelationOp::Insert)) {
    std::optional<RelationHandle>& kept = *ctx.kept_put_target;
    if (!kept) kept = get_relation(ctx.tx, spec.name.view(), false);
    apply_to(ctx, rows, op, spec, headers, *kept, clear_ranges);
    return clear_ranges;
  }
  // This statement's record of the target.
  RelationHandle rel;
  if (op == RelationOp::Replace) {
    auto carried = dispose_of_old(ctx, spec, clear_ranges);
    rel = create_relation(ctx.tx, spec.name, spec.metadata);
    if (carried) {
      // Only this statement's working record carries them; the catalogue keeps empty lists.
      rel.put_triggers = std::move(carried->first);
      rel.rm_triggers = std::move(carried->second);
    }
  } else if (op == RelationOp::Create) {
    rel = create_relation(ctx.tx, spec.name, spec.metadata);
  } else {
    rel = get_relation(ctx.tx, spec.name.view(), false);
  }
  apply_to(ctx, rows, op, spec, headers, rel, clear_ranges);
  return clear_ranges;
}

void store_as_relation(ScriptTx& tx, MutationHost* host, std::string_view name,
                       const NamedRows& result, ValidityTs script_time) {
  OutputRelationSpec spec;
  spec.name = Symbol(ShortStr(name));
  for (const std::string& header : result.headers) {
    std::string col = header;
    for (char& c : col) {
      if (c == '(') c = '_';
    }
    col = strip_closing_parens(col);
    for (const ColumnDef& seen : spec.metadata.keys) {
      if (seen.name == col) {
        throw adhoc_error("Duplicate variable name " + col +
                          ", please use distinct variables in `as` construct.");
      }
    }
    spec.metadata.keys.push_back(
        ColumnDef{col, {ColType::simple(ColTypeKind::Any), true}, nullptr});
    spec.key_bindings.emplace_back(ShortStr(col));
  }
  const std::vector<Symbol> headers = spec.key_bindings;
  const WatchedRelations watched;
  ChangeCollector collector;
  MutationContext ctx{tx, host, script_time, &watched, collector, true, "", nullptr};
  TupleVectorSequence rows(result.rows);
  apply_relation_op(ctx, rows, RelationOp::Replace, spec, headers);
}

}  // namespace drelm
