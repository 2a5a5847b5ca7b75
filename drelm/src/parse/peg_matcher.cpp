#include "parse/peg_matcher.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "parse/peg_program.hpp"
#include "parse/peg_utf8.hpp"
#include "parse/peg_xid.hpp"

namespace drelm::parse {
namespace {

enum class Mode : std::uint8_t { non_atomic, atomic, compound_atomic };
enum class Lookahead : std::uint8_t { none, positive, negative };

constexpr std::size_t NO_END = static_cast<std::size_t>(-1);

// PEG_MAX_DEPTH is the quick pass's bound: a text that reaches it there is too deep, and the
// exact pass never runs on it. The exact pass, which runs only where the quick pass failed
// within the bound, may nest further: a guard that the quick pass skips stands for a failing
// match there, which may still nest through rule calls at one place only (nothing can consume
// there), each rule at most once, or the grammar would recurse on the left. So with this much
// room the exact pass never stops where the quick pass did not, and both agree on every text.
constexpr std::size_t EXACT_MAX_DEPTH = PEG_MAX_DEPTH + GRAMMAR_RULE_COUNT;

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool may_begin_trivia(char c) { return is_whitespace(c) || c == '/' || c == '#'; }

// Native form of the trivia rules: WHITESPACE* (COMMENT WHITESPACE*)*, with BLOCK_COMMENT
// matched exactly as its rule reads. A block comment's outcome depends only on where it
// starts, so outcomes are memoised per start: a text of many unclosed "/*" stays linear.
class TriviaSkipper {
 public:
  explicit TriviaSkipper(std::string_view text) : text_(text) {}

  // Returns the end of the trivia at `pos`; sets `too_deep_at` when comments nest deeper
  // than PEG_MAX_DEPTH (the trivia then ends at `pos`).
  std::size_t skip(std::size_t pos, std::size_t& too_deep_at) {
    for (;;) {
      while (pos < text_.size() && is_whitespace(text_[pos])) ++pos;
      if (at(pos, "/*")) {
        std::size_t end = block_comment(pos, 0);
        if (end == TOO_DEEP) {
          too_deep_at = deep_at_;
          return pos;
        }
        if (end == NO_END) return pos;
        pos = end;
      } else if (pos < text_.size() && text_[pos] == '#') {
        while (pos < text_.size() && text_[pos] != '\n') ++pos;
      } else {
        return pos;
      }
    }
  }

 private:
  static constexpr std::size_t TOO_DEEP = NO_END - 1;

  bool at(std::size_t pos, std::string_view s) const { return text_.substr(pos).starts_with(s); }

  // "/*" (BLOCK_COMMENT / !"*/" ANY)* "*/" at `start`: its end, NO_END, or TOO_DEEP.
  std::size_t block_comment(std::size_t start, std::size_t depth) {
    if (depth >= PEG_MAX_DEPTH) {
      deep_at_ = start;
      return TOO_DEEP;
    }
    auto known = memo_.find(start);
    if (known != memo_.end()) return known->second;
    std::size_t pos = start + 2;
    std::size_t result = NO_END;
    for (;;) {
      if (at(pos, "/*")) {
        std::size_t inner = block_comment(pos, depth + 1);
        if (inner == TOO_DEEP) return TOO_DEEP;
        if (inner != NO_END) {
          pos = inner;
          continue;
        }
      }
      if (at(pos, "*/")) {
        result = pos + 2;
        break;
      }
      if (pos >= text_.size()) break;
      decode_utf8(text_, pos);
    }
    memo_.emplace(start, result);
    return result;
  }

  std::string_view text_;
  std::unordered_map<std::size_t, std::size_t> memo_;
  std::size_t deep_at_ = 0;
};

// `Quick`: the quick pass, which keeps no failure record and stops at PEG_MAX_DEPTH.
template <bool Quick>
class Matcher {
 public:
  Matcher(const PegProgram& program, std::string_view text)
      : g_(program),
        text_(text),
        trivia_(text),
        // Guards are computed per expression: a program changed since has none to trust.
        guarded_(Quick && program.guarded == program.exprs.size()),
        list_item_(list_item_call(program)),
        hand_expr_(guarded_ && program.hand_expr && list_item_ != 0 && hand_expr_fits(program)) {
    // Scripts make about one node per two bytes: one allocation instead of a dozen regrowths.
    nodes_.reserve(text.size() / 2 + 16);
    if constexpr (Quick) expr_failed_.resize(text.size() + 1);
  }

  PegRun run(GrammarRule start) {
    PegRun out;
    out.matched = call(static_cast<std::uint32_t>(start));
    if constexpr (Quick) {
      out.matched = out.matched && !aborted_;
      if (out.matched) {
        out.end = pos_;
        out.nodes = std::move(nodes_);
      } else if (aborted_) {
        out.error = make_parse_error(text_, abort_pos_, {}, {}, ParseError::Kind::too_deep);
      }
      return out;
    }
    if (aborted_) {
      out.matched = false;
      out.error = make_parse_error(text_, abort_pos_, {}, {}, ParseError::Kind::too_deep);
      return out;
    }
    if (out.matched) {
      out.end = pos_;
      out.nodes = std::move(nodes_);
    } else {
      out.error = make_parse_error(text_, furthest_, std::move(expected_), std::move(unexpected_));
    }
    return out;
  }

 private:
  struct Saved {
    std::size_t pos;
    std::size_t nodes;
    std::size_t undo;
  };
  struct Span {
    std::uint32_t start;
    std::uint32_t end;
  };
  // One change to the match stack, undone when the element that made it fails.
  struct Undo {
    bool was_push;
    Span popped;
  };

  Saved save() const { return {pos_, nodes_.size(), undo_.size()}; }

  void restore(const Saved& s) {
    pos_ = s.pos;
    nodes_.resize(s.nodes);
    while (undo_.size() > s.undo) {
      const Undo& u = undo_.back();
      if (u.was_push) {
        stack_.pop_back();
      } else {
        stack_.push_back(u.popped);
      }
      undo_.pop_back();
    }
  }

  void skip_trivia() { pos_ = trivia_end(pos_); }

  // Where skip_trivia would stop if it started at `pos`.
  std::size_t trivia_end(std::size_t pos) {
    if (mode_ != Mode::non_atomic || pos >= text_.size()) return pos;
    const char c = text_[pos];
    if (!may_begin_trivia(c)) return pos;
    // Most trivia is one blank before a token.
    if (c == ' ' && (pos + 1 == text_.size() || !may_begin_trivia(text_[pos + 1]))) return pos + 1;
    std::size_t too_deep_at = NO_END;
    std::size_t end = trivia_.skip(pos, too_deep_at);
    if (too_deep_at != NO_END) abort_at(too_deep_at);
    return end;
  }

  void abort_at(std::size_t pos) {
    if (!aborted_) {
      aborted_ = true;
      abort_pos_ = pos;
    }
  }

  std::string_view stack_text(const Span& s) const {
    return text_.substr(s.start, s.end - s.start);
  }

