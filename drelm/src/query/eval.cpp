// Semi-naive evaluation: strata in order, epochs until no rule gains a row, plain, meet and
// normal aggregation groups, fixed rules, the result limit and the output sort.
#include "query/eval.hpp"

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "data/errors.hpp"
#include "data/log.hpp"
#include "drelm/value.hpp"
#include "expr/builtin_util.hpp"
#include "query/fixed_rule.hpp"
#include "query/ra.hpp"
#include "query/watchdog.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/epoch_store.hpp"
#include "runtime/epoch_store_rows.hpp"
#include "syntax/fixed_rule.hpp"
#include "syntax/rule_symbol.hpp"

namespace drelm {

namespace {

constexpr std::size_t kCancelEvery = 4096;  // rows between two looks at the cancel flag

spdlog::logger& eval_logger() {
  static const std::shared_ptr<spdlog::logger> logger = named_logger("drelm::query::eval");
  return *logger;
}

// The records of the evaluation. Each is formatted only when the logger takes its level; the
// per-row ones are decided once per run of a rule, outside the row loop.
bool logs(spdlog::level::level_enum level) { return eval_logger().should_log(level); }

// "<what><symbol>.<n>", at debug.
void debug_rule(std::string_view what, const RuleSymbol& sym, std::size_t n) {
  if (logs(spdlog::level::debug)) eval_logger().debug("{}{}.{}", what, rule_symbol_text(sym), n);
}

// A run of rule n of `sym` in a later epoch: complete (no delta) or against one rule's delta.
void debug_run(std::string_view complete, const RuleSymbol* delta, const RuleSymbol& sym,
               std::size_t n) {
  if (!logs(spdlog::level::debug)) return;
  if (delta == nullptr) {
    eval_logger().debug("{}{}.{}", complete, rule_symbol_text(sym), n);
  } else {
    eval_logger().debug("with delta {} for rule {}.{}", rule_symbol_text(*delta),
                        rule_symbol_text(sym), n);
  }
}

// "item for <symbol>.<n>: <row> at <epoch>[, rederived]", at trace.
void trace_item(const RuleSymbol& sym, std::size_t n, std::span<const DataValue> row,
                std::uint32_t epoch, bool rederived) {
  eval_logger().trace("item for {}.{}: {} at {}{}", rule_symbol_text(sym), n, tuple_text(row),
                      epoch, rederived ? ", rederived" : "");
}

// The stores by rule, each with its row count and whether it holds a delta, at trace.
void trace_stores(const EpochStores& stores) {
  if (!logs(spdlog::level::trace)) return;
  std::string text = "{";
  for (const auto& [sym, store] : stores) {
    if (text.size() > 1) text += ", ";
    text += fmt::format("{}: EpochStore {{ rows: {}, has_delta: {} }}", rule_symbol_text(sym),
                        derived_store_size(store.total), store.has_delta());
  }
  text += '}';
  eval_logger().trace("{}", text);
}

void trace_delta(const RuleSymbol& sym, const EpochStore& store) {
  if (logs(spdlog::level::trace))
    eval_logger().trace("delta for {}: {}", rule_symbol_text(sym), store.has_delta());
}

const RuleSymbol& entry_symbol() {
  static const RuleSymbol s = RuleSymbol::plain(Symbol("?"));
  return s;
}

// Drains a rule body, looking at the cancel flag now and then and once at the end. `on_row`
// may move the row away; a row it leaves lends its buffer to the next one. The iterator goes
// back to the evaluation's cache for the rule's next epoch. `row` is the rows' buffer, kept
// from drain to drain.
template <class F>
void drain(const RaNode& plan, const RaContext& ctx, const CancelFlag& cancel, Tuple& row,
           F&& on_row) {
  TupleIterBox it = ra_iter_again(plan, ctx);
  std::size_t n = 0;
  while (it->next(row)) {
    if (++n % kCancelEvery == 0) check_cancel(cancel);
    if (!on_row(row)) {
      ra_iter_keep(plan, ctx, std::move(it));
      return;
    }
  }
  check_cancel(cancel);
  ra_iter_keep(plan, ctx, std::move(it));
}

// A store that a rule reads, as found in the evaluation's stores.
struct ReadStore {
  const RuleSymbol* sym;  // the stores' key
  const EpochStore* store;
  ContainedCount count;
};
// The stores a rule reads that exist, in the order of its read rules.
using RuleReads = std::vector<ReadStore>;

RuleReads rule_reads(const CompiledRule& rule, const EpochStores& stores) {
  RuleReads out;
  for (const auto& [sym, count] : rule.contained_rules) {
    auto it = stores.find(sym);
    if (it != stores.end()) out.push_back({&it->first, &it->second, count});
  }
  return out;
}

// Which delta runs a rule needs in a later epoch: none (skip), one complete run, or one run per
// read rule that has a live store.
enum class DeltaPlan : std::uint8_t { Skip, Complete, PerRule };

DeltaPlan delta_plan(const RuleReads& reads) {
  bool any = false;
  for (const ReadStore& r : reads) {
    if (!r.store->has_delta()) continue;
    any = true;
    if (r.count == ContainedCount::Many) return DeltaPlan::Complete;
  }
  return any ? DeltaPlan::PerRule : DeltaPlan::Skip;
}

// Calls `run(delta)` for each run a later epoch needs of rule n of `sym` (delta null: a
// complete run), each after its debug record (`complete` opens a complete run's).
template <class F>
void for_each_delta_run(const RuleReads& reads, std::string_view complete, const RuleSymbol& sym,
                        std::size_t n, F&& run) {
  switch (delta_plan(reads)) {
    case DeltaPlan::Skip:
      return;
    case DeltaPlan::Complete:
      debug_run(complete, nullptr, sym, n);
      run(nullptr);
      return;
    case DeltaPlan::PerRule:
      // One run per read rule with a live store, in the stores' order. A run against an empty
      // delta yields nothing a positive application could use, and a rule read only under
      // negation never has a delta in its readers' stratum: those are recorded, not run.
      for (const ReadStore& r : reads) {
        debug_run(complete, r.sym, sym, n);
        if (r.store->has_delta()) run(r.sym);
      }
  }
}

// A group's new rows: none where they went into its store's spare one (a plain group's, so
// that an epoch of a long chain constructs no store to hand them over).
struct GroupResult {
  std::optional<DerivedStore> store;
  bool limited = false;
};

class Evaluator {
 public:
  Evaluator(const ScriptTx& tx, ResultLimiter& limiter, const CancelFlag& cancel,
            RaPlanLayouts* layouts)
      : tx_(tx), limiter_(limiter), cancel_(cancel), iter_cache_(layouts) {}

