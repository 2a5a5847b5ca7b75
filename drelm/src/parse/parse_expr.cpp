/*
 * Turns expression nodes of the grammar's tree into engine expressions and decodes the literals in
 * them. build_expr_at gives a lone operand straight to build_term_at and all other shapes to
 * ExprReader; operands that hold expressions themselves call back into build_expr_at, so these
 * functions recurse into each other. On the way down `outer` counts the levels above a node, and
 * on the way up Built carries the subtree's height; check_depth holds their sum to the limit.
 * parse_expr_text runs the grammar first and then takes the same path.
 */
#include "parse/parse_expr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include "data/errors.hpp"
#include "data/json_text.hpp"
#include "expr/param_trace.hpp"
#include "parse/node_util.hpp"
#include "parse/peg_matcher.hpp"
#include "parse/peg_parser.hpp"

namespace drelm {

namespace {

using R = GrammarRule;

// One operator of the expression table. Levels run from 1 (loosest) to 12 (tightest).
struct OpRule {
  int level = 0;  // 0: not an operator
  bool prefix = false;
  bool right_assoc = false;
  // Address of one of the OP_ objects, not owned; null when the rule is no operator.
  const Op* op = nullptr;
};

// Indexed by the rule's numeric value, so a lookup is one array read. Rules that the constructor
// does not set keep level 0, which the reader takes as "not an operator".
struct OpTable {
  std::vector<OpRule> by_rule;
  OpTable() : by_rule(parse::GRAMMAR_RULE_COUNT) {
    auto infix = [&](R r, int level, const Op& op, bool right = false) {
      by_rule[static_cast<std::size_t>(r)] = OpRule{level, false, right, &op};
    };
    infix(R::op_or, 1, OP_OR);
    infix(R::op_and, 2, OP_AND);
    infix(R::op_gt, 3, OP_GT);
    infix(R::op_lt, 3, OP_LT);
    infix(R::op_ge, 3, OP_GE);
    infix(R::op_le, 3, OP_LE);
    infix(R::op_eq, 4, OP_EQ);
    infix(R::op_ne, 4, OP_NEQ);
    infix(R::op_mod, 5, OP_MOD);
    infix(R::op_add, 6, OP_ADD);
    infix(R::op_sub, 6, OP_SUB);
    infix(R::op_concat, 6, OP_CONCAT);
    infix(R::op_mul, 7, OP_MUL);
    infix(R::op_div, 7, OP_DIV);
    // Right associative: in `2 ^ 3 ^ 2` the right side is read with floor 7, so the second `^`
    // (level 8) is taken inside it, giving pow(2, pow(3, 2)).
    infix(R::op_pow, 8, OP_POW, true);
    infix(R::op_coalesce, 9, OP_COALESCE);
    // A minus reads its operand with floor 9, so of the infix operators only field access (12)
    // binds inside it: `-x->y` is minus(maybe_get(x, y)), but `-2 ^ 2` is pow(minus(2), 2).
    by_rule[static_cast<std::size_t>(R::minus)] = OpRule{10, true, false, &OP_MINUS};
    by_rule[static_cast<std::size_t>(R::negate)] = OpRule{11, true, false, &OP_NEGATE};
    infix(R::op_field_access, 12, OP_MAYBE_GET);
  }
  const OpRule& of(GrammarRule r) const { return by_rule[static_cast<std::size_t>(r)]; }
};

const OpTable& op_table() {
  static const OpTable table;  // once-only initialisation
  return table;
}

// Built expressions nest at most this deep, as the grammar's rule calls do: the tree is
// copied, compared, evaluated and destroyed by recursion, and a flat chain of operators
// ("- - - 1", "1 ^ 1 ^ 1", a sum of many terms) nests one level per operator.
constexpr std::size_t kMaxExprDepth = parse::PEG_MAX_DEPTH;

// An expression and its height (1 for a leaf).
struct Built {
  Expr expr;
  std::size_t height = 1;
};

// Refuses a node at `outer` levels below the expression's root whose subtree is `height` high.
void check_depth(std::size_t outer, std::size_t height, const SourceSpan& span) {
  // With a limit of 500, a leaf under 499 operators passes (499 + 1) and a leaf under 500 is
  // refused.
  if (outer + height > kMaxExprDepth) throw report_expression_too_deep(kMaxExprDepth, span);
}

// Declared ahead because ExprReader and build_operands need them, while build_term_at in turn
// leads back to build_expr_at.
Built build_expr_at(ParseNode node, const ParamMap& params, std::size_t outer);
Built build_term_at(ParseNode node, const ParamMap& params, std::size_t outer);

// Precedence climbing over the children of one expr node, read in place from the tree.
// `outer` counts the levels above the node being built, so recursion stops at kMaxExprDepth.
class ExprReader {
 public:
  // Keeps iterators into the tree and a reference to `params`, so both must outlive the reader.
  ExprReader(parse::NodeRange items, const ParamMap& params)
      : pos_(items.begin()), end_(items.end()), params_(params), table_(op_table()) {}

