// The PEG interpreter that runs the compiled grammar (peg_program.hpp) over one text.
//
// Matching is recursive descent with backtracking. The matcher implements the grammar's
// frame once: the rule kinds and the three modes, implicit
// trivia between the elements of sequences and repetitions, node building, the match stack
// with its undo on failure, lookaheads with their parity, and the furthest-failure record
// that becomes the parse error. Rule calls nest at most PEG_MAX_DEPTH deep; a text that needs
// more fails with a positioned error of kind too_deep instead of exhausting the stack (at -O1
// the bound takes well under 1 MiB of stack). Up to the bound, matching a text that parses
// takes time linear in its nesting. The quick pass takes the common forms of expressions, rule
// heads and named relation applications by hand-written code that builds the rules' nodes and
// leaves every other form to the rules.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "parse/peg_error.hpp"
#include "parse/peg_tree.hpp"

namespace drelm::parse {

inline constexpr std::size_t PEG_MAX_DEPTH = 500;

struct PegRun {
  bool matched = false;
  std::size_t end = 0;               // where the start rule stopped, when matched
  std::vector<PegNodeRecord> nodes;  // preorder, when matched
  ParseError error;                  // when not matched
};

struct PegProgram;

// How a run matches. The tree of a text does not depend on the failure record, only its error
// does, so a run first tries `quick`: no failure record, every expression whose guard rules
// out the next byte skipped at once, the places where `expr` failed remembered. When that does
// not match within the depth bound, it runs `exact`, which keeps the failure record and builds
// the error; where the bound stopped the quick pass, its too_deep error is the run's. Tests
// pick one pass to hold the two against each other.
enum class PegPass : std::uint8_t { automatic, quick, exact };

// Matches `start` at offset 0 of `text` with the grammar (or with `program`, a variant of it
// that tests build). `text` must be shorter than 2^32 - 1 bytes. A quick pass that does not
// match gives matched = false and no error, unless the depth bound stopped it.
PegRun run_peg(GrammarRule start, std::string_view text);
PegRun run_peg(const PegProgram& program, GrammarRule start, std::string_view text,
               PegPass pass = PegPass::automatic);

// The end of the trivia (whitespace and comments) that starts at `pos`; exposed so that
// tests can hold the matcher's native trivia skipping against the trivia rules.
std::size_t skip_trivia_at(std::string_view text, std::size_t pos);

}  // namespace drelm::parse
