// The walk over the items of a query script and the checks that need the whole program.
#include "parse/parse_query.hpp"

#include <cstdint>
#include <optional>

#include "data/errors.hpp"
#include "expr/eval.hpp"
#include "expr/param_trace.hpp"
#include "parse/node_util.hpp"
#include "parse/parse_expr.hpp"
#include "parse/parse_schema.hpp"
#include "parse/peg_parser.hpp"

namespace drelm {

namespace {

using R = GrammarRule;

// A relation option as written, before the program is complete.
struct PendingStore {
  Symbol name;
  RelationOp op = RelationOp::Put;
  SourceSpan span;
  // When this is absent, finish() takes the columns from the entry rule's head, which may be
  // defined after the option. That is why the option is held back instead of being written to the
  // program at once.
  std::optional<TableSchema> schema;  // absent: name only
};

// Nothing is returned after the default case, so bad_tree_shape must not come back to the caller.
RelationOp relation_op_of(const ParseNode& n) {
  switch (n.rule()) {
    case R::relation_create:
      return RelationOp::Create;
    case R::relation_replace:
      return RelationOp::Replace;
    case R::relation_put:
      return RelationOp::Put;
    case R::relation_insert:
      return RelationOp::Insert;
    case R::relation_update:
      return RelationOp::Update;
    case R::relation_rm:
      return RelationOp::Rm;
    case R::relation_delete:
      return RelationOp::Delete;
    case R::relation_ensure:
      return RelationOp::Ensure;
    case R::relation_ensure_not:
      return RelationOp::EnsureNot;
    default:
      bad_tree_shape(n, "relation option");
  }
}

// The spans of every definition under one name, in order.
std::vector<SourceSpan> definition_spans(const RuleSet& set) {
  std::vector<SourceSpan> out;
  // A fixed or constant rule has one span. An inline set has one for each definition, so refusing
  // a third definition after two inline ones yields three spans once the new one is added.
  if (set.is_fixed()) {
    out.push_back(set.fixed().span);
  } else {
    for (const InlineRule& r : set.rules()) out.push_back(r.span);
  }
  return out;
}

// Merges the spans of all head symbols into one, for the two labels of a head mismatch. An empty
// head gives a default span rather than reading front() of an empty vector.
SourceSpan head_span(const std::vector<Symbol>& head) {
  if (head.empty()) return {};
  SourceSpan s = head.front().span();
  for (const Symbol& h : head) s = s.merge(h.span());
  return s;
}

// There is one aggregation slot for each head position, so comparing the sizes compares the
// arities. Variable names are not compared: r[x] and r[y] agree, while r[x] and r[count(x)] do
// not.
bool heads_agree(const InlineRule& a, const InlineRule& b) {
  if (a.aggregations.size() != b.aggregations.size()) return false;
  for (std::size_t i = 0; i < a.aggregations.size(); ++i) {
    const auto& x = a.aggregations[i];
    const auto& y = b.aggregations[i];
    if (x.has_value() != y.has_value()) return false;
    // Both sides are known to be equally present here, so an empty x means y is empty too and
    // neither is dereferenced.
    if (!x) continue;
    // Arguments count as well as the name: collect(y, 5) and collect(y, 6) conflict.
    if (x->aggr.name != y->aggr.name || x->args != y->args) return false;
  }
  return true;
}

// Used where a column is known only by a head symbol: the type is Any and nullable, so whatever
// the rule yields fits.
ColumnDef any_column(std::string_view name) {
  ColumnDef c;
  c.name = std::string(name);
  c.typing = NullableColType{ColType::simple(ColTypeKind::Any), true};
  return c;
}

// Takes the script items one by one through item(), then finish() once. Rules and most options go
// straight into prog_; what depends on the entry rule's head (relation output, sort keys) is
// settled in finish(), because that rule may come later in the script. finish() moves the program
// out, so the builder cannot be used again.
class QueryBuilder {
 public:
  QueryBuilder(const ParamMap& params, const FixedRuleRegistry& fixed_rules, ValidityTs now)
      : params_(params), fixed_rules_(fixed_rules), now_(now) {}