  bool match_text(std::string_view s) {
    if (text_.size() - pos_ < s.size() || (!s.empty() && text_[pos_] != s[0]) ||
        (s.size() > 1 && std::memcmp(text_.data() + pos_ + 1, s.data() + 1, s.size() - 1) != 0)) {
      return false;
    }
    pos_ += s.size();
    return true;
  }

  bool match_ci(std::string_view s) {
    if (text_.size() - pos_ < s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char a = text_[pos_ + i];
      char b = s[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) return false;
    }
    pos_ += s.size();
    return true;
  }

  template <typename Pred>
  bool match_char(Pred pred) {
    if (pos_ >= text_.size()) return false;
    std::size_t at = pos_;
    char32_t c = decode_utf8(text_, at);
    if (!pred(c)) return false;
    pos_ = at;
    return true;
  }

  // Repeats `item` after a first match (already made); trivia goes between items and is given
  // back with an item that fails.
  void more_items(const PegExpr& e, std::uint32_t item, std::uint32_t max_items,
                  std::uint32_t count) {
    while (count < max_items) {
      Saved before = save();
      if (e.skip) skip_trivia();
      if (aborted_ || !match(item)) {
        restore(before);
        return;
      }
      if (pos_ == before.pos) return;  // an empty item would repeat forever
      ++count;
    }
  }

  // Inlined where it is called, so that an expression its guard rules out costs no call.
  // After an abort, rule calls fail at once and every loop stops, so the run unwinds.
  [[gnu::always_inline]] bool match(std::uint32_t id) {
    const PegExpr& e = g_.exprs[id];
    if (guarded_ && e.guard != 0 &&
        (pos_ >= text_.size() ||
         !g_.guard_sets[e.guard].test(static_cast<unsigned char>(text_[pos_])))) {
      return false;
    }
    return match_expr(e);
  }

  // Dispatches on the operation; each case is a function of its own (called as the last step,
  // so no frame is built here) that saves only the registers it needs.
  bool match_expr(const PegExpr& e) {
    switch (e.op) {
      case PegOp::seq:
        return match_seq(e);
      case PegOp::choice:
        return match_choice(e);
      case PegOp::optional:
      case PegOp::star:
      case PegOp::plus:
        return match_repetition(e);
      case PegOp::repeat:
        return match_repeat(e);
      case PegOp::pos_look:
      case PegOp::neg_look:
        return match_lookahead(e);
      case PegOp::literal:
      case PegOp::literal_ci:
        return match_literal(e);
      case PegOp::range:
      case PegOp::any:
      case PegOp::xid_start:
      case PegOp::xid_continue:
      case PegOp::hex_digit:
        return match_one_char(e);
      case PegOp::soi:
        return pos_ == 0;
      case PegOp::push:
      case PegOp::pop:
      case PegOp::peek:
        return match_stack(e);
      case PegOp::call:
        return call(e.a);
      case PegOp::sep_list:
        return match_sep_list(e);
      case PegOp::chars:
        return match_chars(e);
      case PegOp::terminals:
        return match_terminals(e);
    }
    return false;
  }

  // Names (one character of a class, then any number of another) are most terminals: their
  // ASCII form is taken here with few registers; anything else by match_all_terminals.
  [[gnu::noinline]] bool match_terminals(const PegExpr& e) {
    if (e.b == 2) {
      const PegExpr& head = g_.exprs[g_.kids[e.a]];
      const PegExpr& tail = g_.exprs[g_.kids[e.a + 1]];
      const char* const text = text_.data();
      const std::size_t size = text_.size();
      std::size_t at = pos_;
      if (head.op == PegOp::chars && head.b == 1 && head.c == 1 && tail.op == PegOp::chars &&
          tail.b == 0 && at < size && static_cast<unsigned char>(text[at]) < 0x80) {
        if (!g_.classes[head.a].ascii[static_cast<unsigned char>(text[at])]) return false;
        const std::bitset<128>& rest = g_.classes[tail.a].ascii;
        const std::size_t end = tail.c > size - at - 1 ? size : at + 1 + tail.c;
        for (++at; at < end; ++at) {
          const auto byte = static_cast<unsigned char>(text[at]);
          if (byte >= 0x80) return match_all_terminals(e);
          if (!rest[byte]) break;
        }
        pos_ = at;
        return true;
      }
    }
    return match_all_terminals(e);
  }

  [[gnu::noinline]] bool match_all_terminals(const PegExpr& e) {
    const std::size_t start = pos_;
    for (std::uint32_t i = 0; i < e.b; ++i) {
      const PegExpr& kid = g_.exprs[g_.kids[e.a + i]];
      const bool matched = kid.op == PegOp::chars
                               ? take_chars(kid)
                               : match_text(std::string_view(g_.text).substr(kid.a, kid.b));
      if (!matched) {
        pos_ = start;
        return false;
      }
    }
    return true;
  }

  [[gnu::noinline]] bool match_seq(const PegExpr& e) {
    Saved before = save();
    for (std::uint32_t i = 0; i < e.b; ++i) {
      if (i > 0 && e.skip) skip_trivia();
      if (!match(g_.kids[e.a + i])) {
        restore(before);
        return false;
      }
    }
    return true;
  }

  [[gnu::noinline]] bool match_choice(const PegExpr& e) {
    if (guarded_ && e.c != 0) {
      // Only the alternatives whose guard admits the next byte; their guards hold already.
      const auto& table = g_.choice_alternatives[e.c - 1];
      std::uint32_t alternatives =
          table[pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : 256];
      while (alternatives != 0) {
        const auto i = static_cast<std::uint32_t>(std::countr_zero(alternatives));
        alternatives &= alternatives - 1;
        if (match_expr(g_.exprs[g_.kids[e.a + i]])) return true;
        if (aborted_) return false;
      }
      return false;
    }
    for (std::uint32_t i = 0; i < e.b; ++i) {
      if (match(g_.kids[e.a + i])) return true;
      if (aborted_) return false;
    }
    return false;
  }

  // X?, X* and X+.
  [[gnu::noinline]] bool match_repetition(const PegExpr& e) {
    const bool first = match(e.a);
    if (e.op == PegOp::optional) return !aborted_;
    if (!first) return e.op == PegOp::star && !aborted_;
    more_items(e, e.a, UINT32_MAX, 1);
    return !aborted_;
  }

  [[gnu::noinline]] bool match_repeat(const PegExpr& e) {
    Saved before = save();
    std::uint32_t count = 0;
    if (e.c > 0 && match(e.a)) {
      count = 1;
      while (count < e.c) {
        Saved item = save();
        if (e.skip) skip_trivia();
        if (aborted_ || !match(e.a)) {
          restore(item);
          break;
        }
        ++count;
      }
    }
    if (aborted_ || count < e.b) {
      restore(before);
      return false;
    }
    return true;
  }