  // Reads one operand, then folds each following infix operator whose level is above `floor` into
  // `lhs`. A looser or equal operator stays at pos_ for the calling loop. In `1 + 2 % 3`, `+` (6)
  // reads 2 with floor 6, `%` (5) ends that inner call, and the outer loop then builds mod(add(1,
  // 2), 3).
  Built parse(int floor, std::size_t outer) {
    if (pos_ == end_) throw std::out_of_range("expression without operand");
    ParseNode first = *pos_++;
    // Tested before going deeper, so a long run of prefix operators stops at the limit instead of
    // recursing through the whole text.
    check_depth(outer, 1, span_of(first));
    const OpRule& pre = table_.of(first.rule());
    Built lhs = pre.prefix ? prefix(first, pre, outer) : build_term_at(first, params_, outer);
    while (pos_ != end_) {
      const ParseNode op_node = *pos_;
      const OpRule& infix = table_.of(op_node.rule());
      if (infix.level == 0 || infix.prefix) bad_tree_shape(op_node, "expression");
      if (infix.level <= floor) break;
      ++pos_;
      // The left operand moves one level down under the new application.
      check_depth(outer, lhs.height + 1, span_of(op_node));
      // A left-associative operator passes its own level, so an equal operator ends the right side
      // and is folded by this loop: `a - b - c` gives sub(sub(a, b), c).
      Built rhs = parse(infix.right_assoc ? infix.level - 1 : infix.level, outer + 1);
      // Both spans are read before the operands are moved into `args`.
      SourceSpan lspan = lhs.expr.span();
      SourceSpan rspan = rhs.expr.span();
      // Reaches from the start of the left operand to the end of the right one; the length is 0
      // rather than a difference below zero if that end does not lie past the start.
      SourceSpan span{lspan.offset, rspan.end() > lspan.offset ? rspan.end() - lspan.offset : 0};
      std::vector<Expr> args;
      args.reserve(2);
      args.push_back(std::move(lhs.expr));
      args.push_back(std::move(rhs.expr));
      // The old left operand now lives in `args`, so its slot can be overwritten by the
      // application that contains it.
      lhs.expr.node.emplace<ExprApply>(infix.op, std::move(args), span);
      // A left chain grows one level per operator: 500 terms joined by `+` have height 500.
      lhs.height = std::max(lhs.height, rhs.height) + 1;
    }
    return lhs;
  }

  bool done() const { return pos_ == end_; }

 private:
  // A prefix operator applied to the operand that follows it.
  Built prefix(const ParseNode& first, const OpRule& pre, std::size_t outer) {
    // The operand is read by parse, so it may begin with another prefix operator: `--a` gives
    // minus(minus(a)), of height 3.
    Built operand = parse(pre.level - 1, outer + 1);
    SourceSpan span = span_of(first).merge(operand.expr.span());
    std::vector<Expr> args;
    args.reserve(1);
    args.push_back(std::move(operand.expr));
    return {make_expr<ExprApply>(pre.op, std::move(args), span), operand.height + 1};
  }