  EpochStores stores;

  // Before a stratum drops or replaces stores that kept iterators (and found reads) refer to.
  void forget_stores() {
    iter_cache_.forget_iterators();
    reads_.clear();
  }

  // `own`: the group's store in `stores`.
  GroupResult eval_group(const RuleSymbol& sym, EpochStore& own, const CompiledRuleGroup& group,
                         std::uint32_t epoch) {
    if (group.is_fixed()) {
      RegularTempStore out;
      if (epoch == 0) run_fixed(group.fixed(), out);
      return {std::move(out), false};
    }
    const auto& rules = group.rules();
    switch (aggr_kind(rules.front().aggregations)) {
      case AggrKind::None:
        return eval_plain(sym, own, rules, epoch);
      case AggrKind::Normal:
        if (epoch == 0) return eval_normal_aggr(sym, rules);
        return {RegularTempStore{}, false};
      case AggrKind::Meet:
        return {eval_meet(sym, rules, epoch), false};
    }
    return {RegularTempStore{}, false};
  }

 private:
  bool limited_mode(const RuleSymbol& sym) const {
    return limiter_.total.has_value() && sym == entry_symbol();
  }

  // Admits a row new to the store and this epoch under the limiter; false once the limiter is
  // exhausted (the row is then not admitted, and evaluation of the group stops).
  bool admit(RegularTempStore& out, std::span<const DataValue> row) {
    std::uint64_t before = limiter_.counter.load();
    if (before >= *limiter_.total) return false;
    bool skip = limiter_.skip && before < *limiter_.skip;
    out.put(row, skip);
    if (limiter_.counter.fetch_add(1) + 1 < *limiter_.total) return true;
    eval_logger().trace("early stopping due to result count limit exceeded");
    return false;
  }

  // The stores a rule reads, found once per stratum (its stores stay put while it runs).
  const RuleReads& reads_of(const CompiledRule& rule) {
    auto it = reads_.find(&rule);
    if (it == reads_.end()) it = reads_.emplace(&rule, rule_reads(rule, stores)).first;
    return it->second;
  }