  [[gnu::noinline]] bool match_lookahead(const PegExpr& e) {
    Saved before = save();
    Lookahead outer = look_;
    bool positive = e.op == PegOp::pos_look;
    // Inside !a the parity flips; & keeps it.
    if (outer == Lookahead::negative) {
      look_ = positive ? Lookahead::negative : Lookahead::positive;
    } else {
      look_ = positive ? Lookahead::positive : Lookahead::negative;
    }
    bool matched = match(e.a);
    look_ = outer;
    restore(before);
    if (aborted_) return false;
    return positive ? matched : !matched;
  }

  [[gnu::noinline]] bool match_literal(const PegExpr& e) {
    const std::string_view s = std::string_view(g_.text).substr(e.a, e.b);
    return e.op == PegOp::literal ? match_text(s) : match_ci(s);
  }

  [[gnu::noinline]] bool match_one_char(const PegExpr& e) {
    switch (e.op) {
      case PegOp::range:
        return match_char([&](char32_t c) { return c >= e.a && c <= e.b; });
      case PegOp::any:
        return match_char([](char32_t) { return true; });
      case PegOp::xid_start:
        return match_char([](char32_t c) { return is_xid_start(c); });
      case PegOp::xid_continue:
        return match_char([](char32_t c) { return is_xid_continue(c); });
      default:  // hex_digit
        return match_char([](char32_t c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    }
  }

  // PUSH(a), POP and PEEK.
  [[gnu::noinline]] bool match_stack(const PegExpr& e) {
    if (e.op == PegOp::push) {
      std::size_t start = pos_;
      if (!match(e.a)) return false;
      stack_.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_)});
      undo_.push_back({true, {}});
      return true;
    }
    if (e.op == PegOp::peek) return !stack_.empty() && match_text(stack_text(stack_.back()));
    // An empty stack matches nothing (unreachable from the grammar's own start rules).
    if (stack_.empty() || !match_text(stack_text(stack_.back()))) return false;
    undo_.push_back({false, stack_.back()});
    stack_.pop_back();
    return true;
  }

  bool takes(const PegCharClass& cls, char32_t c) const {
    for (const PegWideChars& alt : cls.wide) {
      if (alt.op == PegOp::range       ? c >= alt.lo && c <= alt.hi
          : alt.op == PegOp::xid_start ? is_xid_start(c)
                                       : is_xid_continue(c)) {
        return true;
      }
    }
    return false;
  }

  [[gnu::noinline]] bool match_chars(const PegExpr& e) { return take_chars(e); }

  // One character from U+0080 up at `at`, moved past when the class takes it. Out of line, so
  // that the loop over ASCII bytes keeps its registers.
  [[gnu::noinline]] bool take_wide_char(const PegCharClass& cls, std::size_t& at) const {
    if (cls.wide.empty()) return false;
    std::size_t next = at;
    if (!takes(cls, decode_utf8(text_, next))) return false;
    at = next;
    return true;
  }

  [[gnu::always_inline]] bool take_chars(const PegExpr& e) {
    const PegCharClass& cls = g_.classes[e.a];
    // Locals, so that the loop over a run of ASCII bytes reloads nothing.
    const std::bitset<128>& ascii = cls.ascii;
    const char* const text = text_.data();
    const std::size_t size = text_.size();
    const std::uint32_t most = e.c;
    std::size_t at = pos_;
    std::uint32_t count = 0;
    while (count < most && at < size) {
      const auto byte = static_cast<unsigned char>(text[at]);
      if (byte < 0x80) {
        if (!ascii[byte]) break;
        ++at;
      } else if (!take_wide_char(cls, at)) {
        break;
      }
      ++count;
    }
    if (count < e.b) return false;
    pos_ = at;
    return true;
  }

  // Where the failure record stood before an element was matched.
  struct RecordMark {
    std::size_t furthest;
    std::size_t expected;
    std::size_t unexpected;
  };

  RecordMark mark_record() const { return {furthest_, expected_.size(), unexpected_.size()}; }

  // Stands for matching the same element again at the same place, which would append once
  // more the entries it left in the failure record since `mark` (entries already there are
  // never dropped by a match that starts at the furthest position, and it cannot reach further
  // than the first match). The rule lists are sets in the error, and a rule only asks whether
  // exactly one entry was added while it ran, so one repeated entry does the work of all:
  // added counts stay 0, 1 or more than 1 alike, and the lists do not double at each level.
  void repeat_record(const RecordMark& mark) {
    const bool moved = furthest_ != mark.furthest;
    if (expected_.size() > (moved ? 0 : mark.expected)) {
      expected_.push_back(expected_.back());
    } else if (unexpected_.size() > (moved ? 0 : mark.unexpected)) {
      unexpected_.push_back(unexpected_.back());
    }
  }

  // (X "sep")* X? with X matched once per element. The star's last attempt (X, then a missing
  // separator, or X failing) is followed by X? at the same place; matching is deterministic,
  // so that attempt's outcome is X?'s outcome, and only its failure record entries are given
  // again. Where trivia puts X? somewhere else (before the first element), X? runs as written.
  [[gnu::noinline]] bool match_sep_list(const PegExpr& e) {
    const PegExpr& star = g_.exprs[e.a];
    const PegExpr& item = g_.exprs[star.a];
    const std::uint32_t x = g_.kids[item.a];
    const std::uint32_t sep = g_.kids[item.a + 1];
    for (bool first = true;; first = false) {
      const Saved before = save();
      if (!first && star.skip) skip_trivia();
      if (aborted_) return false;
      const std::size_t x_at = pos_;
      const RecordMark mark = mark_record();
      const bool x_matched = match(x);
      if (aborted_) return false;
      const Saved after_x = save();
      if (x_matched) {
        if (item.skip) skip_trivia();
        if (aborted_) return false;
        if (match(sep)) continue;  // the separator always consumes: the star goes on
      }
      // The star stops at `before`; the sequence skips trivia and tries X? there.
      const std::size_t tail_at = e.skip ? trivia_end(before.pos) : before.pos;
      if (aborted_) return false;
      if (tail_at != x_at) {
        restore(before);
        pos_ = tail_at;
        match(g_.exprs[e.b].a);
        return !aborted_;
      }
      if constexpr (!Quick) repeat_record(mark);
      if (x_matched) {
        restore(after_x);
      } else {
        restore(before);
        pos_ = tail_at;
      }
      return true;
    }
  }