  parse::NodeIterator pos_;
  parse::NodeIterator end_;
  const ParamMap& params_;
  const OpTable& table_;
};

// The expressions of `nodes` (children read in place, or a list of nodes), one level below
// `outer`; `height` becomes the highest plus one.
template <class Nodes>
std::vector<Expr> build_operands(const Nodes& nodes, const ParamMap& params, std::size_t outer,
                                 std::size_t& height) {
  std::vector<Expr> out;
  out.reserve(nodes.size());
  // Without operands the height stays 1, as the node that takes the empty list is itself a leaf.
  height = 1;
  for (const ParseNode n : nodes) {
    // Operands are built in text order, so the first one that fails is the one reported.
    Built b = build_expr_at(n, params, outer + 1);
    // The added one stands for the parent: `[1, [2]]` gets 2 from its first item and 3 from its
    // second.
    height = std::max(height, b.height + 1);
    out.push_back(std::move(b.expr));
  }
  return out;
}

// Handles code points below 0x10000, which take at most three bytes; parse_string passes no more
// than four hex digits' worth and refuses surrogates first. For 0xE9 the second branch writes 0xC0
// | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::int64_t decode_pos_int(const ParseNode& n) {
  // Most integers have no "_": read in place, without a copy.
  const std::string_view text = n.text();
  // Declared outside the branch because `digits` may point into it until the conversion is done.
  std::string copy;
  std::string_view digits = text;
  if (text.find('_') != std::string_view::npos) {
    copy = without_underscores(text);
    digits = copy;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Refuses overflow as well as unread characters. The minus sign is a separate operator, so
  // 9223372036854775808 fails even when written with a minus in front.
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    throw report_bad_int_error(span_of(n));
  }
  return v;
}

// A float text out of the double range: infinity when its magnitude is large, zero when tiny.
double out_of_range_float(std::string_view t) {
  std::size_t e = t.find_first_of("eE");
  std::string_view mant = t.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = t.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    // The cap is applied at each digit, so an exponent of any length cannot overflow `exp`.
    for (char c : ex) exp = std::min<long long>(exp * 10 + (c - '0'), 100000);
    if (neg) exp = -exp;
  }
  std::size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::size_t nz = ip.find_first_not_of('0');
  long long mag;
  // `mag` is the decimal position of the first nonzero digit: 123.4 gives 3 and 0.001 gives -2.
  // Adding the exponent, 1e400 comes to 1 + 400 and becomes infinity, while 1e-400 comes to 1 -
  // 400 and becomes zero.
  if (nz != std::string_view::npos) {
    mag = static_cast<long long>(ip.size() - nz);
  } else {
    std::string_view fp = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
    std::size_t fnz = fp.find_first_not_of('0');
    // A mantissa of zeros only gets a value that outweighs the capped exponent, so the result is
    // zero.
    mag = fnz == std::string_view::npos ? -1000000 : -static_cast<long long>(fnz);
  }
  // The sign alone decides, because the caller comes here only with values already known not to
  // fit.
  return mag + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

double decode_float(const ParseNode& n) {
  std::string t = without_underscores(n.text());
  double v = 0;
  const char* end = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data(), end, v);
  // A range error passes this test and is settled below. Unread text does not: `1e_` loses its
  // underscore, and the conversion of `1e` stops before the `e`.
  if (p != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw report_bad_float_error(span_of(n));
  }
  // from_chars reports the range error without telling too large from too small, so the direction
  // is worked out from the text.
  if (ec == std::errc::result_out_of_range) v = out_of_range_float(t);
  return v;
}

// The value of a string literal that needs no decoding (an ident, a raw string, a quoted string
// without escapes), read in place; nothing when parse_string must decode it.
std::optional<std::string_view> plain_string_text(const ParseNode& n) {
  switch (n.rule()) {
    case R::ident:
      return n.text();
    case R::raw_string:
      return n.child(0).text();
    case R::quoted_string:
    case R::s_quoted_string: {
      // Its pieces are single characters other than "\\" and escapes that start with one.
      std::string_view inner = n.child(0).text();
      // A single backslash sends the whole string to parse_string, since its value is then no
      // longer a slice of the text.
      if (inner.find('\\') != std::string_view::npos) return std::nullopt;
      return inner;
    }
    default:
      return std::nullopt;
  }
}

DataValue decode_literal(const ParseNode& n) {
  switch (n.rule()) {
    case R::null:
      return DataValue::null();
    case R::boolean:
      return DataValue::boolean(n.text() == "true");
    case R::pos_int:
      return DataValue::from_int(decode_pos_int(n));
    case R::hex_pos_int:
    case R::octo_pos_int:
    case R::bin_pos_int: {
      int radix = n.rule() == R::hex_pos_int ? 16 : n.rule() == R::octo_pos_int ? 8 : 2;
      auto v = parse_radix_int(n.text(), radix);
      if (!v) throw report_bad_int_error(span_of(n));
      return DataValue::from_int(*v);
    }
    case R::dot_float:
    case R::sci_float:
      return DataValue::from_float(decode_float(n));
    default:
      // Rules not listed above also arrive here; those that are no string get nothing from
      // plain_string_text and are refused by parse_string.
      if (std::optional<std::string_view> plain = plain_string_text(n)) {
        return DataValue::str(*plain);
      }
      return DataValue::str(parse_string(n));
  }
}

