/*
 * Rewrites text one Unicode character at a time. for_each_char decodes the UTF-8, and each
 * normaliser passes it a lambda that keeps, replaces or drops the character. The overloads that
 * return a string start from an empty one and call the appending form, so the rule exists once.
 * lowercase_text works on the whole string instead, as its mapping depends on neighbouring
 * characters.
 */
#include "records/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "common/utf8.hpp"
#include "json/writer.hpp"

namespace nusk {

void for_each_char(std::string_view text, const std::function<void(char32_t)>& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Moves i past the sequence it read, even an ill-formed one, so the loop always advances. It
    // reports an ill-formed sequence as a negative c, which the next line turns into U+FFFD.
    U8_NEXT(s, i, length, c);
    f(static_cast<char32_t>(c < 0 ? 0xfffd : c));
  }
}

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  // The property covers more than plain letters, for instance Roman numeral characters such as
  // U+2167. A character like "½" fails it and is accepted by the category test below.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string lowercase_text(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's settings; under a Turkish locale
  // "I" would become a dotless i.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

void normalize_keyword_text(std::string_view text, std::string& out) {
  for_each_char(text, [&](char32_t c) {
    if (is_alphanumeric(c)) {
      // The simple mapping is the first character of the full one (U+0130 gives "i").
      append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    } else {
      // One space per character, so the three characters of " & " give three spaces.
      out.push_back(' ');
    }
  });
}

std::string normalize_keyword_text(std::string_view text) {
  std::string out;
  normalize_keyword_text(text, out);
  return out;
}

void identifier_slug(std::string_view text, std::string& out) {
  for_each_char(text, [&](char32_t c) {
    if (c == ' ') {
      out.push_back('_');
    } else if (c == '_' || is_alphanumeric(c)) {
      // Case is kept, and a text without usable characters gives an empty slug: "!!!" adds
      // nothing.
      append_utf8(out, c);
    }
  });
}

std::string identifier_slug(std::string_view text) {
  std::string out;
  identifier_slug(text, out);
  return out;
}

void sanitize_file_name(std::string_view text, std::string& out) {
  for_each_char(text, [&](char32_t c) {
    if (c == '-' || c == '.' || c == '_' || is_alphanumeric(c)) {
      append_utf8(out, c);
    } else if (c == ' ') {
      // Only the plain space becomes "-"; a tab falls through to "_".
      out.push_back('-');
    } else {
      out.push_back('_');
    }
  });
}

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  sanitize_file_name(text, out);
  return out;
}

void ascii_name_component(std::string_view text, std::string& out) {
  for_each_char(text, [&](char32_t c) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    // The cast loses nothing, since keep is true for ASCII characters only. A multi-byte character
    // still gives a single "_": "Über" becomes "_ber".
    out.push_back(keep ? static_cast<char>(c) : '_');
  });
}

std::string ascii_name_component(std::string_view text) {
  std::string out;
  ascii_name_component(text, out);
  return out;
}

void push_humanized(std::string_view text, std::string& out) {
  // Going byte by byte is enough here, because no byte of a multi-byte UTF-8 sequence equals "-"
  // or "_".
  for (char c : text) out.push_back(c == '-' || c == '_' ? ' ' : c);
}

std::vector<std::string> split_query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string piece;
  // Lower-cases a finished piece as a whole so that a sigma at its end gets the final form;
  // adjacent separators leave piece empty and add no term.
  auto flush = [&] {
    if (!piece.empty()) terms.push_back(lowercase_text(piece));
    piece.clear();
  };
  for_each_char(query, [&](char32_t c) {
    if (c == ',' || is_white_space(c)) {
      flush();
    } else {
      append_utf8(piece, c);
    }
  });
  // The last term has no separator after it, so it would be lost without this call.
  flush();
  return terms;
}

void spreadsheet_row_to_text(const std::vector<SpreadsheetCell>& row,
                             std::vector<std::string>& out) {
  // Indexed by the enumerator's value, so the texts must stay in the order of CellError.
  static constexpr const char* ERRORS[] = {"#Div0", "#NA",  "#Name",  "#Null",
                                           "#Num",  "#Ref", "#Value", "#GettingData"};
  // Has one overload for each alternative of SpreadsheetCell, so no cell is silently converted to
  // another type.
  struct Visit {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return json::format_plain_float(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const CellDateTime& v) const {
      return json::format_plain_float(v.serial);
    }
    std::string operator()(const CellIsoDateTime& v) const { return v.text; }
    std::string operator()(const CellIsoDuration& v) const { return v.text; }
    std::string operator()(CellError v) const { return ERRORS[static_cast<int>(v)]; }
  };
  // Counts the entries already in out, since the row is appended to them.
  out.reserve(out.size() + row.size());
  for (const auto& cell : row) out.push_back(std::visit(Visit{}, cell));
}

}  // namespace nusk
