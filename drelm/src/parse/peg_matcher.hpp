// The PEG interpreter that runs the compiled grammar (peg_program.hpp) over one text.
//
// Matching is recursive descent with backtracking and no memoising of rule results. The
// matcher implements the grammar's frame once: the rule kinds and the three modes, implicit
// trivia between the elements of sequences and repetitions, node building, the match stack
// with its undo on failure, lookaheads with their parity, and the furthest-failure record
// that becomes the parse error. Rule calls nest at most PEG_MAX_DEPTH deep; a text that needs
// more fails with a positioned error instead of exhausting the stack (at -O1 the bound
// takes well under 1 MiB of stack).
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

// Matches `start` at offset 0 of `text` with the grammar (or with `program`, a variant of it
// that tests build). `text` must be shorter than 2^32 - 1 bytes.
PegRun run_peg(GrammarRule start, std::string_view text);
PegRun run_peg(const PegProgram& program, GrammarRule start, std::string_view text);

// The end of the trivia (whitespace and comments) that starts at `pos`; exposed so that
// tests can hold the matcher's native trivia skipping against the trivia rules.
std::size_t skip_trivia_at(std::string_view text, std::size_t pos);

}  // namespace drelm::parse