// Arguments are built before the name is looked at, so a failure inside an argument is reported
// ahead of a wrong argument count. `if` and `cond` become conditionals, names known to get_op
// become applications, and an unknown name is kept as an unbound application rather than refused
// here.
Built build_apply(const ParseNode& node, const ParamMap& params, std::size_t outer) {
  SourceSpan s = span_of(node);
  std::string_view name = node.child(0).text();
  std::size_t height = 1;
  std::vector<Expr> args = build_operands(node.child(1).children(), params, outer, height);

  if (name == "if") {
    if (args.size() != 2 && args.size() != 3) throw report_wrong_args_to_if(s);
    // A missing third argument becomes null, located at the whole application.
    Expr otherwise = args.size() == 3 ? std::move(args[2]) : Expr::constant(DataValue::null(), s);
    std::vector<CondClause> clauses;
    clauses.push_back(CondClause{std::move(args[0]), std::move(args[1])});
    clauses.push_back(
        CondClause{Expr::constant(DataValue::boolean(true), s), std::move(otherwise)});
    return {Expr::cond(std::move(clauses), s), height};
  }
  if (name == "cond") {
    if (args.empty()) throw report_empty_cond(s);
    if (args.size() % 2 == 1) {
      // An odd count means that the last argument is a default: `cond(a, b, c)` gets a constant
      // true before `c`, which makes complete pairs for the loop below. The span is copied first
      // because the insertion shifts the elements.
      SourceSpan last = args.back().span();
      args.insert(args.end() - 1, Expr::constant(DataValue::boolean(true), last));
    }
    std::vector<CondClause> clauses;
    for (std::size_t i = 0; i < args.size(); i += 2) {
      clauses.push_back(CondClause{std::move(args[i]), std::move(args[i + 1])});
    }
    const Expr& last_cond = clauses.back().cond;
    // The last condition's value decides whether a closing clause is added, so a condition that
    // holds a parameter mark makes the shape of the result depend on that value.
    if (holds_param_mark(last_cond)) note_value_dependence();
    // Only a constant true counts as closing; `1 == 1` is still an application at this point. The
    // answer is stored because `last_cond` refers into `clauses`, where push_back may move the
    // elements.
    bool ends_true = last_cond.is_const() && last_cond.as_const().val.is_bool() &&
                     last_cond.as_const().val.get_bool();
    if (!ends_true) {
      clauses.push_back(CondClause{Expr::constant(DataValue::boolean(true), s),
                                   Expr::constant(DataValue::null(), s)});
    }
    return {Expr::cond(std::move(clauses), s), height};
  }
  const Op* op = get_op(name);
  if (op == nullptr) return {Expr::unbound_apply(std::string(name), std::move(args), s), height};
  if (!op->accepts_arity(args.size())) {
    std::string help = std::string(op->vararg ? "Need at least " : "Need exactly ") +
                       std::to_string(op->min_arity) + " argument(s)";
    throw report_wrong_num_args_error(std::string(name), s, std::move(help));
  }
  // Runs after the arity test, so it gets a permitted number of arguments. For regex operators it
  // can wrap the pattern in a further application, which is why the height below grows by one.
  post_process_args(*op, args);
  return {make_expr<ExprApply>(op, std::move(args), s),
          height + (op->name.starts_with("OP_REGEX_") ? 1 : 0)};
}

}  // namespace