  GroupResult eval_plain(const RuleSymbol& sym, EpochStore& own_store,
                         const std::vector<CompiledRule>& rules, std::uint32_t epoch) {
    bool limited = limited_mode(sym);
    // The new rows go straight into the store's spare one: no store moves from epoch to merge.
    RegularTempStore& out = own_store.spare;
    if (!out.empty()) out.rows.clear();
    if (limited && limiter_.counter.load() >= *limiter_.total) return {std::nullopt, true};
    const EpochStore* own = epoch > 0 ? &own_store : nullptr;
    bool stop = false;
    const bool trace = logs(spdlog::level::trace);
    std::size_t n = 0;  // the rule running
    auto on_row = [&](Tuple& row) {
      if (own != nullptr && epoch_store_contains(*own, row)) {
        if (trace) trace_item(sym, n, row, epoch, true);
        return true;
      }
      if (trace) trace_item(sym, n, row, epoch, false);
      if (!limited) {
        out.put(row);
        return true;
      }
      if (out.contains(row)) return true;
      if (!admit(out, row)) stop = true;
      return !stop;
    };
    for (n = 0; n < rules.size(); ++n) {
      const CompiledRule& rule = rules[n];
      if (epoch == 0) {
        debug_rule("initial calculation for rule ", sym, n);
        drain(rule.relation, RaContext{tx_, nullptr, stores, &cancel_, &iter_cache_}, cancel_, row_,
              on_row);
      } else {
        for_each_delta_run(
            reads_of(rule), "complete rule for rule ", sym, n, [&](const RuleSymbol* delta) {
              if (stop) return;
              drain(rule.relation, RaContext{tx_, delta, stores, &cancel_, &iter_cache_}, cancel_,
                    row_, on_row);
            });
      }
      if (stop) break;
    }
    return {std::nullopt, limited};
  }