  [[gnu::noinline]] bool call(std::uint32_t rule) {
    if (aborted_) return false;
    if (depth_ >= (Quick ? PEG_MAX_DEPTH : EXACT_MAX_DEPTH)) {
      abort_at(pos_);
      return false;
    }
    const RuleKind kind = g_.kind[rule];
    const PegFirstBytes& first = g_.first[rule];
    // In the quick pass the guards of the calls filter already.
    if (!guarded_ && first.known &&
        (pos_ >= text_.size() || !first.bytes.test(static_cast<unsigned char>(text_[pos_])))) {
      // It fails before consuming or calling anything tracked: no node, only its own entry in
      // the failure record, as call_building would make it.
      const bool tracked = kind == RuleKind::compound_atomic || kind == RuleKind::non_atomic ||
                           mode_ != Mode::atomic;
      if (!Quick && tracked && look_ != Lookahead::negative) {
        track_failure(static_cast<GrammarRule>(rule));
      }
      return false;
    }
    if constexpr (Quick) {
      if (guarded_ && g_.leaf[rule]) return call_leaf(rule, kind);
      if (guarded_ && g_.leading[rule].rule != 0 && depth_ + 1 < PEG_MAX_DEPTH &&
          !leading_leaf_admits(rule)) {
        return false;
      }
      if (rule == static_cast<std::uint32_t>(GrammarRule::expr)) return call_expr();
      if (rule == static_cast<std::uint32_t>(GrammarRule::atom) && hand_ready() &&
          depth_ + HAND_APPLY_DEPTH < PEG_MAX_DEPTH) {
        const Hand atom = hand_atom();
        if (atom != Hand::unknown) return atom == Hand::matched;
      }
      if (rule == static_cast<std::uint32_t>(GrammarRule::rule_head) && hand_ready() &&
          depth_ + HAND_APPLY_DEPTH < PEG_MAX_DEPTH && hand_rule_head()) {
        return true;
      }
      if (rule == static_cast<std::uint32_t>(GrammarRule::relation_named_apply) && hand_ready() &&
          depth_ + HAND_APPLY_DEPTH < PEG_MAX_DEPTH && hand_named_apply()) {
        return true;
      }
      // A silent rule other than the trivia rules only nests: it builds and records nothing.
      if (kind == RuleKind::silent && rule != static_cast<std::uint32_t>(GrammarRule::WHITESPACE) &&
          rule != static_cast<std::uint32_t>(GrammarRule::COMMENT)) {
        ++depth_;
        if (depth_ > peak_) peak_ = depth_;
        const bool matched = match(g_.body[rule]);
        --depth_;
        return matched;
      }
    }
    return call_body(rule, kind);
  }

  bool call_body(std::uint32_t rule, RuleKind kind) {
    ++depth_;
    if (depth_ > peak_) peak_ = depth_;
    bool matched = kind == RuleKind::silent ? call_silent(rule) : call_building(rule);
    --depth_;
    return matched;
  }

  // A rule whose body is a lone terminal, as call_building matches it in the quick pass: the
  // body calls nothing and a failure leaves nothing, so the node is made only on a match.
  bool call_leaf(std::uint32_t rule, RuleKind kind) {
    if (depth_ + 1 > peak_) peak_ = depth_ + 1;
    const std::size_t start = pos_;
    if (!match_expr(g_.exprs[g_.body[rule]])) return false;
    const bool tracked =
        kind == RuleKind::compound_atomic || kind == RuleKind::non_atomic || mode_ != Mode::atomic;
    if (tracked && look_ == Lookahead::none) {
      nodes_.emplace_back(static_cast<GrammarRule>(rule), static_cast<std::uint32_t>(start),
                          static_cast<std::uint32_t>(pos_),
                          static_cast<std::uint32_t>(nodes_.size() + 1));
    }
    return true;
  }

  // Whether the rule's body may get past its leading leaf rule: the leaf matches here and the
  // byte after it (and the trivia the sequence skips) passes the next element's guard. When
  // not, the body would fail there, its nodes undone; the calls it would have made to get
  // there (the rule's and the leaf's, well inside the bound) count towards the peak depth.
  bool leading_leaf_admits(std::uint32_t rule) {
    const PegProgram::LeadingLeaf& lead = g_.leading[rule];
    if (depth_ + 2 > peak_) peak_ = depth_ + 2;
    const std::size_t start = pos_;
    const bool matched = match_expr(g_.exprs[g_.body[lead.rule - 1u]]);
    std::size_t next = pos_;
    pos_ = start;
    if (!matched) return false;
    if (g_.exprs[g_.body[rule]].skip) next = trivia_end(next);
    return !aborted_ && next < text_.size() &&
           g_.guard_sets[lead.guard].test(static_cast<unsigned char>(text_[next]));
  }

  // An atom tries `expr` before `grouped`, which holds a rule body that tries `expr` again one
  // byte further: without knowing where it failed, nested groups cost quadratic time. A
  // failure leaves nothing behind, and with the same mode and an empty match stack the same
  // outcome; it is reused where the same depth of calls cannot reach the quick pass's bound.
  bool call_expr() {
    constexpr auto rule = static_cast<std::uint32_t>(GrammarRule::expr);
    if (mode_ != Mode::non_atomic || !stack_.empty()) {
      ++rules_exprs_;
      const bool matched = call_body(rule, g_.kind[rule]);
      --rules_exprs_;
      return matched;
    }
    const std::size_t at = pos_;
    if (expr_failed_[at] != 0 && depth_ + expr_failed_[at] < PEG_MAX_DEPTH) return false;
    if (hand_ready() && depth_ + HAND_EXPR_DEPTH < PEG_MAX_DEPTH && hand_expr()) return true;
    const std::size_t outer_peak = peak_;
    peak_ = depth_;
    ++rules_exprs_;
    const bool matched = call_body(rule, g_.kind[rule]);
    --rules_exprs_;
    if (!matched && !aborted_) expr_failed_[at] = static_cast<std::uint16_t>(1 + peak_ - depth_);
    peak_ = std::max(peak_, outer_peak);
    return matched;
  }

  // The quick pass's `expr` by hand: the rows of expr, unary_op, operation, term, list and
  // the leaf rules written out, for operands that are names, parameters, plain integers,
  // floats without an exponent, lists of such and quoted strings without escapes. Where the
  // text holds anything else (an application, a group, an object, a keyword literal, an
  // exponent, an escape, comments nested too deep, the depth bound near) or the expression
  // fails, it gives the text back untouched and the rules match it. Every node it builds is
  // the one the rules build; the grammar tests hold the two against each other.
  enum class Hand : std::uint8_t { matched, failed, unknown };

  // How many calls below the caller the rules it stands for go at most: expr, term, literal,
  // string, a quoted string, its inner rule and one character of it.
  static constexpr std::size_t HAND_EXPR_DEPTH = 8;

  // Hand-written matching stands in for the rules in non-atomic mode outside lookaheads and
  // the match stack, and only outside an expr the rules match: where `expr` fails, the rules
  // remember how deep its calls went (expr_failed_), and hand-written code, which makes no
  // calls, would change that count. Outside such an expr nothing reads it.
  bool hand_ready() const {
    return hand_expr_ && rules_exprs_ == 0 && mode_ == Mode::non_atomic &&
           look_ == Lookahead::none && stack_.empty();
  }