std::optional<std::int64_t> parse_radix_int(std::string_view text, int radix) {
  std::string digits = without_underscores(text.size() >= 2 ? text.substr(2) : std::string_view{});
  std::uint64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v, radix);
  // The conversion is unsigned, so values from 2^63 up to 2^64 - 1 convert without error and are
  // refused by the comparison: 0x7fff_ffff_ffff_ffff passes, 0x8000_0000_0000_0000 does not.
  if (digits.empty() || ec != std::errc() || p != end ||
      v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

std::string parse_string(ParseNode node) {
  switch (node.rule()) {
    case R::ident:
      return std::string(node.text());
    case R::raw_string:
      return std::string(node.child(0).text());
    case R::quoted_string:
    case R::s_quoted_string:
      break;
    default:
      bad_tree_shape(node, "string literal");
  }
  std::string out;
  for (ParseNode c : node.child(0).children()) {
    std::string_view t = c.text();
    if (t.size() < 2 || t[0] != '\\') {
      out.append(t);
      continue;
    }
    // JSON has no escape for the single quote, so it is handled before the JSON table is asked.
    if (t[1] == '\'') {
      out.push_back('\'');
      continue;
    }
    if (std::optional<char> e = json_escape_char(t[1])) {
      out.push_back(*e);
      continue;
    }
    if (t[1] != 'u') throw report_invalid_escape_seq_error(std::string(t), span_of(c));
    std::uint32_t cp = 0;
    auto [p, ec] = std::from_chars(t.data() + 2, t.data() + t.size(), cp, 16);
    // Six characters are the backslash, the `u` and exactly four hex digits.
    if (ec != std::errc() || p != t.data() + t.size() || t.size() != 6) {
      throw report_invalid_escape_seq_error(std::string(t), span_of(c));
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) throw report_invalid_utf8_error(cp, span_of(c));
    append_utf8(out, cp);
  }
  return out;
}

namespace {

Built build_term_at(ParseNode node, const ParamMap& params, std::size_t outer) {
  switch (node.rule()) {
    case R::var:
      // The variable's position in the row is left unset here.
      return {make_expr<ExprBinding>(symbol_of(node), std::nullopt)};
    case R::param: {
      std::string_view name = node.text().substr(1);
      auto it = params.find(name);
      if (it == params.end()) throw report_param_not_found_error(std::string(name), span_of(node));
      // Becomes a constant as a literal does, but with a mark made from the name, which
      // build_apply looks for in conditions.
      return {make_expr<ExprConst>(it->second, span_of(node), param_mark(name))};
    }
    case R::grouping:
      // Parentheses add no level and no node: the inner expression keeps `outer` and its own span.
      return build_expr_at(node.child(0), params, outer);
    case R::list: {
      std::size_t height = 1;
      std::vector<Expr> items = build_operands(node.children(), params, outer, height);
      return {make_expr<ExprApply>(&OP_LIST, std::move(items), span_of(node)), height};
    }
    case R::object: {
      // Pairs are flattened to key, value, key, value, so `{'a': 1, k: 2}` becomes four operands
      // of one application.
      std::vector<ParseNode> sides;
      sides.reserve(2 * node.child_count());
      for (ParseNode pair : node.children()) {
        sides.push_back(pair.child(0));
        sides.push_back(pair.child(1));
      }
      std::size_t height = 1;
      std::vector<Expr> items = build_operands(sides, params, outer, height);
      return {make_expr<ExprApply>(&OP_JSON_OBJECT, std::move(items), span_of(node)), height};
    }
    case R::apply:
      return build_apply(node, params, outer);
    case R::null:
    case R::boolean:
    case R::pos_int:
    case R::hex_pos_int:
    case R::octo_pos_int:
    case R::bin_pos_int:
    case R::dot_float:
    case R::sci_float:
    case R::quoted_string:
    case R::s_quoted_string:
    case R::raw_string:
      return {make_expr<ExprConst>(decode_literal(node), span_of(node))};
    default:
      bad_tree_shape(node, "expression operand");
  }
}

Built build_expr_at(ParseNode node, const ParamMap& params, std::size_t outer) {
  if (node.rule() != R::expr) throw report_invalid_expression(span_of(node));
  // Most expressions are one operand: built as ExprReader builds it, without the reader.
  const parse::NodeRange items = node.children();
  if (!items.empty() && std::next(items.begin()) == items.end()) {
    const ParseNode only = *items.begin();
    if (!op_table().of(only.rule()).prefix) {
      // ExprReader makes the same test on its first node, so the limit holds on both paths.
      check_depth(outer, 1, span_of(only));
      return build_term_at(only, params, outer);
    }
  }
  ExprReader reader(items, params);
  Built e = reader.parse(0, outer);
  // Floor 0 lies below every operator level, so the reader is expected to have used up all
  // children.
  if (!reader.done()) bad_tree_shape(node, "expression");
  return e;
}

}  // namespace

Expr build_term(ParseNode node, const ParamMap& params) {
  return build_term_at(node, params, 0).expr;
}

Expr build_expr(ParseNode node, const ParamMap& params) {
  return build_expr_at(node, params, 0).expr;
}

Expr parse_expr_text(std::string_view text, const ParamMap& params) {
  auto tree = parse::DrelmScriptParser::parse(R::expression_script, text);
  if (!tree) throw report_from_std_error(tree.error().render());
  // The root is the script node; its first child is the `expr` node that build_expr_at insists on.
  return build_expr(tree->root().child(0), params);
}

}  // namespace drelm