  GroupResult eval_normal_aggr(const RuleSymbol& sym, const std::vector<CompiledRule>& rules) {
    bool limited = limited_mode(sym);
    // Groups whose keys come in ascending order (rows read in key order) are appended to
    // `sorted_keys` and `sorted_aggrs`, one after another (group g's key columns and
    // aggregations at g times their counts), each row compared with the last group alone: no
    // allocation per group but its aggregators'. The first key out of order moves them into
    // `group_keys` (a hash set of keys by tuple_cmp equality, each key's index giving its
    // aggregations in `group_aggrs`), which takes every later row.
    std::vector<DataValue> sorted_keys;
    std::vector<Aggregation> sorted_aggrs;
    std::size_t sorted_groups = 0;
    bool ordered = true;
    TempRowSet group_keys;
    std::vector<std::vector<Aggregation>> group_aggrs;
    const bool trace = logs(spdlog::level::trace);
    for (std::size_t n = 0; n < rules.size(); ++n) {
      const CompiledRule& rule = rules[n];
      debug_rule("Calculation for normal aggr rule ", sym, n);
      if (trace) eval_logger().trace("{}", plan_debug_text(rule.relation));
      std::vector<std::size_t> keys;
      std::vector<std::size_t> aggr_pos;
      for (std::size_t i = 0; i < rule.aggregations.size(); ++i)
        (rule.aggregations[i] ? aggr_pos : keys).push_back(i);
      auto add_fresh_aggrs = [&](std::vector<Aggregation>& aggrs) {
        for (std::size_t p : aggr_pos) {
          Aggregation a = rule.aggregations[p]->aggr;
          init_normal_aggr(a, rule.aggregations[p]->args);
          aggrs.push_back(std::move(a));
        }
      };
      auto fresh_aggrs = [&] {
        std::vector<Aggregation> aggrs;
        aggrs.reserve(aggr_pos.size());
        add_fresh_aggrs(aggrs);
        return aggrs;
      };
      auto fold_into = [&](std::span<Aggregation> aggrs, const Tuple& row) {
        for (std::size_t i = 0; i < aggr_pos.size(); ++i)
          aggrs[i].normal_aggregator->fold(row[aggr_pos[i]]);
      };
      // The row's group key against a group's, as tuple_cmp orders them.
      auto vs_key = [&](const Tuple& row, std::span<const DataValue> key) {
        for (std::size_t i = 0; i < keys.size(); ++i)
          if (auto c = row[keys[i]] <=> key[i]; c != 0) return c;
        return std::strong_ordering::equal;
      };
      Tuple key;
      // Rows of one group often come one after another (a scan in key order): the last
      // group is tried before the table is searched.
      std::uint32_t last = TempRowSet::kNone;
      auto fold = [&](const Tuple& row) {
        if (trace) trace_item(sym, n, row, 0, false);
        if (ordered) {
          const auto vs_last = sorted_groups == 0
                                   ? std::strong_ordering::greater
                                   : vs_key(row, std::span(sorted_keys).last(keys.size()));
          if (vs_last == 0) {
            fold_into(std::span(sorted_aggrs).last(aggr_pos.size()), row);
            return true;
          }
          if (vs_last > 0) {
            for (std::size_t i : keys) sorted_keys.push_back(row[i]);
            add_fresh_aggrs(sorted_aggrs);
            ++sorted_groups;
            fold_into(std::span(sorted_aggrs).last(aggr_pos.size()), row);
            return true;
          }
          ordered = false;
          group_keys.reserve(sorted_groups * 2);
          group_aggrs.reserve(sorted_groups * 2);
          for (std::size_t g = 0; g < sorted_groups; ++g) {
            group_keys.put(std::span(sorted_keys).subspan(g * keys.size(), keys.size()));
            const auto first =
                sorted_aggrs.begin() + static_cast<std::ptrdiff_t>(g * aggr_pos.size());
            group_aggrs.emplace_back(
                std::make_move_iterator(first),
                std::make_move_iterator(first + static_cast<std::ptrdiff_t>(aggr_pos.size())));
          }
          sorted_keys.clear();
          sorted_aggrs.clear();
          sorted_groups = 0;
        }
        if (last != TempRowSet::kNone && vs_key(row, group_keys.row(last)) == 0) {
          fold_into(group_aggrs[last], row);
          return true;
        }
        key.clear();
        for (std::size_t k : keys) key.push_back(row[k]);
        std::uint32_t at = group_keys.find(key);
        if (at == TempRowSet::kNone) {
          group_keys.put(key);
          at = static_cast<std::uint32_t>(group_aggrs.size());
          group_aggrs.push_back(fresh_aggrs());
        }
        last = at;
        fold_into(group_aggrs[at], row);
        return true;
      };
      drain(rule.relation, RaContext{tx_, nullptr, stores, &cancel_, &iter_cache_}, cancel_, row_,
            fold);
    }
    const auto& head = rules.front().aggregations;
    RegularTempStore out;
    if (sorted_groups == 0 && group_keys.empty() &&
        std::ranges::all_of(head, [](const auto& a) { return a.has_value(); })) {
      Tuple row;
      for (const auto& a : head) {
        Aggregation fresh = a->aggr;
        init_normal_aggr(fresh, a->args);
        row.push_back(fresh.normal_aggregator->result());
      }
      out.put(std::move(row));
      return {std::move(out), limited};
    }
    // False once the limit stops the output.
    auto emit = [&](std::span<const DataValue> key, std::span<const Aggregation> aggrs) {
      Tuple row;
      row.reserve(head.size());
      std::size_t k = 0;
      std::size_t a = 0;
      for (const auto& h : head)
        row.push_back(h ? aggrs[a++].normal_aggregator->result() : key[k++]);
      if (!limited) {
        out.put(std::move(row));
        return true;
      }
      if (out.contains(row)) return true;
      return admit(out, row);
    };
    if (ordered) {
      // Every rule's groups have the head's counts of key columns and aggregations.
      const std::size_t key_width = sorted_groups == 0 ? 0 : sorted_keys.size() / sorted_groups;
      const std::size_t aggr_width = sorted_groups == 0 ? 0 : sorted_aggrs.size() / sorted_groups;
      for (std::size_t g = 0; g < sorted_groups; ++g)
        if (!emit(std::span(sorted_keys).subspan(g * key_width, key_width),
                  std::span(sorted_aggrs).subspan(g * aggr_width, aggr_width)))
          break;
    } else {
      for (std::uint32_t i : group_keys.ordered())
        if (!emit(group_keys.row(i), group_aggrs[i])) break;
    }
    return {std::move(out), limited};
  }

