/*
 * Turns the text of a full-text query into an FtsQueryExpr tree. parse_fts_query runs the grammar
 * over the text and hands each top-level child except EOI to build_fts_expr_node, which settles
 * operator precedence with an FtsReader. The reader makes its operands through build_operand, and
 * a parenthesised group leads from there back to build_fts_expr_node, so nesting is handled by
 * recursion. Expressions that stand side by side, at the top or inside a group, are gathered by
 * join_and.
 */
#include "parse/parse_fts.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "drelm/error.hpp"
#include "parse/node_util.hpp"
#include "parse/parse_expr.hpp"
#include "parse/peg_parser.hpp"

namespace drelm {

namespace {

using R = GrammarRule;

constexpr std::string_view kTooLarge = "number too large to fit in target type";

// A higher level binds tighter. 0 marks a rule that is not an operator, so real levels must start
// at 1: parse(0) stops at anything that is not above its floor.
struct FtsOpTable {
  int level[3];  // fts_not, fts_and, fts_or
  int of(GrammarRule r) const {
    if (r == R::fts_not) return level[0];
    if (r == R::fts_and) return level[1];
    if (r == R::fts_or) return level[2];
    return 0;
  }
};

const FtsOpTable& fts_op_table() {
  static const FtsOpTable table{{1, 2, 3}};  // once-only initialisation
  return table;
}

// Underscores are dropped first, so "1_000" gives 1000. from_chars reports a value beyond 64 bits
// through ec, and the pointer check refuses text that was read only in part; both end in the same
// message.
std::int64_t decimal_i64(std::string_view text) {
  std::string digits = without_underscores(text);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    throw report_from_std_error(std::string(kTooLarge));
  }
  return v;
}

// The words of a phrase group with the white space between them; comments between words are
// dropped (a comment never becomes a search term) and leave one blank where they stood alone.
std::string phrase_group_text(const ParseNode& group) {
  std::string_view all = group.tree().text();
  std::string out;
  std::size_t prev_end = 0;
  bool first = true;
  for (ParseNode w : group.children()) {
    if (!first) {
      std::string gap;
      std::size_t pos = prev_end;
      while (pos < w.start()) {
        std::size_t next = skip_trivia(all, pos);
        char c = all[pos];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          gap.push_back(c);
          ++pos;
        } else {
          // The jump ends where skip_trivia stops, so white space it passes after the comment is
          // not copied. The pos + 1 fallback keeps the loop moving when nothing was skipped.
          pos = next > pos ? next : pos + 1;  // a comment: skip it whole
        }
      }
      out += gap.empty() ? std::string(" ") : gap;
    }
    out.append(w.text());
    prev_end = w.end();
    first = false;
  }
  return out;
}

FtsQueryLiteral build_fts_literal(const ParseNode& phrase) {
  FtsQueryLiteral lit;
  bool first = true;
  for (ParseNode c : phrase.children()) {
    if (first) {
      // The first child holds the text. Bare words are rebuilt from the source with their inner
      // spacing, while a quoted string goes through parse_string.
      lit.text = c.rule() == R::fts_phrase_group ? phrase_group_text(c) : parse_string(c);
      first = false;
    } else if (c.rule() == R::fts_prefix_marker) {
      lit.prefix = true;
    } else if (c.rule() == R::fts_booster) {
      ParseNode num = c.child(0);
      if (num.rule() == R::pos_int) {
        lit.booster = static_cast<double>(decimal_i64(num.text()));
      } else {
        std::string t = without_underscores(num.text());
        double v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || p != t.data() + t.size()) {
          throw report_from_std_error("invalid float literal");
        }
        lit.booster = v;
      }
    } else {
      bad_tree_shape(c, "full-text phrase");
    }
  }
  return lit;
}

FtsQueryExpr build_fts_expr_node(const ParseNode& node);