  static bool hand_expr_fits(const PegProgram& program) {
    auto leaf = [&](GrammarRule r) { return program.leaf[static_cast<std::size_t>(r)]; };
    const PegExpr& term = program.exprs[program.body[static_cast<std::size_t>(GrammarRule::term)]];
    // hand_atom reads the atom's alternatives 4 to 7 by their place in its choice.
    const PegExpr& atom = program.exprs[program.body[static_cast<std::size_t>(GrammarRule::atom)]];
    auto calls = [&](std::uint32_t i, GrammarRule r) {
      const PegExpr& kid = program.exprs[program.kids[atom.a + i]];
      return kid.op == PegOp::call && kid.a == static_cast<std::uint32_t>(r);
    };
    return leaf(GrammarRule::var) && leaf(GrammarRule::ident) && leaf(GrammarRule::param) &&
           leaf(GrammarRule::underscore_ident) && term.op == PegOp::choice && term.c != 0 &&
           atom.op == PegOp::choice && atom.c != 0 && atom.b > 7 &&
           calls(4, GrammarRule::rule_apply) && calls(5, GrammarRule::unify_multi) &&
           calls(6, GrammarRule::unify) && calls(7, GrammarRule::expr);
  }

  // The call of expr that list's "[" (expr ",")* expr? "]" makes for each item (its guard
  // says where it fails without a call), or 0 when the rule is not in that form.
  static std::uint32_t list_item_call(const PegProgram& program) {
    const PegExpr& list = program.exprs[program.body[static_cast<std::size_t>(GrammarRule::list)]];
    if (list.op != PegOp::seq || list.b != 3) return 0;
    const PegExpr& items = program.exprs[program.kids[list.a + 1]];
    if (items.op != PegOp::sep_list) return 0;
    const PegExpr& item = program.exprs[program.exprs[items.a].a];
    const std::uint32_t x = program.kids[item.a];
    const PegExpr& call = program.exprs[x];
    if (call.op != PegOp::call || call.a != static_cast<std::uint32_t>(GrammarRule::expr)) return 0;
    return x;
  }

  // Matches as the rules would, or gives the text back untouched and returns false.
  bool hand_expr() {
    // Calls below a list nest three levels deeper each: expr, term, list.
    if (depth_ + hand_nesting_ + HAND_EXPR_DEPTH >= PEG_MAX_DEPTH) return false;
    const Saved before = save();
    const std::size_t node = nodes_.size();
    push_node(GrammarRule::expr, pos_, pos_);
    if (hand_operand() != Hand::matched || !hand_trivia(pos_)) return give_back(before);
    // (operation unary_op* term)*
    for (bool first = true;; first = false) {
      const Saved item = save();
      if (!first && !hand_trivia(pos_)) return give_back(before);
      const auto [op, length] = operator_at(pos_);
      if (length == 0) {
        restore(item);
        break;
      }
      push_node(op, pos_, pos_ + length);
      pos_ += length;
      const Hand operand = hand_trivia(pos_) ? hand_operand() : Hand::unknown;
      if (operand == Hand::unknown) return give_back(before);
      if (operand == Hand::failed) {
        restore(item);
        break;
      }
    }
    nodes_[node].end = static_cast<std::uint32_t>(pos_);
    nodes_[node].next = static_cast<std::uint32_t>(nodes_.size());
    return true;
  }

  // list: "[" (expr ",")* expr? "]", its items taken as match_sep_list takes them.
  Hand hand_list() {
    const std::size_t node = nodes_.size();
    push_node(GrammarRule::list, pos_, pos_);
    ++pos_;
    if (!hand_trivia(pos_)) return Hand::unknown;
    hand_nesting_ += 3;
    const Hand items = hand_list_items();
    hand_nesting_ -= 3;
    if (items != Hand::matched || !hand_trivia(pos_) || !hand_byte(']')) return Hand::unknown;
    nodes_[node].end = static_cast<std::uint32_t>(pos_);
    nodes_[node].next = static_cast<std::uint32_t>(nodes_.size());
    return Hand::matched;
  }

  Hand hand_list_items() {
    return hand_separated([&] {
      // An item whose call's guard rules out the byte here fails without a call, else it is
      // hand_expr's (a place where expr failed before is the rules').
      const PegExpr& call = g_.exprs[list_item_];
      if (call.guard != 0 &&
          (pos_ >= text_.size() ||
           !g_.guard_sets[call.guard].test(static_cast<unsigned char>(text_[pos_])))) {
        return Hand::failed;
      }
      return expr_failed_[pos_] == 0 && hand_expr() ? Hand::matched : Hand::unknown;
    });
  }

  // (X ",")* X? with X taken by `item`, as match_sep_list takes it: matched, or unknown with
  // the text left for the caller to give back. A failing X must leave nothing behind.
  template <class Item>
  Hand hand_separated(Item item) {
    for (bool first = true;; first = false) {
      const Saved before = save();
      if (!first && !hand_trivia(pos_)) return Hand::unknown;
      const std::size_t x_at = pos_;
      const Hand x = item();
      if (x == Hand::unknown) return Hand::unknown;
      if (x == Hand::matched) {
        const Saved after_x = save();
        if (!hand_trivia(pos_)) return Hand::unknown;
        if (hand_byte(',')) continue;
        restore(after_x);
        return Hand::matched;
      }
      // The star stops before this X; X? is tried at the same place and fails the same way.
      std::size_t tail = before.pos;
      if (!hand_trivia(tail) || tail != x_at) return Hand::unknown;
      restore(before);
      pos_ = tail;
      return Hand::matched;
    }
  }

  // relation_named_apply by hand: relation_ident "{" named_apply_args "}" whose values are
  // expressions hand_expr takes; anything else (a validity clause, a missing brace, another
  // value) goes back to the rules. Its calls go three levels deeper than hand_expr's.
  static constexpr std::size_t HAND_APPLY_DEPTH = HAND_EXPR_DEPTH + 3;

  [[gnu::noinline]] bool hand_named_apply() {
    const Saved before = save();
    const std::size_t node = nodes_.size();
    push_node(GrammarRule::relation_named_apply, pos_, pos_);
    const std::size_t ident_start = pos_;
    if (!hand_relation_ident()) return give_back(before);
    push_node(GrammarRule::relation_ident, ident_start, pos_);
    if (!hand_trivia(pos_) || !hand_byte('{') || !hand_trivia(pos_)) return give_back(before);
    // named_apply_args: (named_apply_pair ",")* named_apply_pair?, as match_sep_list takes it
    const std::size_t args = nodes_.size();
    push_node(GrammarRule::named_apply_args, pos_, pos_);
    if (hand_separated([&] { return hand_named_pair(); }) != Hand::matched) {
      return give_back(before);
    }
    nodes_[args].end = static_cast<std::uint32_t>(pos_);
    nodes_[args].next = static_cast<std::uint32_t>(nodes_.size());
    // validity_clause? "}": a clause (or anything but the brace) goes back to the rules.
    if (!hand_trivia(pos_) || !hand_byte('}')) return give_back(before);
    nodes_[node].end = static_cast<std::uint32_t>(pos_);
    nodes_[node].next = static_cast<std::uint32_t>(nodes_.size());
    return true;
  }

