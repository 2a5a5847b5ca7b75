#include "config/toml_parse_error.hpp"

#include "common/utf8.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nusk {
namespace {

// The start offsets of each line of `text` (index 0 is line 1).
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

void skip_blanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// One key of a dotted key at s[i]: bare, "basic" or 'literal'. Advances `i` past it.
std::optional<std::string> parse_simple_key(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  std::string key;
  if (s[i] == '\'') {
    std::size_t end = s.find('\'', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    key = std::string(s.substr(i + 1, end - i - 1));
    i = end + 1;
    return key;
  }
  if (s[i] == '"') {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] != '\\') {
        key += s[i];
        continue;
      }
      if (++i >= s.size()) return std::nullopt;
      switch (s[i]) {
        case 'b':
          key += '\b';
          break;
        case 't':
          key += '\t';
          break;
        case 'n':
          key += '\n';
          break;
        case 'f':
          key += '\f';
          break;
        case 'r':
          key += '\r';
          break;
        case 'e':
          key += '\x1B';
          break;
        case '"':
          key += '"';
          break;
        case '\\':
          key += '\\';
          break;
        case 'u':
        case 'U': {
          std::size_t digits = s[i] == 'u' ? 4 : 8;
          if (i + digits >= s.size()) return std::nullopt;
          char32_t cp = 0;
          for (std::size_t d = 1; d <= digits; ++d) {
            char c = s[i + d];
            int v = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (v < 0) return std::nullopt;
            cp = cp * 16 + static_cast<char32_t>(v);
          }
          append_utf8(key, cp);
          i += digits;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    if (i >= s.size()) return std::nullopt;
    ++i;
    return key;
  }
  std::size_t start = i;
  while (i < s.size() &&
         (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '-')) {
    ++i;
  }
  if (i == start) return std::nullopt;
  return std::string(s.substr(start, i - start));
}

// A dotted key at s[i]; `i` ends after its last part (blanks after it not taken).
std::optional<std::vector<std::string>> parse_dotted_key(std::string_view s, std::size_t& i) {
  std::vector<std::string> parts;
  for (;;) {
    skip_blanks(s, i);
    auto part = parse_simple_key(s, i);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    std::size_t after = i;
    skip_blanks(s, after);
    if (after >= s.size() || s[after] != '.') return parts;
    i = after + 1;
  }
}

struct Header {
  std::vector<std::string> path;
  std::size_t begin = 0;  // byte offsets of "[" and just after "]" in the line
  std::size_t end = 0;
};

// The table header on `line`, when the line is one.
std::optional<Header> parse_header(std::string_view line) {
  std::size_t i = 0;
  skip_blanks(line, i);
  if (i >= line.size() || line[i] != '[') return std::nullopt;
  Header h;
  h.begin = i;
  bool array = i + 1 < line.size() && line[i + 1] == '[';
  i += array ? 2 : 1;
  auto path = parse_dotted_key(line, i);
  if (!path) return std::nullopt;
  skip_blanks(line, i);
  std::string_view close = array ? "]]" : "]";
  if (line.substr(i, close.size()) != close) return std::nullopt;
  h.path = std::move(*path);
  h.end = i + close.size();
  return h;
}

// Whether `array` holds the tables of [[header]] lines (and so spans their lines legitimately).
bool is_header_array(const toml::array& array) {
  if (array.empty()) return false;
  const toml::table* first = array.front().as_table();
  return first != nullptr && !first->is_inline();
}

// Marks in `inside` (indexed by line number) the lines that begin inside a value spanning
// several lines, a multi-line string or array: a header-like line there is no header. One walk
// over the document; what such a value holds is not walked again.
void mark_inner_lines(const toml::node& node, std::vector<bool>& inside) {
  const toml::array* array = node.as_array();
  const bool value = node.is_string() || (array != nullptr && !is_header_array(*array));
  const auto& src = node.source();
  if (value && src.end.line > src.begin.line) {
    for (std::size_t line = src.begin.line + 1; line <= src.end.line && line < inside.size();
         ++line) {
      inside[line] = true;
    }
    return;
  }
  if (const toml::table* table = node.as_table()) {
    for (auto&& [key, child] : *table) mark_inner_lines(child, inside);
  } else if (array != nullptr) {
    for (const toml::node& child : *array) mark_inner_lines(child, inside);
  }
}

// The path of the table that line `number` (from 1) is in: the nearest header above it that
// is a real header, not a line inside a multi-line string or array of `before` (the document
// of the lines above it). Linear in the text.
std::vector<std::string> table_path_at(std::string_view text,
                                       const std::vector<std::size_t>& starts, std::size_t number,
                                       const toml::table& before) {
  std::vector<bool> inside(number + 1, false);
  mark_inner_lines(before, inside);
  for (std::size_t k = number - 1; k >= 1; --k) {
    if (inside[k]) continue;
    std::size_t begin = starts[k - 1];
    std::size_t end = k < starts.size() ? starts[k] : text.size();
    if (auto header = parse_header(text.substr(begin, end - begin))) return header->path;
  }
  return {};
}

// The index in `path` of the key that is defined twice, judged against the document `root`
// that holds everything before the failing line.
std::size_t conflict_index(const toml::table& root, const std::vector<std::string>& path) {
  const toml::table* table = &root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const toml::node* child = table ? table->get(path[i]) : nullptr;
    if (!child) return path.size() - 1;
    if (i + 1 == path.size()) return i;
    if (const auto* t = child->as_table(); t && !t->is_inline()) {
      table = t;
    } else if (const auto* a = child->as_array(); a && a->is_array_of_tables() && !a->empty()) {
      table = a->back().as_table();
    } else {
      return i;
    }
  }
  return path.size() - 1;
}

// A reading error for a key defined twice on line `number`, or none when the line cannot be
// understood (the caller then keeps the parser's own description).
std::optional<TomlReadError> duplicate_key(std::string_view text, std::size_t number) {
  auto starts = line_starts(text);
  if (number == 0 || number > starts.size()) return std::nullopt;
  std::size_t line_begin = starts[number - 1];
  std::string_view line = text.substr(line_begin);
  line = line.substr(0, line.find('\n'));

  toml::table before;
  try {
    before = toml::parse(text.substr(0, line_begin));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }

  std::vector<std::string> path;
  std::size_t mark_begin = 0;
  std::size_t mark_end = 0;
  if (auto header = parse_header(line)) {
    path = header->path;
    mark_begin = header->begin;
    mark_end = header->end;
  } else {
    std::size_t i = 0;
    skip_blanks(line, i);
    mark_begin = i;
    auto key = parse_dotted_key(line, i);
    if (!key) return std::nullopt;
    mark_end = i;
    path = table_path_at(text, starts, number, before);
    path.insert(path.end(), key->begin(), key->end());
  }
  std::size_t at = conflict_index(before, path);
  std::string reason =
      at == 0 ? fmt::format("duplicate key `{}` in document root", path[0])
              : fmt::format("duplicate key `{}` in table `{}`", path[at],
                            fmt::join(path.begin(), path.begin() + static_cast<long>(at), "."));
  TomlSpan span{{number, utf8_length(line.substr(0, mark_begin)) + 1},
                {number, utf8_length(line.substr(0, mark_end)) + 1}};
  return TomlReadError{std::move(reason), span, {}};
}

}  // namespace

TomlReadError parse_failure(const toml::parse_error& error, std::string_view text) {
  const auto& where = error.source().begin;
  std::string_view description = error.description();
  if (description.find("cannot redefine existing") != std::string_view::npos) {
    if (auto dup = duplicate_key(text, where.line)) return std::move(*dup);
  }
  TomlPosition at{where.line, where.column};
  return TomlReadError{std::string(description), TomlSpan{at, at}, {}};
}

}  // namespace nusk
