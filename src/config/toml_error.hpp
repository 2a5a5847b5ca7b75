// A failure to read config.toml, and its rendering for the user.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk {

// A place in the source text: line and column counted from 1, the column in characters.
struct TomlPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const TomlPosition&) const = default;
};

// The span [begin, end) of the text where a reading failed.
struct TomlSpan {
  TomlPosition begin;
  TomlPosition end;
  bool operator==(const TomlSpan&) const = default;
};

struct TomlReadError {
  std::string reason;
  std::optional<TomlSpan> span;
  // The keys from the top-level key inward.
  std::vector<std::string> key_path;
};

// Renders `error` against the text it was read from:
//
//   TOML parse error at line 12, column 15
//      |
//   12 | <the whole line>
//      |               ^^^
//   <reason>
//
// The gutter is one space wider than the line number; the carets stand under the span, one per
// byte of it (at least one, at most the line's length in bytes). Every line ends in a line
// feed. An error without a span is the reason alone, then "in `a.b`" when it has a key path.
std::string render_toml_error(const TomlReadError& error, std::string_view source);

}  // namespace nusk
