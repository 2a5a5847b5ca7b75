// The text of a workbook, written within a budget: for each sheet "## " and its name, each row
// of its used range (the cells' texts joined by tabs) and a blank line. The readers hand rows
// over as runs (a row repeated, a cell repeated across columns), and nothing is expanded
// beyond what the budget can still take, so a few bytes that declare millions of cells cost
// no more than the text that is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/text.hpp"

namespace nusk::docs {

// Text that stops growing once it holds more than `max_bytes` (it may end inside a
// character); and a bound on the markup the readers may go through for it.
class TextBudget {
 public:
  explicit TextBudget(std::size_t max_bytes, std::uint64_t max_markup_bytes = 512u << 20)
      : max_bytes_(max_bytes), markup_left_(max_markup_bytes) {}

  bool full() const { return text_.size() > max_bytes_; }
  void append(std::string_view piece);
  // `piece` `count` times, or as many as fit.
  void append_repeated(std::string_view piece, std::uint64_t count);
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }
  std::size_t max_bytes() const { return max_bytes_; }

  // Counts `bytes` of markup read; false once the bound is spent (the reader then stops with
  // the text it has).
  bool spend_markup(std::uint64_t bytes);
  bool markup_spent() const { return spent_; }

 private:
  std::size_t max_bytes_;
  std::uint64_t markup_left_;
  bool spent_ = false;
  std::string text_;
};

// A cell value repeated across `repeat` columns from `column` on.
struct CellRun {
  std::uint64_t column = 0;
  std::uint64_t repeat = 1;
  SpreadsheetCell value;
};

// The used range of a sheet: the first and last row and column that hold a value.
struct UsedRange {
  bool empty = true;
  std::uint64_t first_row = 0, last_row = 0, first_column = 0, last_column = 0;

  // Widens the range by `count` rows from `start` holding `cells` (ascending columns; the runs
  // that hold a value).
  void add(std::uint64_t start, std::uint64_t count, const std::vector<CellRun>& cells);
};

// Writes one sheet's rows, given in ascending order; rows outside the range, and a row that
// does not come after the rows already written, are passed over.
class SheetWriter {
 public:
  // Writes the heading.
  SheetWriter(TextBudget& out, std::string_view name, const UsedRange& range);
  void rows(std::uint64_t start, std::uint64_t count, const std::vector<CellRun>& cells);
  // The rows still missing up to the end of the range, and the blank line.
  void finish();

 private:
  void empty_rows(std::uint64_t count);
  void row(const std::vector<CellRun>& cells);

  TextBudget& out_;
  UsedRange range_;
  std::uint64_t next_row_ = 0;
};

// A sum that stops at a large bound instead of wrapping around.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace nusk::docs
