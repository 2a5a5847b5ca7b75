#include "db/query_exec.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data/errors.hpp"
#include "data/relation.hpp"
#include "parse/parse_script.hpp"
#include "query/eval.hpp"
#include "query/watchdog.hpp"

namespace drelm {

namespace {

// The store option's target against the catalogue, before anything is compiled.
void check_store_option(const ScriptTx& tx, const RelationSpec& store) {
  const OutputRelationSpec& spec = store.spec;
  if (store.op == RelationOp::Create) {
    if (lookup_relation_or_temp(tx, spec.name.view())) {
      throw report_store_relation_conflict(std::string(spec.name.view()));
    }
    return;
  }
  if (store.op == RelationOp::Replace) return;
  const RelationHandle handle = get_relation(tx, spec.name.view(), false);
  for (const auto& column : spec.metadata.keys) check_column_compatible(handle.metadata, column);
  for (const auto& column : spec.metadata.non_keys) {
    check_column_compatible(handle.metadata, column);
  }
  for (const auto& column : handle.metadata.keys) check_column_provided(spec.metadata, column);
  // Updates, removals and the check of absent keys read the key columns only.
  if (store.op != RelationOp::Update && store.op != RelationOp::Rm &&
      store.op != RelationOp::Delete && store.op != RelationOp::EnsureNot) {
    for (const auto& column : handle.metadata.non_keys) {
      check_column_provided(spec.metadata, column);
    }
  }
}

// Seconds as a sleep, saturating: negative or NaN sleep not at all.
std::chrono::microseconds to_micros(double seconds) {
  const double micros = seconds * 1e6;
  if (!(micros > 0)) return std::chrono::microseconds(0);
  if (micros >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::chrono::microseconds::max();
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

// Sleeps `seconds` (none: not at all) while the run's time limit and kill allow: a set flag
// ends the sleep at once with eval::killed.
void sleep_unless_cancelled(std::optional<double> seconds, const CancelFlag& cancel) {
  if (!seconds) return;
  // A century at most, which keeps the deadline inside the clock's range.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  const auto until = std::chrono::steady_clock::now() +
                     std::min<std::chrono::microseconds>(to_micros(*seconds), kLongest);
  constexpr auto kSlice = std::chrono::milliseconds(5);
  for (;;) {
    check_cancel(cancel);
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
  }
}

// A prepared program's rows; the clean-up ranges of its store option are handed back.
std::pair<NamedRows, std::vector<KeyRange>> run_prepared(Database& db, ScriptTx& tx,
                                                         const PreparedProgram& program,
                                                         ValidityTs now, ChangeCollector& changes,
                                                         bool top_level, const RunState::Kept& kept,
                                                         ScriptRun* script) {
  const std::optional<RelationSpec>& store = program.store;
  // A trigger's target may lie outside the run's locks: the run then starts again holding it.
  if (store) require_relation_lock(tx, store->spec.name.view());
  // Each program runs under a registration and a time limit of its own, counted from its own
  // start; the one program of a script keeps the script's across the script's reruns.
  // Only a time limit reads the start; a program without one reads no clock.
  // The script's flag is borrowed (the script outlives the program); a program of no script
  // has a flag of its own.
  CancelFlag own_cancel;
  std::optional<Database::Registration> registration;
  const std::optional<double>& timeout = program.query.compiled.options.timeout;
  std::chrono::steady_clock::time_point started{};
  if (timeout) started = std::chrono::steady_clock::now();
  if (script == nullptr) {
    own_cancel = std::make_shared<std::atomic<bool>>(false);
    registration.emplace(db.register_query(own_cancel));
  }
  const CancelFlag& cancel = script != nullptr ? script->registered(db, now) : own_cancel;
  if (script != nullptr) {
    if (timeout) {
      if (script->query_started) {
        started = *script->query_started;
      } else {
        script->query_started = started;
      }
      script->deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(*timeout));
    }
  }
  // The time-out covers the writes of the store option too.
  std::optional<WatchdogTicket> deadline;
  std::optional<std::vector<Tuple>> direct;
  // A put reads the kept row where it lies; anything else takes it over as its one row.
  const bool lent = kept.row != nullptr && store &&
                    (store->op == RelationOp::Put || store->op == RelationOp::Insert);
  if (lent) {
    direct.emplace();
  } else if (kept.row != nullptr) {
    direct.emplace().push_back(std::move(*kept.row));
  } else if (kept.shortcut != nullptr) {
    direct = run_query_shortcut(tx, *kept.shortcut);
  }
  QueryRows result;
  if (direct) {
    result.rows = std::move(*direct);
  } else {
    result = run_prepared_query_again(tx, program.query, cancel, &deadline, started);
  }
  const std::vector<Symbol>& headers = direct ? program.query.headers : result.headers;

  if (!store) {
    sleep_unless_cancelled(program.sleep, cancel);
    NamedRows rows;
    rows.headers.reserve(headers.size());
    for (const auto& symbol : headers) rows.headers.emplace_back(symbol.view());
    rows.rows = std::move(result.rows);
    return {std::move(rows), std::vector<KeyRange>()};
  }
  DbMutationHost host(db);
  const WatchedRelations none;
  const std::string target(store->spec.name.view());
  MutationContext ctx{tx,
                      &host,
                      now,
                      &none,
                      changes,
                      top_level,
                      store->returning ? target : std::string(),
                      cancel,
                      kept.put_columns,
                      kept.put_target,
                      lent ? kept.row : nullptr};
  TupleDrainSequence input(std::move(result.rows));
  std::vector<KeyRange> ranges;
  try {
    ranges = apply_relation_op(ctx, input, store->op, store->spec, headers);
  } catch (const ErrorReport& e) {
    if (is_key_race(e)) throw KeyRaceLost{target, e};
    throw wrap_err_executing_against_relation(e, target);
  }
  // A kill or a time-out that came after the last row still ends the run without its writes.
  check_cancel(cancel);
  sleep_unless_cancelled(program.sleep, cancel);
  return {build_returning_rows(tx, changes, target, store->returning), std::move(ranges)};
}

NamedRows execute_into(RunState& run, const PreparedProgram& program, bool top_level) {
  auto out =
      run_prepared(run.db, run.tx, program, run.now, run.changes, top_level,
                   top_level ? run.kept : RunState::Kept{}, top_level ? run.script : nullptr);
  run.cleanup.insert(run.cleanup.end(), std::make_move_iterator(out.second.begin()),
                     std::make_move_iterator(out.second.end()));
  return std::move(out.first);
}

// The flag of the thread's last ended script that nothing else held, if any.
QueryCancelFlag& spare_cancel_flag() {
  thread_local QueryCancelFlag spare;
  return spare;
}

}  // namespace

ScriptRun::ScriptRun() : cancel(std::move(spare_cancel_flag())) {
  if (cancel) {
    cancel->store(false, std::memory_order_relaxed);
  } else {
    cancel = std::make_shared<std::atomic<bool>>(false);
  }
}

ScriptRun::~ScriptRun() {
  registration_.reset();
  // Only this script holds the flag: nobody can take a copy of it any more.
  QueryCancelFlag& spare = spare_cancel_flag();
  if (cancel.use_count() == 1 && !spare) spare = std::move(cancel);
}

bool is_key_race(const ErrorReport& e) {
  const std::optional<std::string> code = e.code();
  return code && code->starts_with("rocksdb::kBusy::");
}

PreparedProgram prepare_program(const ScriptTx& tx, RuleProgram program) {
  PreparedProgram out;
  out.store = program.options.store;
  out.sleep = program.options.sleep;
  if (out.store) check_store_option(tx, *out.store);
  // Compiled first: a program that does not compile never becomes a running query.
  out.query = prepare_query_program(tx, std::move(program));
  return out;
}

NamedRows execute_single_program(RunState& run, RuleProgram program, bool top_level) {
  return execute_into(run, prepare_program(run.tx, std::move(program)), top_level);
}

NamedRows execute_prepared_program(RunState& run, const PreparedProgram& program,
                                   bool check_store) {
  if (check_store && program.store) check_store_option(run.tx, *program.store);
  return execute_into(run, program, true);
}

RuleProgram DbMutationHost::parse_trigger(std::string_view text, ValidityTs now) {
  return require_single_program(parse_script(text, ParamMap{}, db_.fixed_rules(), now));
}

std::vector<KeyRange> DbMutationHost::run_trigger(ScriptTx& tx, RuleProgram program, ValidityTs now,
                                                  const WatchedRelations&,
                                                  ChangeCollector& collector) {
  PreparedProgram prepared = prepare_program(tx, std::move(program));
  prepared.sleep.reset();  // a trigger's sleep option is not kept
  return run_prepared(db_, tx, prepared, now, collector, false, RunState::Kept{}, nullptr).second;
}

}  // namespace drelm