  // atom at a name: of the alternatives that may begin there (rule_apply, unify_multi, unify
  // and expr, in this order), the byte after the name rules out all but expr, whose outcome
  // is then the atom's. rule_apply begins with underscore_ident, the others with var, and each
  // fails at once where the byte after that name (and the trivia there) is not its next
  // element's: "[", "in" or "=". underscore_ident ends where var does or at a "." var takes,
  // which is not "[". Unknown wherever another alternative may match.
  [[gnu::noinline]] Hand hand_atom() {
    constexpr std::uint32_t rule_apply = 1u << 4, unify_multi = 1u << 5, unify = 1u << 6,
                            expr = 1u << 7;
    const PegExpr& atom = g_.exprs[g_.body[static_cast<std::size_t>(GrammarRule::atom)]];
    if (pos_ >= text_.size()) return Hand::unknown;
    const std::uint32_t may =
        g_.choice_alternatives[atom.c - 1][static_cast<unsigned char>(text_[pos_])];
    if ((may & expr) == 0 || (may & ~(rule_apply | unify_multi | unify | expr)) != 0) {
      return Hand::unknown;
    }
    const std::size_t start = pos_;
    const bool name = hand_terminal(GrammarRule::var);
    std::size_t after = pos_;
    pos_ = start;
    if (name) {
      if (!hand_trivia(after)) return Hand::unknown;
      const char next = after < text_.size() ? text_[after] : '\0';
      if (next == '[' || next == 'i' || next == '=') return Hand::unknown;
    }
    // The call of expr as the atom's choice makes it, one level below the atom.
    ++depth_;
    if (depth_ > peak_) peak_ = depth_;
    const bool matched = call(static_cast<std::uint32_t>(GrammarRule::expr));
    --depth_;
    return matched ? Hand::matched : Hand::failed;
  }

  bool give_back(const Saved& before) {
    restore(before);
    return false;
  }

