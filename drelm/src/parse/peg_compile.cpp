// Compiles the expression texts of grammar.cpp (notation in grammar.hpp) into PegExpr nodes.
#include <cctype>
#include <stdexcept>
#include <string>

#include "parse/peg_program.hpp"
#include "parse/peg_utf8.hpp"

namespace drelm::parse {
namespace {

// Recursive descent over one expression text, from loosest to tightest binding: choice, sequence,
// prefixed, postfixed, primary. Nodes are appended to the shared program, children before their
// parents, and methods return the index of the node they built. An object compiles one text, as
// pos_ moves forward and is not reset.
class NotationCompiler {
 public:
  NotationCompiler(PegProgram& program, std::string_view text, bool skip)
      : program_(program), text_(text), skip_(skip) {}

  // The whole text has to be consumed. A stray ")" ends the outermost sequence quietly and is
  // reported here.
  std::uint32_t compile() {
    std::uint32_t root = choice();
    blanks();
    if (pos_ != text_.size()) fail("unexpected character");
    return root;
  }

 private:
  // The offset counts bytes from zero at the current pos_. Being noreturn lets one_char end in a
  // call to fail without a return value.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::logic_error("grammar notation: " + what + " at offset " + std::to_string(pos_) +
                           " of «" + std::string(text_) + "»");
  }

  // Skips spaces alone; a tab or line break outside quotes is an error.
  void blanks() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }

  // Blanks stay consumed even when the token is missing and the result is false.
  bool eat(std::string_view token) {
    blanks();
    if (text_.substr(pos_).starts_with(token)) {
      pos_ += token.size();
      return true;
    }
    return false;
  }

  // Returns an index because a pointer would dangle once the vector grows. The meaning of a, b and
  // c depends on op: child indices, repeat bounds, a text offset and length, character codes or a
  // rule number.
  std::uint32_t add(PegOp op, std::uint32_t a = 0, std::uint32_t b = 0, std::uint32_t c = 0) {
    program_.exprs.push_back(PegExpr{op, skip_, 0, a, b, c});
    return static_cast<std::uint32_t>(program_.exprs.size() - 1);
  }

  // A lone item is returned without a wrapper node. Otherwise the children are copied in one go,
  // after nested lists are finished, so they lie side by side: with 4 entries in kids, items 7 and
  // 9 give a = 4 and b = 2.
  std::uint32_t add_list(PegOp op, const std::vector<std::uint32_t>& items) {
    if (items.size() == 1) return items[0];
    auto first = static_cast<std::uint32_t>(program_.kids.size());
    program_.kids.insert(program_.kids.end(), items.begin(), items.end());
    return add(op, first, static_cast<std::uint32_t>(items.size()));
  }

  // Alternatives keep their written order, which matters because a PEG choice takes the first one
  // that matches.
  std::uint32_t choice() {
    std::vector<std::uint32_t> alternatives{sequence()};
    while (eat("/")) alternatives.push_back(sequence());
    return add_list(PegOp::choice, alternatives);
  }

  // Leaves the "/" or ")" in place for the caller that expects it.
  bool at_sequence_end() {
    blanks();
    return pos_ == text_.size() || text_[pos_] == '/' || text_[pos_] == ')';
  }

  std::uint32_t sequence() {
    std::vector<std::uint32_t> items;
    while (!at_sequence_end()) items.push_back(prefixed());
    // Rejects "()", a trailing "/" and an empty text.
    if (items.empty()) fail("empty sequence");
    return add_list(PegOp::seq, items);
  }

  // A suffix binds tighter than a prefix: "!x*" is a lookahead over "x*". The recursion allows
  // stacked prefixes such as "!!x".
  std::uint32_t prefixed() {
    if (eat("!")) return add(PegOp::neg_look, prefixed());
    if (eat("&")) return add(PegOp::pos_look, prefixed());
    return postfixed();
  }

  // Suffixes are tested without skipping blanks, so "x *" with a rule name x is an error. They
  // stack outwards: in "x+?" the optional wraps the plus.
  std::uint32_t postfixed() {
    std::uint32_t e = primary();
    for (;;) {
      if (pos_ < text_.size() && text_[pos_] == '?') {
        ++pos_;
        e = add(PegOp::optional, e);
      } else if (pos_ < text_.size() && text_[pos_] == '*') {
        ++pos_;
        e = add(PegOp::star, e);
      } else if (pos_ < text_.size() && text_[pos_] == '+') {
        ++pos_;
        e = add(PegOp::plus, e);
      } else if (pos_ < text_.size() && text_[pos_] == '{') {
        ++pos_;
        // Both bounds must be written: "x{2,4}" gives lo = 2 and hi = 4, while "x{2}" fails at the
        // missing comma.
        std::uint32_t lo = number();
        if (!eat(",")) fail("expected ','");
        std::uint32_t hi = number();
        if (!eat("}")) fail("expected '}'");
        e = add(PegOp::repeat, e, lo, hi);
      } else {
        return e;
      }
    }
  }

  std::uint32_t number() {
    blanks();
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    if (start == pos_) fail("expected a number");
    // A number too large for std::stoul throws std::out_of_range, which is a std::logic_error, so
    // compile_grammar still adds the rule name.
    return static_cast<std::uint32_t>(std::stoul(std::string(text_.substr(start, pos_ - start))));
  }

  // Expects pos_ on the opening quote and leaves it after the closing one. An escape takes two
  // characters at once, so an escaped quote does not end the literal.
  std::string quoted(char quote) {
    std::string out;
    ++pos_;  // opening quote
    while (pos_ < text_.size() && text_[pos_] != quote) {
      char c = text_[pos_++];
      if (c == '\\') {
        if (pos_ >= text_.size()) fail("unfinished escape");
        char e = text_[pos_++];
        switch (e) {
          case 't':
            c = '\t';
            break;
          case 'r':
            c = '\r';
            break;
          case 'n':
            c = '\n';
            break;
          case '"':
          case '\\':
          case '\'':
            c = e;
            break;
          default:
            fail("unknown escape");
        }
      }
      out.push_back(c);
    }
    if (pos_ >= text_.size()) fail("unclosed literal");
    ++pos_;
    return out;
  }

  // The node stores a place in the shared text, not the bytes: with 10 bytes there already, "ab"
  // gets offset 10 and length 2.
  std::uint32_t literal(const std::string& bytes, bool ci) {
    auto offset = static_cast<std::uint32_t>(program_.text.size());
    program_.text += bytes;
    return add(ci ? PegOp::literal_ci : PegOp::literal, offset,
               static_cast<std::uint32_t>(bytes.size()));
  }

  char32_t one_char() {
    blanks();
    if (pos_ < text_.size() && text_[pos_] == '\'') {
      std::string s = quoted('\'');
      std::size_t at = 0;
      char32_t c = decode_utf8(s, at);
      // The quotes may hold several bytes as long as they form one code point.
      if (at != s.size()) fail("character class of more than one character");
      return c;
    }
    if (text_.substr(pos_).starts_with("U+")) {
      pos_ += 2;
      std::size_t start = pos_;
      while (pos_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      if (start == pos_) fail("expected hexadecimal digits");
      return static_cast<char32_t>(
          std::stoul(std::string(text_.substr(start, pos_ - start)), nullptr, 16));
    }
    fail("expected a character");
  }

  std::uint32_t primary() {
    blanks();
    if (pos_ >= text_.size()) fail("unexpected end");
    char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      std::uint32_t inner = choice();
      if (!eat(")")) fail("expected ')'");
      return inner;
    }
    if (c == '"') return literal(quoted('"'), false);
    if (c == '^') {
      ++pos_;
      if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a literal after '^'");
      return literal(quoted('"'), true);
    }
    // Tested before names, since the U of "U+41" would otherwise be read as a rule name. A single
    // character becomes a range of one: 'a' gives 97 to 97, and 'a'..'z' gives 97 to 122.
    if (c == '\'' || text_.substr(pos_).starts_with("U+")) {
      char32_t lo = one_char();
      char32_t hi = lo;
      if (eat("..")) hi = one_char();
      return add(PegOp::range, lo, hi);
    }
    std::size_t start = pos_;
    while (pos_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
      ++pos_;
    }
    std::string_view word = text_.substr(start, pos_ - start);
    if (word.empty()) fail("unexpected character");
    // Built-in words are tried before grammar rules and so hide a rule of the same name.
    if (word == "ANY") return add(PegOp::any);
    if (word == "SOI") return add(PegOp::soi);
    if (word == "XID_START") return add(PegOp::xid_start);
    if (word == "XID_CONTINUE") return add(PegOp::xid_continue);
    if (word == "ASCII_HEX_DIGIT") return add(PegOp::hex_digit);
    if (word == "POP") return add(PegOp::pop);
    if (word == "PEEK") return add(PegOp::peek);
    if (word == "PUSH") {
      if (!eat("(")) fail("expected '(' after PUSH");
      std::uint32_t inner = choice();
      if (!eat(")")) fail("expected ')'");
      return add(PegOp::push, inner);
    }
    auto rule = rule_by_name(word);
    if (!rule) fail("unknown rule " + std::string(word));
    // Refers to the rule by number, not by its body's node, so rules can call themselves or rules
    // compiled later.
    return add(PegOp::call, static_cast<std::uint32_t>(*rule));
  }

  PegProgram& program_;
  std::string_view text_;
  bool skip_;
  std::size_t pos_ = 0;
};

}  // namespace

