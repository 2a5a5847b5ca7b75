/*
 * Turns a read error into text for the user by scanning the source anew. Without a span it writes
 * the reason and key path alone; with one it fetches the first marked line and finds the byte
 * offsets of both ends, whose difference sets the number of carets. Nothing is kept between calls,
 * so `source` must be the text the positions were counted in.
 */
#include "config/toml_error.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utf8.hpp"

namespace nusk {
namespace {

// Line `number` (from 1) of `source` without its line end; empty past the last line.
std::string_view line_of(std::string_view source, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < number; ++n) {
    std::size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view line = source.substr(start);
  line = line.substr(0, line.find('\n'));
  // Drops the carriage return of a CRLF ending, so it is neither printed nor counted in the caret
  // limit.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The byte offset in `source` of a position (clamped to the end of its line).
std::size_t byte_offset(std::string_view source, TomlPosition pos) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < pos.line; ++n) {
    std::size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) return source.size();
    start = nl + 1;
  }
  std::string_view rest = source.substr(start);
  std::string_view line = rest.substr(0, rest.find('\n'));
  return start + utf8_offset(line, pos.column > 0 ? pos.column - 1 : 0);
}

}  // namespace

std::string render_toml_error(const TomlReadError& error, std::string_view source) {
  if (!error.span) {
    std::string out = error.reason + "\n";
    if (!error.key_path.empty()) {
      out += fmt::format("in `{}`\n", fmt::join(error.key_path, "."));
    }
    return out;
  }
  const TomlSpan& span = *error.span;
  std::string_view line = line_of(source, span.begin.line);
  std::string number = std::to_string(span.begin.line);
  std::string gutter(number.size() + 1, ' ');

  std::size_t begin = byte_offset(source, span.begin);
  std::size_t end = byte_offset(source, span.end);
  std::size_t carets = end > begin ? end - begin : 1;
  // A span over several lines is cut to the shown line: offsets 4 and 10 on a 5-byte line give 6,
  // then 5. The outer max keeps one caret when that line is empty.
  carets = std::max<std::size_t>(1, std::min(carets, line.size()));

  std::string out =
      fmt::format("TOML parse error at line {}, column {}\n", span.begin.line, span.begin.column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", number, line);
  out += gutter + "|" + std::string(span.begin.column, ' ') + std::string(carets, '^') + "\n";
  out += error.reason + "\n";
  return out;
}

}  // namespace nusk