  bool hand_byte(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool hand_terminal(GrammarRule leaf) {
    return match_expr(g_.exprs[g_.body[static_cast<std::size_t>(leaf)]]);
  }

  // relation_ident, an atomic rule: "*" (compound_or_index_ident / underscore_ident), where
  // compound_or_index_ident is ident ("." ident)* (":" ident)*.
  bool hand_relation_ident() {
    const std::size_t start = pos_;
    if (!hand_byte('*')) return false;
    if (hand_terminal(GrammarRule::ident)) {
      for (const char joint : {'.', ':'}) {
        for (;;) {
          const std::size_t at = pos_;
          if (!hand_byte(joint) || !hand_terminal(GrammarRule::ident)) {
            pos_ = at;
            break;
          }
        }
      }
      return true;
    }
    if (hand_terminal(GrammarRule::underscore_ident)) return true;
    pos_ = start;
    return false;
  }

  // named_apply_pair: underscore_ident (":" expr)?, the expression taken by hand_expr.
  Hand hand_named_pair() {
    const std::size_t start = pos_;
    const std::size_t node = nodes_.size();
    push_node(GrammarRule::named_apply_pair, start, start);
    if (!hand_terminal(GrammarRule::underscore_ident)) {
      nodes_.resize(node);
      pos_ = start;
      return Hand::failed;
    }
    push_node(GrammarRule::underscore_ident, start, pos_);
    if (!hand_trivia(pos_)) return Hand::unknown;
    if (hand_byte(':') && (!hand_trivia(pos_) || !hand_expr_below(3))) return Hand::unknown;
    nodes_[node].end = static_cast<std::uint32_t>(pos_);
    nodes_[node].next = static_cast<std::uint32_t>(nodes_.size());
    return Hand::matched;
  }

  // hand_expr where the rules would call expr `levels` calls below the one hand-written code
  // stands for (a place where expr failed before is the rules').
  bool hand_expr_below(std::size_t levels) {
    if (expr_failed_[pos_] != 0) return false;
    hand_nesting_ += levels;
    const bool matched = hand_expr();
    hand_nesting_ -= levels;
    return matched;
  }

  // rule_head: (prog_entry / ident) "[" (head_arg ",")* head_arg? "]", where head_arg is
  // aggr_arg / var and aggr_arg is ident "(" var ("," expr)* ")". Within the same depth as
  // hand_named_apply; anything it does not take goes back to the rules.
  [[gnu::noinline]] bool hand_rule_head() {
    const Saved before = save();
    const std::size_t node = nodes_.size();
    push_node(GrammarRule::rule_head, pos_, pos_);
    const std::size_t name = pos_;
    if (hand_byte('?')) {
      push_node(GrammarRule::prog_entry, name, pos_);
    } else if (hand_terminal(GrammarRule::ident)) {
      push_node(GrammarRule::ident, name, pos_);
    } else {
      return give_back(before);
    }
    if (!hand_trivia(pos_) || !hand_byte('[') || !hand_trivia(pos_) ||
        hand_separated([&] { return hand_head_arg(); }) != Hand::matched) {
      return give_back(before);
    }
    if (!hand_trivia(pos_) || !hand_byte(']')) return give_back(before);
    nodes_[node].end = static_cast<std::uint32_t>(pos_);
    nodes_[node].next = static_cast<std::uint32_t>(nodes_.size());
    return true;
  }

  // head_arg: an aggr_arg where an ident and "(" begin it, else a var. Failing leaves nothing,
  // as both alternatives do where their first name does not match.
  Hand hand_head_arg() {
    const std::size_t start = pos_;
    const std::size_t node = nodes_.size();
    push_node(GrammarRule::head_arg, start, start);
    std::size_t open = start;
    if (hand_terminal(GrammarRule::ident)) {
      const std::size_t ident_end = pos_;
      open = ident_end;
      if (!hand_trivia(open)) return Hand::unknown;
      if (open < text_.size() && text_[open] == '(') {
        const std::size_t aggr = nodes_.size();
        push_node(GrammarRule::aggr_arg, start, start);
        push_node(GrammarRule::ident, start, ident_end);
        pos_ = open + 1;
        if (hand_aggr_rest() != Hand::matched) return Hand::unknown;
        nodes_[aggr].end = static_cast<std::uint32_t>(pos_);
        nodes_[aggr].next = static_cast<std::uint32_t>(nodes_.size());
        nodes_[node].end = static_cast<std::uint32_t>(pos_);
        nodes_[node].next = static_cast<std::uint32_t>(nodes_.size());
        return Hand::matched;
      }
      pos_ = start;
    }
    if (!hand_terminal(GrammarRule::var)) {
      nodes_.resize(node);
      pos_ = start;
      return Hand::failed;
    }
    push_node(GrammarRule::var, start, pos_);
    nodes_[node].end = static_cast<std::uint32_t>(pos_);
    nodes_[node].next = static_cast<std::uint32_t>(nodes_.size());
    return Hand::matched;
  }

  // The rest of aggr_arg after its "(": var ("," expr)* ")".
  Hand hand_aggr_rest() {
    if (!hand_trivia(pos_)) return Hand::unknown;
    const std::size_t var = pos_;
    if (!hand_terminal(GrammarRule::var)) return Hand::unknown;
    push_node(GrammarRule::var, var, pos_);
    if (!hand_trivia(pos_)) return Hand::unknown;
    for (bool first = true;; first = false) {
      const Saved item = save();
      if (!first && !hand_trivia(pos_)) return Hand::unknown;
      if (!hand_byte(',')) {
        restore(item);
        break;
      }
      // The rules call expr from aggr_arg, three levels below rule_head.
      if (!hand_trivia(pos_) || !hand_expr_below(3)) return Hand::unknown;
    }
    if (!hand_trivia(pos_) || !hand_byte(')')) return Hand::unknown;
    return Hand::matched;
  }

  // Nodes are made in place (emplace_back with the fields): a record copied in from the stack
  // would be read back whole before its four field stores have landed, and stall.
  [[gnu::always_inline]] void push_node(GrammarRule rule, std::size_t start, std::size_t end) {
    nodes_.emplace_back(rule, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                        static_cast<std::uint32_t>(nodes_.size() + 1));
  }

  // Moves `pos` past the trivia there as skip_trivia would; false where comments nest too
  // deep, which is left to the rules (they stop the run there).
  [[gnu::always_inline]] bool hand_trivia(std::size_t& pos) {
    if (pos >= text_.size() || !may_begin_trivia(text_[pos])) return true;
    if (text_[pos] == ' ' && (pos + 1 == text_.size() || !may_begin_trivia(text_[pos + 1]))) {
      ++pos;
      return true;
    }
    return hand_more_trivia(pos);
  }

  [[gnu::noinline]] bool hand_more_trivia(std::size_t& pos) {
    std::size_t too_deep_at = NO_END;
    const std::size_t end = trivia_.skip(pos, too_deep_at);
    if (too_deep_at != NO_END) return false;
    pos = end;
    return true;
  }

  static bool is_unary(char c) { return c == '-' || c == '!'; }

  // unary_op* term
  Hand hand_operand() {
    if (pos_ < text_.size() && is_unary(text_[pos_])) {
      push_node(text_[pos_] == '-' ? GrammarRule::minus : GrammarRule::negate, pos_, pos_ + 1);
      ++pos_;
      for (;;) {
        std::size_t at = pos_;
        if (!hand_trivia(at)) return Hand::unknown;
        if (at >= text_.size() || !is_unary(text_[at])) break;
        push_node(text_[at] == '-' ? GrammarRule::minus : GrammarRule::negate, at, at + 1);
        pos_ = at + 1;
      }
    }
    if (!hand_trivia(pos_)) return Hand::unknown;
    return hand_term();
  }

  // The operation rule at `pos`, in the order its choice tries them; length 0 for none.
  std::pair<GrammarRule, std::size_t> operator_at(std::size_t pos) const {
    using G = GrammarRule;
    if (pos >= text_.size()) return {G::expr, 0};
    const char next = pos + 1 < text_.size() ? text_[pos + 1] : '\0';
    switch (text_[pos]) {
      case '&':
        return next == '&' ? std::pair{G::op_and, 2} : std::pair{G::expr, 0};
      case '|':
        return next == '|' ? std::pair{G::op_or, 2} : std::pair{G::expr, 0};
      case '^':
        return {G::op_pow, 1};
      case '+':
        return next == '+' ? std::pair{G::op_concat, 2} : std::pair{G::op_add, 1};
      case '-':
        return next == '>' ? std::pair{G::op_field_access, 2} : std::pair{G::op_sub, 1};
      case '*':
        return {G::op_mul, 1};
      case '/':
        return {G::op_div, 1};
      case '%':
        return {G::op_mod, 1};
      case '>':
        return next == '=' ? std::pair{G::op_ge, 2} : std::pair{G::op_gt, 1};
      case '<':
        return next == '=' ? std::pair{G::op_le, 2} : std::pair{G::op_lt, 1};
      case '=':
        return next == '=' ? std::pair{G::op_eq, 2} : std::pair{G::expr, 0};
      case '!':
        return next == '=' ? std::pair{G::op_ne, 2} : std::pair{G::expr, 0};
      case '~':
        return {G::op_coalesce, 1};
      default:
        return {G::expr, 0};
    }
  }

  // term: literal / param / grouping / apply / var / list / object
  Hand hand_term() {
    const PegExpr& term = g_.exprs[g_.body[static_cast<std::size_t>(GrammarRule::term)]];
    const std::size_t next =
        pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : std::size_t{256};
    // No alternative may begin here: the choice fails having touched nothing.
    if (g_.choice_alternatives[term.c - 1][next] == 0) return Hand::failed;
    if (next == 256) return Hand::unknown;
    const char c = text_[pos_];
    if (c >= '0' && c <= '9') return hand_integer();
    if (c == '[') return hand_list();
    if (c == '$') return hand_leaf(GrammarRule::param);
    if (c == '\'') {
      return hand_quoted('\'', GrammarRule::s_quoted_string, GrammarRule::s_quoted_string_inner,
                         GrammarRule::s_char);
    }
    if (c == '"') {
      return hand_quoted('"', GrammarRule::quoted_string, GrammarRule::quoted_string_inner,
                         GrammarRule::char_);
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || next >= 0x80) {
      return hand_name();
    }
    return Hand::unknown;
  }

  // A leaf rule's node where its terminal matches.
  Hand hand_leaf(GrammarRule rule) {
    const std::size_t start = pos_;
    if (!match_expr(g_.exprs[g_.body[static_cast<std::size_t>(rule)]])) return Hand::unknown;
    push_node(rule, start, pos_);
    return Hand::matched;
  }

  // A digit: dot_float or pos_int, unless an exponent or a prefixed integer may follow.
  Hand hand_integer() {
    const std::size_t start = pos_;
    if (text_[start] == '0' && start + 1 < text_.size() &&
        (text_[start + 1] == 'x' || text_[start + 1] == 'o' || text_[start + 1] == 'b')) {
      return Hand::unknown;
    }
    // The mantissa as the float rules read it: "0" / '1'..'9' ("_" / '0'..'9')*.
    const std::size_t mantissa = text_[start] == '0' ? start + 1 : digits_end(start + 1);
    if (mantissa < text_.size() && text_[mantissa] == '.') {
      // sci_float needs an exponent after the fraction, dot_float takes it without.
      const std::size_t end = digits_end(mantissa + 1);
      if (at_exponent(end)) return Hand::unknown;
      push_node(GrammarRule::dot_float, start, end);
      pos_ = end;
      return Hand::matched;
    }
    const std::size_t end = digits_end(start + 1);
    if (at_exponent(end) || (end < text_.size() && text_[end] == '.')) return Hand::unknown;
    push_node(GrammarRule::pos_int, start, end);
    pos_ = end;
    return Hand::matched;
  }

  // The end of the run of digits and "_" at `at`.
  std::size_t digits_end(std::size_t at) const {
    while (at < text_.size() && ((text_[at] >= '0' && text_[at] <= '9') || text_[at] == '_')) ++at;
    return at;
  }

  bool at_exponent(std::size_t at) const {
    return at < text_.size() && (text_[at] == 'e' || text_[at] == 'E');
  }

  // A quoted string without escapes: its node, its inner node and one node per character.
  Hand hand_quoted(char quote, GrammarRule outer, GrammarRule inner, GrammarRule one) {
    const std::size_t start = pos_;
    const std::size_t node = nodes_.size();
    push_node(outer, start, start);
    push_node(inner, start + 1, start + 1);
    std::size_t at = start + 1;
    while (at < text_.size() && text_[at] != quote && text_[at] != '\\') {
      const std::size_t from = at;
      decode_utf8(text_, at);
      push_node(one, from, at);
    }
    if (at >= text_.size() || text_[at] != quote) {
      nodes_.resize(node);
      return Hand::unknown;
    }
    const auto last = static_cast<std::uint32_t>(nodes_.size());
    nodes_[node + 1].end = static_cast<std::uint32_t>(at);
    nodes_[node + 1].next = last;
    nodes_[node].end = static_cast<std::uint32_t>(at + 1);
    nodes_[node].next = last;
    pos_ = at + 1;
    return Hand::matched;
  }

  // A name: a var, unless a keyword literal, a raw string or an application may begin here.
  Hand hand_name() {
    const std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("null") || rest.starts_with("true") || rest.starts_with("false")) {
      return Hand::unknown;
    }
    if (rest[0] == '_') {
      const std::size_t quote = rest.find_first_not_of('_');
      if (quote != std::string_view::npos && rest[quote] == '"') return Hand::unknown;
    }
    const std::size_t start = pos_;
    const bool ident = match_expr(g_.exprs[g_.body[static_cast<std::size_t>(GrammarRule::ident)]]);
    std::size_t after = pos_;
    pos_ = start;
    if (ident && (!hand_trivia(after) || (after < text_.size() && text_[after] == '('))) {
      return Hand::unknown;
    }
    return hand_leaf(GrammarRule::var);
  }

