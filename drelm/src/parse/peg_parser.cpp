/*
 * Turns one matcher run into an owning parse tree or a positioned error, rejecting texts too long
 * for the node offsets before matching starts.
 */
#include "parse/peg_parser.hpp"

#include <cstdint>

#include "parse/peg_matcher.hpp"

namespace drelm::parse {

std::expected<ParseTree, ParseError> DrelmScriptParser::parse(GrammarRule start,
                                                              std::string_view text) {
  // Node offsets are 32-bit.
  if (text.size() >= UINT32_MAX) {
    return std::unexpected(make_parse_error(text, 0, {}, {}, ParseError::Kind::too_long));
  }
  PegRun run = run_peg(start, text);
  if (!run.matched) return std::unexpected(std::move(run.error));
  // Nodes hold byte offsets, so they fit the copied text.
  return ParseTree(std::string(text), std::move(run.nodes));
}

}  // namespace drelm::parse
