// The grammar in the form the matcher runs: each rule's expression compiled from its row in
// grammar.cpp into a flat array of expression nodes. Built once per process on first use and
// read-only afterwards, so any number of threads may parse at the same time.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "parse/grammar.hpp"

namespace drelm::parse {

enum class PegOp : std::uint8_t {
  seq,         // kids [a, a + b)
  choice,      // kids [a, a + b), first match wins; c: see PegProgram::choice_alternatives
  optional,    // child a
  star,        // child a, zero or more
  plus,        // child a, one or more
  repeat,      // child a, at least b and at most c times
  pos_look,    // &a
  neg_look,    // !a
  literal,     // bytes [a, a + b) of the program's text
  literal_ci,  // the same, ASCII letters compared regardless of case
  range,       // one character in [a, b]
  any,         // one character
  soi,         // only at offset 0
  xid_start,
  xid_continue,
  hex_digit,  // ASCII_HEX_DIGIT
  push,       // PUSH(a)
  pop,
  peek,
  call,  // rule a
  // (X "sep")* X? as one element of a sequence: a is the star, b the optional; it matches as
  // the two would, but X is matched once per element (see peg_matcher.cpp).
  sep_list,
  // At least b and at most c characters of class a, each taken as the choice of one-character
  // terminals it stands for would take it (no trivia between them).
  chars,
  // A sequence (kids [a, a + b)) of chars and literal nodes only, with no trivia between them.
  terminals,
};

// A choice of one-character terminals: the ASCII characters it takes, and the alternatives
// that may take a character from U+0080 up, in their order: ranges [lo, hi] and identifier
// classes (op xid_start or xid_continue).
struct PegWideChars {
  PegOp op;
  char32_t lo = 0;
  char32_t hi = 0;
};
struct PegCharClass {
  std::bitset<128> ascii;
  std::vector<PegWideChars> wide;
};

struct PegExpr {
  PegOp op;
  // Sequences and repetitions of rules whose kind admits trivia skip it between their
  // elements (the matcher still checks the mode at run time).
  bool skip;
  // For the quick pass (which keeps no failure record): 0, or the index in `guard_sets` of
  // the bytes a match must begin with (it cannot match empty).
  std::uint16_t guard;
  std::uint32_t a;
  std::uint32_t b;
  std::uint32_t c;
};

// The bytes a rule's match can begin with, where failing on any other byte is known to leave
// no trace: for atomic rules (whose inner calls neither build nodes nor record failures) and
// for rules whose body must consume a literal or character before any rule call.
struct PegFirstBytes {
  bool known = false;
  std::bitset<256> bytes;
};

struct PegProgram {
  std::vector<PegExpr> exprs;
  // The guards hold for the first `guarded` expressions, so long as no rule body has been
  // changed: a program changed since compiling runs without them.
  std::size_t guarded = 0;
  std::vector<std::bitset<256>> guard_sets;
  // For the quick pass, per choice of at most 32 alternatives whose `c` is this index plus
  // one: bit i of entry b is set when alternative i may begin with byte b (its guard admits b,
  // or it has none); entry 256 stands for the end of the text. Valid with the guards.
  std::vector<std::array<std::uint32_t, 257>> choice_alternatives;
  // For the quick pass: rules that build a node and whose body is a lone literal or run of
  // characters, which call nothing and leave no trace when they fail. Valid with the guards.
  std::array<bool, GRAMMAR_RULE_COUNT> leaf{};
  // For the quick pass, per rule whose body is a sequence that begins with a call of a leaf
  // rule: that rule plus one (else 0), and the guard of the element after it, which the byte
  // after the leaf's match and the trivia that follows must pass. Valid with the guards.
  struct LeadingLeaf {
    std::uint16_t rule = 0;
    std::uint16_t guard = 0;
  };
  std::array<LeadingLeaf, GRAMMAR_RULE_COUNT> leading{};
  // For the quick pass: `expr`, `rule_head` and `relation_named_apply` are matched by
  // hand-written code that mirrors their rules and the rules they call (see peg_matcher.cpp),
  // falling back to the rules where the text leaves their common forms. Valid with the guards
  // and only for the grammar as compiled; tests turn it off to hold the two against each
  // other.
  bool hand_expr = false;
  std::vector<std::uint32_t> kids;  // children of sequences and choices
  std::string text;                 // bytes of all literals
  std::vector<PegCharClass> classes;
  std::array<std::uint32_t, GRAMMAR_RULE_COUNT> body{};
  std::array<RuleKind, GRAMMAR_RULE_COUNT> kind{};
  std::array<PegFirstBytes, GRAMMAR_RULE_COUNT> first{};
};

// Joins the pairs `(X "sep")* X?` of sequences into sep_list nodes.
void fuse_separated_lists(PegProgram& program);

// Turns one-character terminals, choices of them and their repetitions without trivia into
// chars nodes that take a run of characters in one step, and sequences of those and literals
// without trivia into terminals nodes.
void fuse_character_runs(PegProgram& program);

// Fills `program.first` and the guards from the compiled rule bodies.
void compute_first_bytes(PegProgram& program);

// The compiled grammar. A row that does not compile is a fault of grammar.cpp and throws
// std::logic_error naming the rule (the grammar test compiles every row).
const PegProgram& peg_program();

// Compiles every row of the grammar; without `fuse` the separated lists and character runs
// stay as the rows read them (the form tests hold the fused one against).
PegProgram compile_grammar(bool fuse);

// Compiles one expression text of the notation into `program`; returns the root expression.
// Throws std::logic_error with the offending position on a malformed text.
std::uint32_t compile_peg_expression(PegProgram& program, std::string_view expression,
                                     bool skip_trivia);

}  // namespace drelm::parse