// Compiles the rule bodies first, because the later passes work on the whole program. With fuse
// false the nodes stay as the notation spells them out.
PegProgram compile_grammar(bool fuse) {
  PegProgram program;
  for (const GrammarRow& row : grammar_rows()) {
    auto index = static_cast<std::size_t>(row.rule);
    // The flag is copied into the nodes built for this body; rules of the remaining kinds get
    // false.
    bool skip = row.kind == RuleKind::normal || row.kind == RuleKind::silent ||
                row.kind == RuleKind::non_atomic;
    try {
      program.body[index] = compile_peg_expression(program, row.expression, skip);
    } catch (const std::logic_error& e) {
      throw std::logic_error("rule " + std::string(rule_name(row.rule)) + ": " + e.what());
    }
    program.kind[index] = row.kind;
  }
  if (fuse) {
    fuse_separated_lists(program);
    fuse_character_runs(program);
  }
  // Runs after the optional fusing, so it sees the nodes in their final form.
  compute_first_bytes(program);
  program.hand_expr = fuse;
  return program;
}

std::uint32_t compile_peg_expression(PegProgram& program, std::string_view expression,
                                     bool skip_trivia) {
  return NotationCompiler(program, expression, skip_trivia).compile();
}

// Compiled on the first call and shared from then on.
const PegProgram& peg_program() {
  static const PegProgram program = compile_grammar(true);
  return program;
}

}  // namespace drelm::parse
