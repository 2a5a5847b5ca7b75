/*
 * Turns runs of rows and cells into tab-separated lines without expanding more than a byte budget
 * can take. A used range is built first from the rows that hold values; a writer then takes that
 * range, puts out the heading on construction and is given the rows in ascending order. It
 * remembers the next row it owes, fills gaps with empty lines, and needs a final call to complete
 * the range. Positions are added with saturation, so huge repeat counts cannot wrap round to small
 * ones.
 */
#include "docs/sheet_text.hpp"

#include <algorithm>
#include <limits>

namespace nusk::docs {

namespace {

constexpr std::uint64_t FAR = std::numeric_limits<std::uint64_t>::max() / 4;

std::string cell_text(const SpreadsheetCell& cell) {
  std::vector<std::string> texts;
  spreadsheet_row_to_text({cell}, texts);
  return texts.empty() ? std::string() : std::move(texts.front());
}

// The last column of a run, within the far bound.
std::uint64_t last_of(const CellRun& run) {
  return saturating_add(run.column, run.repeat == 0 ? 0 : run.repeat - 1);
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing b with FAR - a avoids forming a sum that could wrap; a is below FAR by then, so the
  // subtraction cannot underflow.
  return a >= FAR || b >= FAR - a ? FAR : a + b;
}

void TextBudget::append(std::string_view piece) {
  if (full()) return;
  // One byte beyond the bound is kept: with a bound of 10 the text stops at 11 bytes, and the
  // eleventh is what full() detects.
  text_.append(piece.substr(0, max_bytes_ + 1 - text_.size()));
}

void TextBudget::append_repeated(std::string_view piece, std::uint64_t count) {
  // An empty piece would never fill the budget, so a huge count would loop to its end.
  if (piece.empty()) return;
  for (std::uint64_t i = 0; i < count && !full(); ++i) append(piece);
}

bool TextBudget::spend_markup(std::uint64_t bytes) {
  if (bytes > markup_left_) {
    markup_left_ = 0;
    spent_ = true;
    return false;
  }
  markup_left_ -= bytes;
  return true;
}

void UsedRange::add(std::uint64_t start, std::uint64_t count, const std::vector<CellRun>& cells) {
  if (count == 0 || cells.empty()) return;
  const std::uint64_t last = saturating_add(start, count - 1);
  const std::uint64_t first_col = cells.front().column;
  std::uint64_t last_col = 0;
  for (const auto& run : cells) last_col = std::max(last_col, last_of(run));
  if (empty) {
    *this = {false, start, last, first_col, last_col};
    return;
  }
  first_row = std::min(first_row, start);
  last_row = std::max(last_row, last);
  first_column = std::min(first_column, first_col);
  last_column = std::max(last_column, last_col);
}

SheetWriter::SheetWriter(TextBudget& out, std::string_view name, const UsedRange& range)
    : out_(out), range_(range), next_row_(range.first_row) {
  out_.append("## ");
  out_.append(name);
  out_.append("\n");
}

void SheetWriter::rows(std::uint64_t start, std::uint64_t count,
                       const std::vector<CellRun>& cells) {
  if (range_.empty || count == 0 || out_.full()) return;
  std::uint64_t last = std::min(saturating_add(start, count - 1), range_.last_row);
  if (last < next_row_ || next_row_ > range_.last_row) return;
  const std::uint64_t first = std::max(start, next_row_);
  // Rows skipped since the last call become lines of tabs, which keeps later rows at their
  // distance from the first.
  empty_rows(first - next_row_);
  for (std::uint64_t r = first; r <= last && !out_.full(); ++r) row(cells);
  next_row_ = last + 1;
}

void SheetWriter::finish() {
  if (!range_.empty && next_row_ <= range_.last_row) empty_rows(range_.last_row - next_row_ + 1);
  next_row_ = saturating_add(range_.last_row, 1);
  out_.append("\n");
}

void SheetWriter::empty_rows(std::uint64_t count) {
  const std::uint64_t tabs = range_.last_column - range_.first_column;
  for (std::uint64_t i = 0; i < count && !out_.full(); ++i) {
    out_.append_repeated("\t", tabs);
    out_.append("\n");
  }
}

// With a range of columns 1 to 4 and one run "x" at column 2 repeated twice, column 1 is written
// empty, then "\tx\tx", then "\t" for column 4. The first column takes no tab before it.
void SheetWriter::row(const std::vector<CellRun>& cells) {
  const std::uint64_t first = range_.first_column, last = range_.last_column;
  std::uint64_t column = first;                                    // the next column to write
  auto write = [&](std::uint64_t upto, const std::string& text) {  // columns [column, upto]
    if (upto < column) return;
    std::uint64_t count = upto - column + 1;
    if (column == first) {
      out_.append(text);
      --count;
    }
    out_.append_repeated("\t" + text, count);
    column = saturating_add(upto, 1);
  };
  for (const auto& run : cells) {
    if (out_.full() || column > last) break;
    const std::uint64_t run_last = std::min(last_of(run), last);
    // The run lies before the range or under columns already written.
    if (run_last < column) continue;
    if (run.column > column) write(run.column - 1, "");
    write(run_last, cell_text(run.value));
  }
  if (column <= last && !out_.full()) write(last, "");
  out_.append("\n");
}

}  // namespace nusk::docs
