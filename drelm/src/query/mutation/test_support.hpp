#pragma once
// Helpers of the mutation tests: store options built by hand, a host that parses triggers and
// records their runs, and one call of the mutation.
#include <functional>
#include <string>
#include <vector>

#include "expr/eval.hpp"
#include "parse/parse_script.hpp"
#include "query/mutation/mutation.hpp"
#include "runtime/index_test_support.hpp"
#include "syntax/fixed_rule.hpp"

namespace drelm::test {

inline std::vector<Symbol> syms(std::initializer_list<std::string_view> names) {
  std::vector<Symbol> out;
  for (auto n : names) out.emplace_back(ShortStr(n));
  return out;
}

// A store option naming `cols` (all as key columns, as the parser leaves every option but
// :create and :replace), each bound to the result column of the same name.
inline OutputRelationSpec option(std::string_view name, std::vector<ColumnDef> cols) {
  OutputRelationSpec spec;
  spec.name = Symbol(ShortStr(name));
  for (const ColumnDef& c : cols) spec.key_bindings.emplace_back(ShortStr(c.name));
  spec.metadata.keys = std::move(cols);
  return spec;
}
// A :create option: key and non-key columns of the new relation.
inline OutputRelationSpec create_option(std::string_view name, std::vector<ColumnDef> keys,
                                        std::vector<ColumnDef> non_keys) {
  OutputRelationSpec spec = option(name, std::move(keys));
  for (const ColumnDef& c : non_keys) spec.value_bindings.emplace_back(ShortStr(c.name));
  spec.metadata.non_keys = std::move(non_keys);
  return spec;
}

// Parses triggers as the database does and records each run's injected rows; `on_run` lets a
// test act inside the trigger (for one, a nested store option).
class RecordingHost : public MutationHost {
 public:
  struct Run {
    std::string text;
    std::vector<DataValue> new_rows, old_rows;  // the injected Constant rows, when present
  };
  std::vector<Run> runs;
  std::function<std::vector<KeyRange>(ScriptTx&, ChangeCollector&)> on_run;

  RuleProgram parse_trigger(std::string_view text, ValidityTs now) override {
    static const FixedRuleRegistry registry{{"Constant", constant_fixed_rule()}};
    return require_single_program(parse_script(text, {}, registry, now));
  }
  std::vector<KeyRange> run_trigger(ScriptTx& tx, RuleProgram program, ValidityTs,
                                    const WatchedRelations&, ChangeCollector& collector) override {
    Run run;
    auto rows_of = [&](std::string_view rule) -> std::vector<DataValue> {
      auto it = program.rules.find(Symbol(ShortStr(rule)));
      if (it == program.rules.end() || !it->second.is_fixed()) return {};
      const auto* given =
          dynamic_cast<const ConstantRowsRule*>(it->second.fixed().implementation.get());
      if (given == nullptr) return {};
      std::vector<DataValue> out;
      for (const Tuple& row : given->rows()) out.push_back(DataValue::list(row));
      return out;
    };
    run.new_rows = rows_of("_new");
    run.old_rows = rows_of("_old");
    runs.push_back(std::move(run));
    return on_run ? on_run(tx, collector) : std::vector<KeyRange>{};
  }
};

// One store option over `rows` laid out by `headers`.
struct Mutate {
  explicit Mutate(ScriptTx& t, MutationHost* h = nullptr) : tx(t), host(h) {}

  ScriptTx& tx;
  MutationHost* host;
  ChangeCollector own;
  ChangeCollector* shared = nullptr;  // a collector of an outer statement, when set
  ChangeCollector& collector = own;
  WatchedRelations watched;
  bool fire_triggers = true;
  std::string returning;
  std::shared_ptr<const std::atomic<bool>> cancel;

  std::vector<KeyRange> operator()(RelationOp op, const OutputRelationSpec& spec,
                                   const std::vector<Tuple>& rows,
                                   std::vector<Symbol> headers = {}) {
    if (headers.empty()) {
      headers = spec.key_bindings;
      headers.insert(headers.end(), spec.value_bindings.begin(), spec.value_bindings.end());
    }
    MutationContext ctx{tx,        host,  0, &watched, shared ? *shared : collector, fire_triggers,
                        returning, cancel};
    TupleVectorSequence seq(rows);
    return apply_relation_op(ctx, seq, op, spec, headers);
  }
};

}  // namespace drelm::test