  void item(const ParseNode& n) {
    switch (n.rule()) {
      case R::rule:
        inline_rule(n);
        break;
      case R::const_rule:
        const_rule(n);
        break;
      case R::fixed_rule: {
        auto [name, app] = build_fixed_rule_application(n, params_, fixed_rules_, now_);
        insert_fixed(std::move(name), std::move(app));
        break;
      }
      case R::disable_magic_rewrite_option:
      case R::limit_option:
      case R::offset_option:
      case R::timeout_option:
      case R::sleep_option:
        valued_option(n);
        break;
      // Sort keys add up over repeated options instead of replacing each other: ":sort -count(y),
      // x :order x" leaves three keys. Whether they name head entries is checked in finish().
      case R::sort_option:
        for (ParseNode arg : n.children()) {
          SortKey key;
          for (ParseNode c : arg.children()) {
            if (c.rule() == R::sort_desc) key.direction = SortDirection::Desc;
            if (c.rule() == R::out_arg) key.key = symbol_of(c);
          }
          prog_.options.sort_keys.push_back(std::move(key));
        }
        break;
      case R::returning_option:
        // Kept in the builder because the RelationSpec that carries the flag is made only in
        // finish(). With no relation option the flag has no effect.
        returning_ = true;
        break;
      case R::assert_none_option:
      case R::assert_some_option:
        // Unlike the valued options, where the last one wins, a second assertion is refused, even
        // one of the same kind.
        if (prog_.options.assertion) throw report_duplicate_query_assertion(span_of(n));
        prog_.options.assertion =
            QueryAssertion{n.rule() == R::assert_none_option ? QueryAssertion::Kind::AssertNone
                                                             : QueryAssertion::Kind::AssertSome,
                           span_of(n)};
        break;
      case R::relation_option:
        relation_option(n);
        break;
      default:
        bad_tree_shape(n, "query script");
    }
  }

  // The steps depend on their order: the store is filled first, the constant entry rule reads its
  // bindings, and the sort check then reads the head of that entry rule.
  RuleProgram finish() {
    if (store_) {
      RelationSpec rs;
      rs.op = store_->op;
      rs.returning = returning_;
      OutputRelationSpec& spec = rs.spec;
      spec.name = store_->name;
      spec.span = store_->span;
      if (store_->schema) {
        spec.metadata = std::move(store_->schema->metadata);
        spec.key_bindings = std::move(store_->schema->key_bindings);
        spec.value_bindings = std::move(store_->schema->value_bindings);
      } else {
        for (Symbol& s : entry_output_head(prog_.rules)) {
          std::string_view t = s.view();
          // An aggregated head entry is spelled like "count(y)", which cannot serve as a column
          // name, so such a program has to write out its columns.
          if (t.find('(') != std::string_view::npos || t.find(')') != std::string_view::npos) {
            throw report_symbol_invalid_as_field(std::string(t), s.span());
          }
          // t is a view of s, so the column is built before s is moved away.
          spec.metadata.keys.push_back(any_column(t));
          spec.key_bindings.push_back(std::move(s));
        }
      }
      prog_.options.store = std::move(rs);
    }
    // Only Create gets this rule. A rule-less ":replace" keeps an empty rule set.
    if (prog_.rules.empty() && prog_.options.store &&
        prog_.options.store->op == RelationOp::Create) {
      make_constant_entry_rule();
    }
    // The entry head is asked for only when there are sort keys, so a script without an entry
    // rule, such as ":limit 3", still gets through. Keys match by text, so an aggregated column is
    // sorted by its full spelling, "count(y)".
    if (!prog_.options.sort_keys.empty()) {
      std::vector<Symbol> head = entry_output_head(prog_.rules);
      for (const SortKey& k : prog_.options.sort_keys) {
        bool found = false;
        for (const Symbol& h : head) found = found || h.view() == k.key.view();
        if (!found) throw report_sort_key_not_found(std::string(k.key.view()), k.key.span());
      }
    }
    // Reached with an empty schema such as ":put rel {}": every position of the entry head becomes
    // a key. Value columns without a key, as in "{=> v}", are an error instead.
    if (prog_.options.store && prog_.options.store->spec.key_bindings.empty()) {
      OutputRelationSpec& spec = prog_.options.store->spec;
      if (!spec.value_bindings.empty()) {
        throw report_relation_has_no_keys(std::string(spec.name.view()), spec.span);
      }
      for (Symbol& s : entry_output_head(prog_.rules)) {
        spec.metadata.keys.push_back(any_column(s.view()));
        spec.key_bindings.push_back(std::move(s));
      }
    }
    return std::move(prog_);
  }