  MeetAggrStore eval_meet(const RuleSymbol& sym, const std::vector<CompiledRule>& rules,
                          std::uint32_t epoch) {
    const auto& head = rules.front().aggregations;
    MeetAggrStore out = meet_aggr_store_new(head);
    auto put = [&](Tuple& row) {
      meet_put(out, std::move(row));
      return true;
    };
    const bool trace = logs(spdlog::level::trace);
    for (std::size_t n = 0; n < rules.size(); ++n) {
      const CompiledRule& rule = rules[n];
      if (epoch == 0) {
        debug_rule("initial calculation for rule ", sym, n);
        // Each row of the first epoch is traced before it is folded in; later epochs trace none.
        auto traced_put = [&](Tuple& row) {
          if (trace) trace_item(sym, n, row, 0, false);
          return put(row);
        };
        drain(rule.relation, RaContext{tx_, nullptr, stores, &cancel_, &iter_cache_}, cancel_, row_,
              traced_put);
      } else {
        for_each_delta_run(
            reads_of(rule), "complete run for rule ", sym, n, [&](const RuleSymbol* delta) {
              drain(rule.relation, RaContext{tx_, delta, stores, &cancel_, &iter_cache_}, cancel_,
                    row_, put);
            });
      }
    }
    if (epoch == 0 && out.empty() &&
        std::ranges::all_of(head, [](const auto& a) { return a.has_value(); })) {
      Tuple row;
      for (const Aggregation& a : out.aggregations)
        row.push_back(a.meet_aggregator->initial_value());
      meet_put(out, std::move(row));
    }
    return out;
  }

  void run_fixed(const FixedGroup& group, RegularTempStore& out) {
    FixedRuleContext ctx(group, tx_, stores, cancel_);
    const auto* runnable = dynamic_cast<const RunnableFixedRule*>(group.app.implementation.get());
    if (runnable != nullptr) {
      runnable->run(ctx, out);
    } else if (const auto* given =
                   dynamic_cast<const ConstantRowsRule*>(group.app.implementation.get())) {
      put_constant_rows(ctx, given->rows(), out);
    } else if (group.app.fixed_name.view() == "Constant") {
      run_constant_rule(ctx, out);
    } else {
      throw report_fixed_rule_not_found_error(std::string(group.app.fixed_name.view()),
                                              group.app.span);
    }
  }

