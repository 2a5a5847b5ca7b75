#include "vault/front_matter.hpp"
#include "vault/lines.hpp"

#include <array>

#include "common/utf8.hpp"

namespace nusk {
namespace {

// Offset of the "---" that closes the block (it stands on a line of its own), or npos.
std::size_t closing_marker(std::string_view text) {
  if (!text.starts_with("---")) return std::string_view::npos;
  for (std::size_t from = 3;;) {
    std::size_t lf = text.find("\n---", from);
    if (lf == std::string_view::npos) return lf;
    std::string_view after = text.substr(lf + 4);
    if (after.empty() || after.starts_with('\n') || after.starts_with("\r\n")) return lf + 1;
    from = lf + 1;
  }
}

// True when `v` is one double-quoted text whose inner quotes are all escaped.
bool well_formed_quoted(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  std::string_view inner = v.substr(1, v.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      if (i + 1 == inner.size()) return false;  // the closing quote would be escaped
      ++i;
    } else if (inner[i] == '"') {
      return false;
    }
  }
  return true;
}

std::string unescape(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c != '\\' || i + 1 == inner.size()) {
      out += c;
      continue;
    }
    char next = inner[++i];
    switch (next) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

std::string_view strip_char(std::string_view v, char c) {
  while (!v.empty() && v.front() == c) v.remove_prefix(1);
  while (!v.empty() && v.back() == c) v.remove_suffix(1);
  return v;
}

// Quotes removed from both ends (or unescaped when well formed), without trimming.
std::string decode_untrimmed(std::string_view v, bool single_quotes) {
  if (well_formed_quoted(v)) return unescape(v.substr(1, v.size() - 2));
  v = strip_char(v, '"');
  if (single_quotes) v = strip_char(v, '\'');
  return std::string(v);
}

}  // namespace

std::string decode_front_matter_value(std::string_view raw) {
  return decode_untrimmed(trim_unicode_whitespace(raw), true);
}

FrontMatter parse_front_matter(std::string_view text) {
  FrontMatter fm;
  std::size_t close = closing_marker(text);
  if (close == std::string_view::npos) return fm;
  struct Key {
    std::string_view name;
    std::optional<std::string> FrontMatter::*field;
    bool keep_on_empty;
  };
  static const std::array<Key, 7> kKeys = {{
      {"id:", &FrontMatter::id, false},
      {"platform:", &FrontMatter::platform, false},
      {"title:", &FrontMatter::title, true},
      {"model:", &FrontMatter::model, false},
      {"created_at:", &FrontMatter::created_at, false},
      {"updated_at:", &FrontMatter::updated_at, true},
      {"synced:", &FrontMatter::synced, false},
  }};
  // The older layout's name of the id, read where no "id:" line stands.
  std::optional<std::string> older_id;
  vault_text::for_each_line(text.substr(3, close - 3), [&](std::string_view line) {
    line = trim_unicode_whitespace(line);
    if (line.size() < 3) return;
    if (constexpr std::string_view kOlderId = "conversation_id:"; line.starts_with(kOlderId)) {
      older_id = decode_front_matter_value(line.substr(kOlderId.size()));
      return;
    }
    for (const auto& key : kKeys) {
      if (!line.starts_with(key.name)) continue;
      std::string value = decode_front_matter_value(line.substr(key.name.size()));
      if (!(value.empty() && key.keep_on_empty)) fm.*key.field = std::move(value);
      return;
    }
  });
  if (!fm.id) fm.id = std::move(older_id);
  return fm;
}

std::optional<std::string> front_matter_id(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  std::size_t close = closing_marker(text);
  if (close == std::string_view::npos) return std::nullopt;
  std::optional<std::string> id;
  vault_text::for_each_line(text.substr(4, close - 4), [&](std::string_view line) {
    if (!id && line.starts_with("id: ")) id = decode_untrimmed(line.substr(4), false);
  });
  return id;
}

std::string_view vault_body(std::string_view text) {
  std::size_t close = closing_marker(text);
  return close == std::string_view::npos ? text : text.substr(close + 3);
}

namespace {

// `text` with every front-matter line of `key` replaced by `line`, `line` added right after the
// opening line when the block has none, or a block holding only `line` put in front of a text
// without front matter. Carriage returns at line ends are kept.
std::string with_front_matter_line(std::string_view text, std::string_view key,
                                   const std::string& line) {
  std::size_t close = closing_marker(text);
  if (close == std::string_view::npos) return "---\n" + line + "\n---\n" + std::string(text);
  std::string out;
  bool replaced = false;
  std::size_t pos = 0;
  // Lines of the opening "---" up to the closing one, each with its own line end.
  while (pos < close) {
    std::size_t end = text.find('\n', pos);
    std::string_view current = text.substr(pos, end - pos);
    std::string_view content =
        current.ends_with('\r') ? current.substr(0, current.size() - 1) : current;
    if (pos > 0 && trim_unicode_whitespace(content).starts_with(key)) {
      out += line;
      out += current.substr(content.size());  // keeps a carriage return
      replaced = true;
    } else {
      out += current;
    }
    out += '\n';
    pos = end + 1;
  }
  if (!replaced) {  // no such line: add one right after the opening line
    std::size_t first_lf = text.find('\n');
    return std::string(text.substr(0, first_lf + 1)) + line + "\n" +
           std::string(text.substr(first_lf + 1));
  }
  out += text.substr(close);
  return out;
}

}  // namespace

std::string with_front_matter_title(std::string_view text, std::string_view title) {
  return with_front_matter_line(text, "title:", "title: " + quote_front_matter_value(title));
}

std::string with_front_matter_id(std::string_view text, std::string_view id) {
  const auto recorded = parse_front_matter(text).id;
  if ((recorded && !recorded->empty()) || id.empty()) return std::string(text);
  return with_front_matter_line(text, "id:", "id: " + quote_front_matter_value(id));
}

std::pair<std::string_view, std::string_view> split_front_matter(std::string_view text) {
  const std::string_view body = vault_body(text);
  return {text.substr(0, text.size() - body.size()), body};
}

std::string quote_front_matter_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string plain_front_matter_value(std::string_view value) {
  bool safe = value.find_first_of("\r\n") == std::string_view::npos &&
              decode_front_matter_value(value) == value;
  return safe ? std::string(value) : quote_front_matter_value(value);
}

}  // namespace nusk
