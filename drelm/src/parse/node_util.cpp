#include "parse/node_util.hpp"

namespace drelm {

void bad_tree_shape(const ParseNode& n, std::string_view where) {
  internal_error("unexpected parse node " + std::string(n.rule_name()) + " in " +
                 std::string(where));
}

std::string without_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

namespace {

// The end of the block comment opening at `pos` (nested comments included), or npos.
std::size_t block_comment_end(std::string_view t, std::size_t pos) {
  int depth = 0;
  while (pos + 1 < t.size()) {
    if (t[pos] == '/' && t[pos + 1] == '*') {
      ++depth;
      pos += 2;
    } else if (t[pos] == '*' && t[pos + 1] == '/') {
      pos += 2;
      if (--depth == 0) return pos;
    } else {
      ++pos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t skip_trivia(std::string_view t, std::size_t pos) {
  while (pos < t.size()) {
    char c = t[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos;
    } else if (c == '#') {
      std::size_t nl = t.find('\n', pos);
      pos = nl == std::string_view::npos ? t.size() : nl;
    } else if (c == '/' && pos + 1 < t.size() && t[pos + 1] == '*') {
      std::size_t e = block_comment_end(t, pos);
      if (e == std::string_view::npos) return pos;
      pos = e;
    } else {
      break;
    }
  }
  return pos;
}

}  // namespace drelm