FtsQueryExpr join_and(std::vector<FtsQueryExpr> items) {
  // A single item is returned bare, so "(a)" yields the phrase itself and not an And of one.
  if (items.size() == 1) return std::move(items.front());
  return FtsQueryExpr{FtsQueryExpr::And{std::move(items)}};
}

FtsQueryExpr build_operand(const ParseNode& n) {
  switch (n.rule()) {
    case R::fts_phrase:
      return FtsQueryExpr{build_fts_literal(n)};
    case R::fts_near: {
      FtsQueryNear near;
      for (ParseNode c : n.children()) {
        if (c.rule() == R::pos_int) {
          // The child is present only when a distance was written; otherwise near.distance keeps
          // its default.
          std::int64_t d = decimal_i64(c.text());
          // A distance beyond 32 bits is refused rather than cut to its low bits.
          if (d > std::numeric_limits<std::uint32_t>::max()) {
            throw report_from_std_error(std::string(kTooLarge));
          }
          near.distance = static_cast<std::uint32_t>(d);
        } else {
          near.terms.push_back(build_fts_literal(c));
        }
      }
      return FtsQueryExpr{std::move(near)};
    }
    case R::fts_grouped: {
      std::vector<FtsQueryExpr> items;
      for (ParseNode c : n.children()) items.push_back(build_fts_expr_node(c));
      return join_and(std::move(items));
    }
    default:
      bad_tree_shape(n, "full-text expression");
  }
}

FtsQueryExpr build_fts_infix(FtsQueryExpr left, const ParseNode& op, FtsQueryExpr right) {
  std::vector<FtsQueryExpr> pair;
  pair.push_back(std::move(left));
  pair.push_back(std::move(right));
  switch (op.rule()) {
    case R::fts_and:
      return FtsQueryExpr{FtsQueryExpr::And{std::move(pair)}};
    case R::fts_or:
      return FtsQueryExpr{FtsQueryExpr::Or{std::move(pair)}};
    case R::fts_not:
      return FtsQueryExpr{FtsQueryExpr::Not{std::move(pair)}};
    default:
      bad_tree_shape(op, "full-text operator");
  }
}

class FtsReader {
 public:
  explicit FtsReader(std::vector<ParseNode> items) : items_(std::move(items)) {}
  // Precedence climbing: reads one operand, then takes operators while their level is above floor.
  // For "a NOT b AND c", NOT (1) beats floor 0 and calls parse(1), where AND (2) beats 1, giving
  // Not(a, And[b, c]). Equal levels stop the inner call, which makes chains group to the left. The
  // recursive calls share pos_, so each resumes where the last one stopped.
  FtsQueryExpr parse(int floor) {
    // items_ must alternate operand and operator; at() throws if an operand is absent.
    FtsQueryExpr lhs = build_operand(items_.at(pos_++));
    while (pos_ < items_.size()) {
      int level = fts_op_table().of(items_[pos_].rule());
      if (level == 0) bad_tree_shape(items_[pos_], "full-text expression");
      if (level <= floor) break;
      ParseNode op = items_[pos_++];
      FtsQueryExpr rhs = parse(level);
      lhs = build_fts_infix(std::move(lhs), op, std::move(rhs));
    }
    return lhs;
  }

 private:
  std::vector<ParseNode> items_;
  std::size_t pos_ = 0;
};

FtsQueryExpr build_fts_expr_node(const ParseNode& node) {
  FtsReader reader(children_of(node));
  return reader.parse(0);
}

}  // namespace

FtsQueryExpr parse_fts_query(std::string_view text) {
  auto tree = parse::DrelmScriptParser::parse(R::fts_doc, text);
  if (!tree) throw report_from_std_error(tree.error().render());
  std::vector<FtsQueryExpr> items;
  for (ParseNode c : tree->root().children()) {
    if (c.rule() == R::EOI) continue;
    items.push_back(build_fts_expr_node(c));
  }
  // Several top-level expressions, as in "'a' 'b' 'c'", become one flat And of three, unlike "a
  // AND b AND c", which nests in pairs.
  return join_and(std::move(items));
}

}  // namespace drelm
