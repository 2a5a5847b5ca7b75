// Text normalisers: each turns free text into a key, file name, label or search terms by its
// own fixed character rule. All work on Unicode characters of UTF-8 text (a malformed byte
// counts as U+FFFD). The appending forms add to `out`; the others return a new text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nusk {

// Calls `f` with each character of UTF-8 `text`.
void for_each_char(std::string_view text, const std::function<void(char32_t)>& f);

// Alphabetic, or of general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// The full Unicode lower-case mapping of a text (final sigma included).
std::string lowercase_text(std::string_view text);

// Alphanumerics lower-cased (first character of the mapping), the space kept, everything else
// a space. Runs are not collapsed.
void normalize_keyword_text(std::string_view text, std::string& out);
std::string normalize_keyword_text(std::string_view text);

// The space becomes "_", "_" and alphanumerics are kept, everything else dropped.
void identifier_slug(std::string_view text, std::string& out);
std::string identifier_slug(std::string_view text);

// Alphanumerics, "-", "." and "_" kept, the space becomes "-", everything else "_".
void sanitize_file_name(std::string_view text, std::string& out);
std::string sanitize_file_name(std::string_view text);

// ASCII letters and digits, "-", "." and "_" kept, every other character one "_".
void ascii_name_component(std::string_view text, std::string& out);
std::string ascii_name_component(std::string_view text);

// "-" and "_" become spaces, everything else is copied.
void push_humanized(std::string_view text, std::string& out);

// The lower-cased pieces between white space and commas, empty pieces passed over.
std::vector<std::string> split_query_terms(std::string_view query);

// Spreadsheet cells and their texts.
enum class CellError { Div0, NA, Name, Null, Num, Ref, Value, GettingData };
struct CellDateTime {
  double serial = 0;  // the spreadsheet's serial day number
};
struct CellIsoDateTime {
  std::string text;
};
struct CellIsoDuration {
  std::string text;
};
using SpreadsheetCell = std::variant<std::monostate, std::int64_t, double, std::string, bool,
                                     CellDateTime, CellIsoDateTime, CellIsoDuration, CellError>;

// Appends one text per cell, in column order.
void spreadsheet_row_to_text(const std::vector<SpreadsheetCell>& row,
                             std::vector<std::string>& out);

}  // namespace nusk