 private:
  void inline_rule(const ParseNode& n) {
    RuleHead head = build_rule_head(n.child(0), params_);
    if (head.head.empty()) throw report_empty_rule_head(span_of(n.child(0)));
    InlineRule rule;
    // Starts at 0 for each rule and is passed by reference through the whole body, so two "_" in
    // different atoms of one rule get different names, while the next rule starts again at "*^*0".
    std::uint32_t counter = 0;
    const ParseNode body = n.child(1);
    rule.body.reserve(body.child_count());
    for (ParseNode d : body.children()) {
      rule.body.push_back(build_disjunction(d, params_, now_, counter));
    }
    rule.head = std::move(head.head);
    rule.aggregations = std::move(head.aggregations);
    rule.span = span_of(n);
    // One search finds the rule's set or where a new one goes.
    auto it = prog_.rules.lower_bound(head.name);
    // lower_bound gives the first key not less than the name. If that key differs, the name is new
    // and the iterator is the right insertion hint. The key keeps the symbol, and so the span, of
    // the first definition.
    if (it == prog_.rules.end() || it->first != head.name) {
      std::vector<InlineRule> rules;
      rules.push_back(std::move(rule));
      prog_.rules.emplace_hint(it, std::move(head.name), RuleSet{std::move(rules)});
      return;
    }
    if (it->second.is_fixed()) {
      throw report_multiple_rule_definition_error(std::string(head.name.view()),
                                                  {span_of(n), it->second.fixed().span});
    }
    // Index 0 is the list of inline rules. The fixed case was ruled out just above.
    auto& rules = std::get<0>(it->second.node);
    // Comparing with the first definition is enough, since each later one had to agree with it
    // before being added.
    if (!heads_agree(rules.front(), rule)) {
      throw report_rule_head_mismatch(std::string(head.name.view()), head_span(rules.front().head),
                                      head_span(rule.head));
    }
    rules.push_back(std::move(rule));
  }

  // Constant and fixed rules allow a single definition, so an existing entry of either kind is a
  // conflict. The error carries the earlier spans in order and the new one last.
  void refuse_redefinition(const Symbol& name, SourceSpan span) {
    auto it = prog_.rules.find(name);
    if (it == prog_.rules.end()) return;
    std::vector<SourceSpan> spans = definition_spans(it->second);
    spans.push_back(span);
    throw report_multiple_rule_definition_error(std::string(name.view()), std::move(spans));
  }

  // emplace leaves an existing entry in place without complaint, so the refusal has to come first.
  void insert_fixed(Symbol name, FixedRuleApplication app) {
    refuse_redefinition(name, app.span);
    prog_.rules.emplace(std::move(name), RuleSet{std::move(app)});
  }

  // Turns a "<-" rule into an application of the built-in "Constant" fixed rule with the rows as
  // its "data" option, so that later stages meet only inline and fixed rules.
  void const_rule(const ParseNode& n) {
    SourceSpan span = span_of(n);
    RuleHead head = build_rule_head(n.child(0), params_);
    refuse_redefinition(head.name, span);
    for (std::size_t i = 0; i < head.head.size(); ++i) {
      if (head.aggregations[i]) throw report_aggr_in_const_rule_error(head.head[i].span());
    }
    ParseNode data = n.child(1);
    auto options = std::make_shared<FixedRuleOptions>();
    options->emplace("data", build_expr(data, params_));
    std::shared_ptr<const FixedRule> constant = constant_fixed_rule();
    constant->prepare_options(*options, span);
    // The head is passed along with the data: "?[a, b] <- []" has no row to measure and still gets
    // arity 2.
    std::size_t arity = constant->output_arity(*options, head.head, span);
    if (arity == 0) throw report_empty_row_for_const_rule(span);
    if (!head.head.empty() && head.head.size() != arity) {
      throw report_fixed_rule_head_arity_mismatch(arity, head.head.size(), span);
    }
    // A headless entry rule can take its column names from its parameters. The source text of the
    // data is parsed again as a parameter list: "[[$x, $y]]" gives x and y, with substr(1)
    // dropping the "$". Text that does not parse that way, such as "[[1, 2]]", leaves the head
    // empty and only the arity is known.
    if (head.head.empty() && head.name.view() == "?") {
      auto params = parse::DrelmScriptParser::parse(R::param_list, data.text());
      if (params) {
        for (ParseNode p : params->root().children()) {
          if (p.rule() == R::param) head.head.emplace_back(ShortStr(p.text().substr(1)));
        }
      }
    }
    FixedRuleApplication app;
    app.fixed_name = Symbol(ShortStr("Constant"), span);
    app.options = std::move(options);
    app.head = std::move(head.head);
    app.arity = arity;
    app.span = span;
    app.implementation = std::move(constant);
    prog_.rules.emplace(std::move(head.name), RuleSet{std::move(app)});
  }