  const ScriptTx& tx_;
  ResultLimiter& limiter_;
  const CancelFlag& cancel_;
  // Kept across the epochs and strata of this evaluation; dropped with it, before any commit.
  RaIterCache iter_cache_;
  std::unordered_map<const CompiledRule*, RuleReads> reads_;
  Tuple row_;  // drain's buffer
};

// For each rule, the groups of a stratum whose rules read it.
using StratumReaders = std::map<RuleSymbol, std::vector<const CompiledStratum::value_type*>>;

StratumReaders stratum_readers(const CompiledStratum& stratum) {
  StratumReaders readers;
  for (const auto& entry : stratum) {
    if (entry.second.is_fixed()) continue;  // fixed rules run in the first epoch only
    for (const CompiledRule& rule : entry.second.rules()) {
      for (const auto& [sym, _] : rule.contained_rules) {
        auto& list = readers[sym];
        if (list.empty() || list.back() != &entry) list.push_back(&entry);
      }
    }
  }
  return readers;
}

using StratumGroups = std::vector<const CompiledStratum::value_type*>;

// A group's store in a stratum's run, found once with the groups that read it: the maps'
// entries stay put while the stratum runs.
struct OwnStore {
  const RuleSymbol* sym;
  EpochStore* store;
  const StratumGroups* readers;          // null: no group of the stratum reads it
  std::uint32_t merged_in = UINT32_MAX;  // the last epoch whose new rows it took
};

// The groups that read any of `changed`, each once, in the stratum's order, into `out`.
void groups_reading(const std::vector<OwnStore*>& changed, const CompiledStratum& stratum,
                    StratumGroups& out) {
  out.clear();
  for (const OwnStore* own : changed) {
    if (own->readers != nullptr) out.insert(out.end(), own->readers->begin(), own->readers->end());
  }
  auto by_order = [&](const auto* a, const auto* b) {
    return stratum.key_comp()(a->first, b->first);
  };
  if (out.size() < 2) return;
  std::ranges::sort(out, by_order);
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace

void check_cancel(const CancelFlag& cancel) {
  if (cancel && cancel->load(std::memory_order_relaxed)) throw report_process_killed();
}

std::unique_ptr<ResultLimiter> ResultLimiter::for_options(const QueryOutputOptions& options) {
  auto limiter = std::make_unique<ResultLimiter>();
  if (!options.sort_keys.empty()) return limiter;
  if (options.limit) limiter->total = *options.limit + options.offset.value_or(0);
  limiter->skip = options.offset;
  return limiter;
}

EvalResult evaluate_strata(const ScriptTx& tx, const CompiledProgram& strata,
                           const StoreLifetimes& lifetimes, ResultLimiter& limiter,
                           const CancelFlag& cancel, RaPlanLayouts* layouts) {
  Evaluator ev(tx, limiter, cancel, layouts);
  const BuiltinCancelScope watched(cancel.get());
  bool limited = false;
  for (std::size_t i = 0; i < strata.size(); ++i) {
    ev.forget_stores();
    if (i > 0) {
      std::erase_if(ev.stores, [&](const auto& kv) {
        auto it = lifetimes.find(kv.first);
        return it == lifetimes.end() || it->second < i;
      });
      trace_stores(ev.stores);
    }
    const CompiledStratum& stratum = strata[i];
    for (const auto& [sym, group] : stratum) {
      EpochStore store = group.is_fixed() ? epoch_store_new_plain(group.arity())
                                          : epoch_store_for_head(group.rules().front().aggregations,
                                                                 group.arity());
      ev.stores.insert_or_assign(sym, std::move(store));
    }
    eval_logger().debug("stratum {}", i);
    limited = false;
    // After the first epoch only the groups that read a store with new rows can derive any:
    // each epoch runs those alone, in the stratum's order, so a chain of n rules costs n group
    // runs rather than n for every epoch.
    const StratumReaders readers = stratum_readers(stratum);
    std::vector<const CompiledStratum::value_type*> due;
    for (const auto& entry : stratum) due.push_back(&entry);
    std::map<const RuleSymbol*, OwnStore> own_stores;
    for (const auto& entry : stratum) {
      auto it = readers.find(entry.first);
      own_stores[&entry.first] = {&entry.first, &ev.stores.at(entry.first),
                                  it == readers.end() ? nullptr : &it->second};
    }
    std::vector<OwnStore*> changed;  // the stores holding a delta
    // Each group's new rows: none where they went into its store's spare one.
    std::vector<std::pair<OwnStore*, std::optional<DerivedStore>>> fresh;
    for (std::uint32_t epoch = 0;; ++epoch) {
      if (logs(spdlog::level::debug)) eval_logger().debug("epoch {}", epoch);
      fresh.clear();
      for (const auto* entry : due) {
        OwnStore& own = own_stores.at(&entry->first);
        GroupResult r = ev.eval_group(entry->first, *own.store, entry->second, epoch);
        limited = limited || r.limited;
        fresh.emplace_back(&own, std::move(r.store));
      }
      // Each merge replaces the store's delta with what the epoch added.
      for (auto& [own, store] : fresh) {
        if (store)
          epoch_store_merge_new(*own->store, std::move(*store));
        else
          epoch_store_merge_spare(*own->store);
        own->merged_in = epoch;
      }
      // A store that got nothing to merge this epoch still gives up its delta.
      for (OwnStore* own : changed) {
        EpochStore& e = *own->store;
        if (own->merged_in != epoch && e.has_delta()) epoch_store_merge_new(e, e.new_store());
      }
      // Every group of the stratum took part in the epoch, those that read no changed store
      // with nothing new: each store's outcome, in the stratum's order.
      if (logs(spdlog::level::trace)) {
        for (const auto& entry : stratum) {
          const OwnStore& own = own_stores.at(&entry.first);
          trace_delta(*own.sym, *own.store);
        }
      }
      changed.clear();
      for (auto& [own, _] : fresh) {
        if (own->store->has_delta()) changed.push_back(own);
      }
      check_cancel(cancel);
      if (changed.empty()) break;
      groups_reading(changed, stratum, due);
    }
  }
  auto it = ev.stores.find(entry_symbol());
  if (it == ev.stores.end()) throw report_no_entry_error();
  return EvalResult{std::move(it->second), limited};
}

std::vector<Tuple> sort_output_rows(const EpochStore& entry, const std::vector<SortKey>& keys,
                                    const std::vector<Symbol>& head, const CancelFlag& cancel) {
  std::vector<std::pair<std::size_t, bool>> spec;
  for (const SortKey& k : keys) {
    auto it = std::ranges::find(head, k.key);
    if (it == head.end()) throw report_sort_key_not_found(std::string(k.key.view()), k.key.span());
    spec.emplace_back(static_cast<std::size_t>(it - head.begin()),
                      k.direction == SortDirection::Desc);
  }
  std::vector<Tuple> rows;
  TempStoreScan scan = temp_store_all_scan(entry);
  while (auto row = scan.next()) {
    rows.push_back(row->to_tuple());
    if (rows.size() % kCancelEvery == 0) check_cancel(cancel);
  }
  std::size_t comparisons = 0;
  std::ranges::stable_sort(rows, [&](const Tuple& a, const Tuple& b) {
    if (++comparisons % (kCancelEvery * 16) == 0) check_cancel(cancel);
    for (const auto& [pos, desc] : spec) {
      auto c = a[pos] <=> b[pos];
      if (c != 0) return desc ? c > 0 : c < 0;
    }
    return false;
  });
  return rows;
}

RelationHandle ScriptCatalog::get_relation(std::string_view name) {
  return drelm::get_relation(tx_, name, false);
}

PreparedQuery prepare_query_program(const ScriptTx& tx, RuleProgram prog) {
  std::vector<Symbol> headers = entry_out_head_or_default(prog);
  ScriptCatalog catalog(tx);
  return PreparedQuery{std::move(headers), compile_query(std::move(prog), catalog), {}};
}

QueryRows run_query_program(const ScriptTx& tx, RuleProgram prog, CancelFlag cancel) {
  return run_prepared_query(tx, prepare_query_program(tx, std::move(prog)), std::move(cancel));
}

QueryRows run_prepared_query(const ScriptTx& tx, PreparedQuery query, CancelFlag cancel,
                             std::optional<WatchdogTicket>* deadline,
                             std::chrono::steady_clock::time_point started) {
  return run_prepared_query_again(tx, query, std::move(cancel), deadline, started);
}

QueryRows run_prepared_query_again(const ScriptTx& tx, const PreparedQuery& query,
                                   CancelFlag cancel, std::optional<WatchdogTicket>* deadline,
                                   std::chrono::steady_clock::time_point started) {
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<Symbol> headers = query.headers;
  const CompiledQuery& q = query.compiled;
  const QueryOutputOptions& opts = q.options;
  std::optional<WatchdogTicket> own_ticket;
  std::optional<WatchdogTicket>& ticket = deadline != nullptr ? *deadline : own_ticket;
  if (opts.timeout) {
    auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(*opts.timeout));
    ticket.emplace(QueryWatchdog::instance().watch(deadline, cancel));
  }
  auto limiter = ResultLimiter::for_options(opts);
  EvalResult result = evaluate_strata(tx, q.strata, q.lifetimes, *limiter, cancel, &query.layouts);
  if (opts.assertion) {
    TempStoreScan scan = temp_store_all_scan(result.entry);
    auto first = scan.next();
    if (opts.assertion->kind == QueryAssertion::Kind::AssertNone && first)
      throw report_assert_none_failure(first->to_tuple(), opts.assertion->span);
    if (opts.assertion->kind == QueryAssertion::Kind::AssertSome && !first)
      throw report_assert_some_failure(opts.assertion->span);
  }
  QueryRows out{std::move(headers), {}};
  std::uint64_t offset = opts.offset.value_or(0);
  if (!opts.sort_keys.empty()) {
    std::vector<Tuple> rows = sort_output_rows(result.entry, opts.sort_keys, out.headers, cancel);
    auto begin =
        rows.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset, rows.size()));
    auto end = rows.end();
    if (opts.limit && static_cast<std::uint64_t>(end - begin) > *opts.limit)
      end = begin + static_cast<std::ptrdiff_t>(*opts.limit);
    out.rows.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
    return out;
  }
  TempStoreScan scan = temp_store_all_scan(result.entry);
  if (result.limited) {
    while (auto row = scan.next_unskipped()) out.rows.push_back(row->to_tuple());
    // Whatever a later epoch added past the bound is cut once here.
    if (opts.limit && out.rows.size() > *opts.limit) out.rows.resize(*opts.limit);
    return out;
  }
  std::uint64_t seen = 0;
  while (auto row = scan.next()) {
    if (seen++ < offset) continue;
    if (opts.limit && out.rows.size() >= *opts.limit) break;
    out.rows.push_back(row->to_tuple());
  }
  return out;
}

}  // namespace drelm
