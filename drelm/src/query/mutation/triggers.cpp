// Running trigger scripts after a statement's rows are written, and the change records.
#include <memory>
#include <utility>
#include <vector>

#include "expr/expr.hpp"
#include "query/mutation/branches.hpp"
#include "runtime/stored_rows.hpp"
#include "syntax/fixed_rule.hpp"

namespace drelm {
namespace {

// Runs a relation's trigger scripts, records changes of watched relations, and gives the branches
// one set of store calls for temporary and persistent relations alike. A branch asks
// should_collect whether to gather rows, then passes them to run_put_triggers or run_rm_triggers.
// These inject the rows into each parsed trigger as the constant rules _new and _old, run it
// through the host and append the key ranges it returns to clear_ranges. The change record is made
// last, because it takes over the row vectors.
std::vector<Symbol> column_symbols(std::span<const ColumnDef> a,
                                   std::span<const ColumnDef> b = {}) {
  std::vector<Symbol> out;
  for (auto cols : {a, b}) {
    for (const ColumnDef& c : cols) out.emplace_back(ShortStr(c.name));
  }
  return out;
}

// Replaces (or adds) the rule `name` with the constant rows `rows` under `head`. The rows stay
// rows: a list around each would take a nesting level from values that may use them all.
void add_constant_rule(RuleProgram& program, std::string_view name, std::vector<Symbol> head,
                       std::shared_ptr<const std::vector<Tuple>> rows) {
  FixedRuleApplication app;
  app.fixed_name = Symbol(ShortStr("Constant"));
  app.options = std::make_shared<FixedRuleOptions>();
  // Read before head is moved from on the next line; in the other order it would count a
  // moved-from vector.
  app.arity = head.size();
  app.head = std::move(head);
  app.implementation = std::make_shared<ConstantRowsRule>(std::move(rows));
  program.rules.insert_or_assign(Symbol(ShortStr(name)), RuleSet{std::move(app)});
}

struct InjectedRows {
  std::vector<Symbol> new_head;
  std::shared_ptr<const std::vector<Tuple>> new_rows;
  std::vector<Symbol> old_head;
  std::shared_ptr<const std::vector<Tuple>> old_rows;
};

// Parses, injects, runs; errors of the run get the trigger's text as their source text when they
// carry none (followed by a blank for put and rm triggers, alone for replace triggers).
void run_one_trigger(MutationContext& ctx, std::vector<KeyRange>& clear_ranges,
                     const std::string& text, const InjectedRows* injected) {
  // A mutation may come without a host as long as no trigger has to run; this is where one becomes
  // necessary.
  if (ctx.host == nullptr) internal_error("a trigger must run but the mutation has no host");
  // Parsed anew for each run, since the program is altered and then moved into the host. The call
  // stands outside the try, so a parse error leaves here without a source text being added.
  RuleProgram program = ctx.host->parse_trigger(text, ctx.script_time);
  if (injected != nullptr) {
    add_constant_rule(program, "_new", injected->new_head, injected->new_rows);
    add_constant_rule(program, "_old", injected->old_head, injected->old_rows);
  }
  // Stands in for a null watched set, because run_trigger takes a reference.
  static const WatchedRelations kNone;
  try {
    auto ranges = ctx.host->run_trigger(ctx.tx, std::move(program), ctx.script_time,
                                        ctx.watched ? *ctx.watched : kNone, ctx.collector);
    clear_ranges.insert(clear_ranges.end(), ranges.begin(), ranges.end());
  } catch (const ErrorReport& e) {
    if (e.source_text()) throw;
    throw e.with_source(injected != nullptr ? text + " " : text);
  }
}

// The rows as a trigger's constant rows: moved out of `rows` unless `keep` (a change record
// takes them after the triggers).
std::shared_ptr<const std::vector<Tuple>> trigger_rows(std::vector<Tuple>& rows, bool keep) {
  // The copy leaves the caller's vector intact for record_change. Without it the record would be
  // built from rows already moved away.
  if (keep) return std::make_shared<const std::vector<Tuple>>(rows);
  return std::make_shared<const std::vector<Tuple>>(std::move(rows));
}

void record_change(MutationContext& ctx, const RelationHandle& rel, ChangeKind kind,
                   std::vector<Tuple> new_rows, std::vector<Tuple> old_rows) {
  ctx.collector[rel.name].push_back(ChangeRecord{kind, std::move(new_rows), std::move(old_rows)});
}

}  // namespace

bool relation_is_watched(const MutationContext& ctx, const RelationHandle& rel) {
  return (ctx.watched != nullptr && ctx.watched->contains(rel.name)) ||
         ctx.returning_name == rel.name;
}

// A returning name makes the answer true for any relation, temporary ones included. Otherwise a
// temporary relation gives false even when watched, and a persistent one needs to be watched or to
// have triggers of this branch that may fire.
bool should_collect(const MutationContext& ctx, const RelationHandle& rel, bool is_watched,
                    const std::vector<std::string>& branch_triggers) {
  if (!ctx.returning_name.empty()) return true;
  return !rel.is_temp && (is_watched || (ctx.fire_triggers && !branch_triggers.empty()));
}

void run_put_triggers(MutationContext& ctx, std::vector<KeyRange>& clear_ranges,
                      const RelationHandle& rel, bool is_watched, std::vector<Tuple> new_rows,
                      std::vector<Tuple> old_rows) {
  if (ctx.fire_triggers && !rel.put_triggers.empty()) {
    const auto full = column_symbols(rel.metadata.keys, rel.metadata.non_keys);
    // Both rules share the full column list, keys then values. The rows sit behind shared
    // pointers, so several triggers read the same vectors instead of a copy each.
    const InjectedRows injected{full, trigger_rows(new_rows, is_watched), full,
                                trigger_rows(old_rows, is_watched)};
    for (const std::string& t : rel.put_triggers) run_one_trigger(ctx, clear_ranges, t, &injected);
  }
  if (is_watched)
    record_change(ctx, rel, ChangeKind::Put, std::move(new_rows), std::move(old_rows));
}

void run_rm_triggers(MutationContext& ctx, std::vector<KeyRange>& clear_ranges,
                     const RelationHandle& rel, bool is_watched, std::vector<Tuple> new_rows,
                     std::vector<Tuple> old_rows) {
  if (ctx.fire_triggers && !rel.rm_triggers.empty()) {
    // A removed row is known by its key alone, so _new has only the key columns while _old has the
    // whole row. With key id and value name, the heads are [id] and [id, name].
    const InjectedRows injected{column_symbols(rel.metadata.keys),
                                trigger_rows(new_rows, is_watched),
                                column_symbols(rel.metadata.keys, rel.metadata.non_keys),
                                trigger_rows(old_rows, is_watched)};
    for (const std::string& t : rel.rm_triggers) run_one_trigger(ctx, clear_ranges, t, &injected);
  }
  if (is_watched) record_change(ctx, rel, ChangeKind::Rm, std::move(new_rows), std::move(old_rows));
}

// Passes no injected rows, so _new and _old are not added to the script. Unlike the put and rm
// runs this does not look at fire_triggers, which leaves that decision to the caller.
void run_replace_triggers(MutationContext& ctx, std::vector<KeyRange>& clear_ranges,
                          const RelationHandle& rel) {
  for (const std::string& t : rel.replace_triggers) run_one_trigger(ctx, clear_ranges, t, nullptr);
}

// The temporary store has no locking read, so for_update matters only for persistent relations.
std::optional<Bytes> rel_get(ScriptTx& tx, const RelationHandle& rel, ByteView key,
                             bool for_update) {
  if (rel.is_temp) return tx.temp.get(key);
  return tx.storage().get(key, for_update);
}

bool rel_exists(ScriptTx& tx, const RelationHandle& rel, ByteView key, bool for_update) {
  if (rel.is_temp) return tx.temp.exists(key);
  return tx.storage().exists(key, for_update);
}

void rel_put(ScriptTx& tx, const RelationHandle& rel, ByteView key, ByteView value) {
  if (rel.is_temp) {
    tx.temp.put(key, value);
  } else {
    tx.storage().put(key, value);
  }
}

void rel_put_new(ScriptTx& tx, const RelationHandle& rel, ByteView key, ByteView value) {
  if (rel.is_temp) {
    tx.temp.put(key, value);
  } else {
    tx.storage().put_new(key, value);
  }
}

void rel_del(ScriptTx& tx, const RelationHandle& rel, ByteView key) {
  if (rel.is_temp) {
    tx.temp.del(key);
  } else {
    tx.storage().del(key);
  }
}

// The stored value holds just the non-key columns, which are decoded onto the end of the key.
// key_row must therefore hold exactly the key columns in order; arity only sizes the reservation.
Tuple old_row_of(std::span<const DataValue> key_row, std::size_t arity, ByteView stored) {
  Tuple old;
  old.reserve(arity);
  old.insert(old.end(), key_row.begin(), key_row.end());
  decode_value_into_tuple(old, stored);
  return old;
}

}  // namespace drelm