  // Reduces the option's expression to a constant, then checks its type for the option at hand. A
  // repeated option overwrites the earlier value.
  void valued_option(const ParseNode& n) {
    std::string_view name;
    switch (n.rule()) {
      case R::disable_magic_rewrite_option:
        name = "disable_magic_rewrite";
        break;
      case R::limit_option:
        name = "limit";
        break;
      case R::offset_option:
        name = "offset";
        break;
      case R::timeout_option:
        name = "timeout";
        break;
      default:
        name = "sleep";
        break;
    }
    ParseNode e = n.child(0);
    SourceSpan span = span_of(e);
    Expr expr = build_expr(e, params_);
    const bool rebound = n.rule() == R::limit_option || n.rule() == R::offset_option ||
                         n.rule() == R::timeout_option;
    // A limit, offset or time-out that is a bare parameter is read without making the
    // preparation depend on its value: a kept plan sets it from each run's value.
    std::uint32_t mark = 0;
    // A mark of 0 means the value is not tied to a parameter. Expressions marked kRefoldMark or
    // above are evaluated like any other and leave it at 0.
    if (rebound && expr.is_const() && expr.as_const().param < kRefoldMark)
      mark = expr.as_const().param;
    DataValue v;
    // Only the evaluation is inside the try. Errors from build_expr, such as a missing parameter,
    // pass through unchanged, and the type errors below are not wrapped either.
    try {
      v = mark != 0 ? std::move(expr.as_const().val) : eval_to_const(std::move(expr));
    } catch (const ErrorReport& inner) {
      throw report_option_not_constant_error(std::string(name), span, inner);
    }
    std::string opt(name);
    switch (n.rule()) {
      case R::disable_magic_rewrite_option:
        if (!v.is_bool()) throw report_option_not_bool_error(opt, span);
        prog_.disable_magic_rewrite = v.get_bool();
        return;
      case R::limit_option:
      case R::offset_option: {
        const std::optional<std::uint64_t> count = output_count_option(v);
        if (!count) throw report_option_not_non_neg_int_error(opt, span);
        // Value and mark are set together, so in ":limit $n :limit 5" the second option also
        // clears the mark of the first.
        const bool limit = n.rule() == R::limit_option;
        (limit ? prog_.options.limit : prog_.options.offset) = *count;
        (limit ? prog_.options.limit_mark : prog_.options.offset_mark) = mark;
        return;
      }
      case R::timeout_option:
        if (!set_timeout_option(prog_.options, v))
          throw report_option_not_non_neg_int_error(opt, span);
        // Written even when it is 0, so a later literal time-out drops the tie to an earlier
        // parameter.
        prog_.options.timeout_mark = mark;
        return;
      default: {
        if (!v.is_num()) throw report_option_not_non_neg_int_error(opt, span);
        const double f = v.get_num().as_f64();
        if (!(f > 0)) throw report_option_not_pos_int_error(opt, span);  // NaN too
        prog_.options.sleep = f;
        return;
      }
    }
  }

  // The children are the operation, the name and an optional schema. A later relation option
  // replaces the pending one as a whole.
  void relation_option(const ParseNode& n) {
    PendingStore p;
    p.op = relation_op_of(n.child(0));
    p.name = symbol_of(n.child(1));
    p.span = span_of(n);
    if (n.child_count() > 2) {
      TableSchema schema = build_table_schema(n.child(2));
      // Only Create and Replace define which columns are values. For the other operations all
      // columns become keys: "{a => b}" turns into keys a, b and no values. Columns and bindings
      // are appended in the same order to stay matched by position.
      if (p.op != RelationOp::Create && p.op != RelationOp::Replace) {
        auto& keys = schema.metadata.keys;
        for (ColumnDef& c : schema.metadata.non_keys) keys.push_back(std::move(c));
        schema.metadata.non_keys.clear();
        for (Symbol& s : schema.value_bindings) schema.key_bindings.push_back(std::move(s));
        schema.value_bindings.clear();
      }
      p.schema = std::move(schema);
    }
    store_ = std::move(p);
  }

  // The entry rule of a rule-less ":create": no rows over the value then the key bindings.
  void make_constant_entry_rule() {
    const OutputRelationSpec& spec = prog_.options.store->spec;
    FixedRuleApplication app;
    app.fixed_name = Symbol(ShortStr("Constant"));
    // For "{k: Int => v}" the head is v, k and the arity 2. The arity is set from the head because
    // the empty data has no row to give it.
    for (const Symbol& s : spec.value_bindings) app.head.push_back(s);
    for (const Symbol& s : spec.key_bindings) app.head.push_back(s);
    app.arity = app.head.size();
    app.options = std::make_shared<FixedRuleOptions>();
    app.options->emplace("data", Expr::constant(DataValue::list({})));
    app.implementation = constant_fixed_rule();
    prog_.rules.emplace(Symbol(ShortStr("?")), RuleSet{std::move(app)});
  }

  // Held by reference: the caller's map and registry must outlive the builder.
  const ParamMap& params_;
  const FixedRuleRegistry& fixed_rules_;
  ValidityTs now_;
  RuleProgram prog_;
  std::optional<PendingStore> store_;
  bool returning_ = false;
};

}  // namespace

RuleProgram parse_query(std::span<const ParseNode> items, const ParamMap& params,
                        const FixedRuleRegistry& fixed_rules, ValidityTs now) {
  QueryBuilder b(params, fixed_rules, now);
  // A whole script ends with an EOI node, which item() would reject. Inner scripts have none and
  // simply run out of items.
  for (const ParseNode& n : items) {
    if (n.rule() == R::EOI) break;
    b.item(n);
  }
  return b.finish();
}

}  // namespace drelm