  // track() for a rule that failed at pos_ without adding entries of its own.
  void track_failure(GrammarRule rule) {
    if (pos_ < furthest_) return;
    if (pos_ > furthest_) {
      expected_.clear();
      unexpected_.clear();
      furthest_ = pos_;
    }
    expected_.push_back(rule);
  }

  bool call_silent(std::uint32_t rule) {
    Mode outer = mode_;
    // The trivia rules always match in atomic mode: nothing is skipped inside them.
    auto r = static_cast<GrammarRule>(rule);
    if (r == GrammarRule::WHITESPACE || r == GrammarRule::COMMENT) mode_ = Mode::atomic;
    bool matched = match(g_.body[rule]);
    mode_ = outer;
    return matched;
  }

  bool call_building(std::uint32_t rule) {
    const RuleKind kind = g_.kind[rule];
    const Mode outer = mode_;
    if (kind == RuleKind::compound_atomic) mode_ = Mode::compound_atomic;
    if (kind == RuleKind::non_atomic) mode_ = Mode::non_atomic;
    const Mode call_mode = mode_;
    // Rules called in atomic mode neither build nodes nor take part in the failure record.
    const bool tracked = call_mode != Mode::atomic;
    const bool build = tracked && look_ == Lookahead::none;

    const std::size_t start = pos_;
    std::size_t expected_len = 0;
    std::size_t unexpected_len = 0;
    if (!Quick && start == furthest_) {
      expected_len = expected_.size();
      unexpected_len = unexpected_.size();
    }
    const std::size_t node = nodes_.size();
    if (build) {
      nodes_.emplace_back(static_cast<GrammarRule>(rule), static_cast<std::uint32_t>(start),
                          static_cast<std::uint32_t>(start), 0);
    }
    if (kind == RuleKind::atomic) mode_ = Mode::atomic;
    const bool matched = match(g_.body[rule]);  // call() ruled out a first byte it cannot take
    mode_ = call_mode;

    if (!Quick && tracked && !aborted_) {
      bool record = matched ? look_ == Lookahead::negative : look_ != Lookahead::negative;
      if (record) track(static_cast<GrammarRule>(rule), start, expected_len, unexpected_len);
    }
    if (build) {
      if (matched) {
        nodes_[node].end = static_cast<std::uint32_t>(pos_);
        nodes_[node].next = static_cast<std::uint32_t>(nodes_.size());
      } else {
        nodes_.resize(node);
      }
    }
    mode_ = outer;
    return matched;
  }

  // Records `rule`, which began at `start`, as expected (or, inside a negative lookahead, as
  // unexpected) at the furthest failure position.
  void track(GrammarRule rule, std::size_t start, std::size_t expected_len,
             std::size_t unexpected_len) {
    std::size_t before = expected_len + unexpected_len;
    std::size_t now = start == furthest_ ? expected_.size() + unexpected_.size() : 0;
    // A single deeper entry made during the rule stands for it.
    if (now > before && now - before == 1) return;
    if (start == furthest_) {
      expected_.resize(expected_len);
      unexpected_.resize(unexpected_len);
    } else if (start > furthest_) {
      expected_.clear();
      unexpected_.clear();
      furthest_ = start;
    } else {
      return;
    }
    (look_ == Lookahead::negative ? unexpected_ : expected_).push_back(rule);
  }

  const PegProgram& g_;
  std::string_view text_;
  TriviaSkipper trivia_;
  const bool guarded_;
  const std::uint32_t list_item_;
  const bool hand_expr_;
  std::size_t hand_nesting_ = 0;  // calls the rules would have made above a hand_expr
  std::size_t rules_exprs_ = 0;   // exprs the rules are matching at the moment
  std::size_t pos_ = 0;
  Mode mode_ = Mode::non_atomic;
  Lookahead look_ = Lookahead::none;
  std::vector<PegNodeRecord> nodes_;
  std::vector<Span> stack_;
  std::vector<Undo> undo_;
  std::size_t furthest_ = 0;
  std::vector<GrammarRule> expected_;
  std::vector<GrammarRule> unexpected_;
  std::size_t depth_ = 0;
  std::size_t peak_ = 0;  // the deepest depth_ reached
  // Quick pass: where `expr` failed, 1 + how many calls deep its match went, else 0.
  std::vector<std::uint16_t> expr_failed_;
  bool aborted_ = false;
  std::size_t abort_pos_ = 0;
};

}  // namespace

PegRun run_peg(GrammarRule start, std::string_view text) {
  return run_peg(peg_program(), start, text);
}

PegRun run_peg(const PegProgram& program, GrammarRule start, std::string_view text, PegPass pass) {
  if (pass != PegPass::exact) {
    PegRun quick = Matcher<true>(program, text).run(start);
    const bool too_deep = !quick.matched && quick.error.kind == ParseError::Kind::too_deep;
    if (quick.matched || too_deep || pass == PegPass::quick) return quick;
  }
  return Matcher<false>(program, text).run(start);
}

std::size_t skip_trivia_at(std::string_view text, std::size_t pos) {
  std::size_t too_deep_at = NO_END;
  return TriviaSkipper(text).skip(pos, too_deep_at);
}

}  // namespace drelm::parse
