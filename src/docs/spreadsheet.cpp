/*
 * Reads XLSX, ODS and XLS workbooks into one budgeted text, choosing the reader by file extension.
 * Each reader goes over a sheet's cells twice: the first pass finds the used range, the second
 * writes the rows, since leading gaps and trailing tabs depend on the whole range. The two zipped
 * formats are streamed through XML handlers that turn elements into cell runs and pass them to a
 * callback, so the same handler serves both passes. XLS goes through freexl in a child process,
 * whose text is then appended. The shared budget bounds both the text kept and the markup parsed.
 */
#include "docs/spreadsheet.hpp"

#include <freexl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/isolated.hpp"
#include "docs/xls_guard.hpp"
#include "docs/xml_stream.hpp"
#include "docs/zip_archive.hpp"

namespace nusk::docs {

namespace {

// What one pass over a sheet does with its rows: widen the used range, or write the rows.
using RowsSink =
    std::function<void(std::uint64_t row, std::uint64_t count, const std::vector<CellRun>&)>;

// The whole text has to be a number: "12abc" and the empty string give none, so the caller can
// fall back to keeping the text.
std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Unlike parse_double this accepts a leading number followed by other characters, "12abc" giving
// 12. A value too large for 64 bits gives none, as does text that does not start with a digit.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Text gathered for one value, kept no longer than the budget could ever take.
class Collected {
 public:
  explicit Collected(std::size_t cap) : cap_(cap) {}
  void append(std::string_view piece) {
    // Holds at most cap_ + 1 bytes. The extra byte matters: a value cut at cap_ would just fit the
    // budget, while one byte more makes the budget report itself full.
    if (text_.size() <= cap_) text_.append(piece.substr(0, cap_ + 1 - text_.size()));
  }
  void append(std::size_t count, char c) {
    if (text_.size() <= cap_) text_.append(std::min(count, cap_ + 1 - text_.size()), c);
  }
  // Leaves an empty string behind, so the same object can gather the next value.
  std::string take() { return std::exchange(text_, {}); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::size_t cap_;
  std::string text_;
};

// Feeds a zip entry to an XML handler, counting the markup against the budget. False when the
// entry is missing.
std::expected<bool, std::string> parse_entry(const ZipArchive& zip, const std::string& name,
                                             XmlEvents& events, TextBudget& out) {
  // Returns in three ways: an error from the archive or the parser, false for a missing entry, and
  // true for an entry read to its end or as far as the handler or the budget wanted. The callback
  // can only say "stop", so a parser error is carried out in `failed`.
  XmlStream xml(events);
  std::optional<std::string> failed;
  auto found = zip.stream(name, [&](std::string_view piece) {
    if (!out.spend_markup(piece.size())) return false;  // the reader stops where it is
    if (auto fed = xml.feed(piece); !fed) {
      failed = fed.error();
      return false;
    }
    return !xml.stopped();
  });
  if (!found) return std::unexpected(found.error());
  if (failed) return std::unexpected(*failed);
  if (!*found) return false;
  // The entry was cut in the middle here, so ending the parse would report an incomplete document;
  // what the handler has gathered counts as the result.
  if (out.markup_spent()) return true;
  if (auto fed = xml.feed({}, true); !fed) return std::unexpected(fed.error());
  return true;
}

// ---- XLSX ----

std::optional<CellError> error_kind(std::string_view text) {
  static const std::pair<std::string_view, CellError> KINDS[] = {
      {"#DIV/0!", CellError::Div0},  {"#N/A", CellError::NA},
      {"#NAME?", CellError::Name},   {"#NULL!", CellError::Null},
      {"#NUM!", CellError::Num},     {"#REF!", CellError::Ref},
      {"#VALUE!", CellError::Value}, {"#GETTING_DATA", CellError::GettingData}};
  for (const auto& [label, kind] : KINDS) {
    if (text == label) return kind;
  }
  return std::nullopt;
}

// The zero-based column of a reference such as "B12"; none when it is malformed.
std::optional<std::uint64_t> reference_column(std::string_view ref) {
  // Letters are digits in base 26 running from A = 1: "B12" gives 2 - 1 = 1, and "AA1" gives 1 *
  // 26 + 1 - 1 = 26. At most four letters are taken; a fifth is then met where the row number
  // should start, and the reference is refused.
  std::uint64_t col = 0;
  std::size_t i = 0;
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && i < 4; ++i) {
    col = col * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
  }
  if (i == 0 || i == ref.size()) return std::nullopt;
  auto row = parse_unsigned(ref.substr(i));
  // parse_unsigned stops at the first character that is not a digit, so the rest is checked
  // separately to refuse "B12x".
  if (!row || *row == 0 || ref.find_first_not_of("0123456789", i) != std::string_view::npos) {
    return std::nullopt;
  }
  return col - 1;
}

// A target with a leading slash counts from the archive's root, and entry names carry no such
// slash; others are relative to the xl directory. "worksheets/sheet1.xml" becomes
// "xl/worksheets/sheet1.xml".
std::string xl_target(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

// The sheets of xl/workbook.xml: name and relationship id, as many as a budget can head.
class WorkbookSheets : public XmlEvents {
 public:
  explicit WorkbookSheets(std::size_t budget) : budget_(budget) {}
  void start(std::string_view name, const char** attributes) override {
    if (name != "sheet") return;
    const std::string_view sheet_name = attribute(attributes, "name");
    sheets.push_back(
        {std::string(sheet_name.substr(0, budget_ + 1)), std::string(attribute(attributes, "id"))});
    headings_ += 5 + sheet_name.size();  // "## ", the name and two line feeds
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}
  // With a budget of 100 and names of 10 bytes each sheet counts 15, so reading ends after the
  // seventh (105): the headings alone would fill the text.
  bool done() const override { return headings_ > budget_; }

  std::vector<std::pair<std::string, std::string>> sheets;

 private:
  std::size_t budget_;
  std::uint64_t headings_ = 0;
};

// The targets of the relationships named in `wanted`.
class Relationships : public XmlEvents {
 public:
  explicit Relationships(const std::vector<std::pair<std::string, std::string>>& sheets) {
    // Only the ids the sheets use are entered, so the map stays as small as the sheet list however
    // many relationships the file has. An id still without a target after parsing makes the caller
    // guess the entry name.
    for (const auto& [name, id] : sheets) targets.emplace(id, std::nullopt);
  }
  void start(std::string_view name, const char** attributes) override {
    if (name != "Relationship") return;
    auto found = targets.find(std::string(attribute(attributes, "Id")));
    if (found != targets.end()) found->second = xl_target(attribute(attributes, "Target"));
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}

  std::map<std::string, std::optional<std::string>> targets;
};

// The shared strings: the text of the "t" elements of each "si", phonetic runs left out. Kept
// in one buffer, each string no longer than the budget could take.
class SharedStrings : public XmlEvents {
 public:
  explicit SharedStrings(std::size_t cap) : current_(cap) {}
  void start(std::string_view name, const char**) override {
    // depth_ counts the elements open around this one, so 1 means a direct child of the root. An
    // "si" nested deeper does not start a string and cannot shift the indexes.
    if (name == "si" && depth_ == 1) in_item_ = true, current_.clear();
    // A counter rather than a flag, so that leaving an inner phonetic run does not end the outer
    // one.
    if (in_item_ && name == "rPh") ++phonetic_;
    if (in_item_ && name == "t" && phonetic_ == 0) in_text_ = true;
    ++depth_;
  }
  void end(std::string_view name) override {
    --depth_;
    if (name == "t") in_text_ = false;
    if (in_item_ && name == "rPh") --phonetic_;
    if (name == "si" && depth_ == 1 && in_item_) {
      in_item_ = false;
      // An empty string gets its start too, because cells refer to strings by position.
      starts_.push_back(buffer_.size());
      buffer_ += current_.text();
    }
  }
  void text(std::string_view text) override {
    if (in_text_) current_.append(text);
  }

  std::size_t size() const { return starts_.size(); }
  std::string at(std::size_t i) const {
    // A string ends where the next one starts, the last at the buffer's end. For "ab", "" and "c"
    // the starts are 0, 2 and 2, so index 1 is empty and index 2 is "c". `i` has to be below
    // size().
    const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : buffer_.size();
    return buffer_.substr(starts_[i], end - starts_[i]);
  }

 private:
  int depth_ = 0, phonetic_ = 0;
  bool in_item_ = false, in_text_ = false;
  Collected current_;
  std::string buffer_;
  std::vector<std::size_t> starts_;
};

// One pass over a worksheet: each row's cells that hold a value, in column order (a later cell
// of the same column replacing an earlier one).
class WorksheetRows : public XmlEvents {
 public:
  WorksheetRows(const SharedStrings& shared, std::size_t cap, RowsSink sink, TextBudget& out)
      : shared_(shared), sink_(std::move(sink)), out_(out), value_(cap) {}

  void start(std::string_view name, const char** attributes) override {
    if (name == "row") {
      in_row_ = true;
      row_ = next_row_;
      // Rows are numbered from 1 in the file and from 0 here: r="5" gives row 4. A row without a
      // usable number follows the one before it, and cells without a reference do the same with
      // columns.
      if (auto r = parse_unsigned(attribute(attributes, "r")); r && *r > 0) row_ = *r - 1;
      next_row_ = saturating_add(row_, 1);
      next_column_ = 0;
      cells_.clear();
    } else if (name == "c" && in_row_) {
      in_cell_ = true;
      column_ = next_column_;
      if (auto col = reference_column(attribute(attributes, "r"))) column_ = *col;
      next_column_ = saturating_add(column_, 1);
      type_ = attribute(attributes, "t");
      has_value_ = type_ == "inlineStr";  // an inline string without text is the empty one
      value_.clear();
    } else if (in_cell_ && name == "v" && type_ != "inlineStr") {
      // The value counts as present as soon as "v" opens, even if no text follows.
      in_value_ = has_value_ = true;
    } else if (in_cell_ && name == "is" && type_ == "inlineStr") {
      in_inline_ = true;
    } else if (in_inline_ && name == "rPh") {
      ++phonetic_;
    } else if (in_inline_ && name == "t" && phonetic_ == 0) {
      // Inline text may come in several "t" elements; value_ is cleared only when a cell starts,
      // so their pieces are joined.
      in_value_ = true;
    }
  }

  void end(std::string_view name) override {
    if (name == "v" || name == "t") {
      in_value_ = false;
    } else if (name == "rPh" && in_inline_) {
      --phonetic_;
    } else if (name == "is") {
      in_inline_ = false;
    } else if (name == "c" && in_cell_) {
      in_cell_ = false;
      if (auto cell = this->cell()) cells_.push_back({column_, 1, std::move(*cell)});
    } else if (name == "row" && in_row_) {
      in_row_ = false;
      // Stability is needed: among cells of one column it keeps document order, so the loop below,
      // which drops the earlier of two neighbours, leaves the later one.
      std::stable_sort(cells_.begin(), cells_.end(),
                       [](const CellRun& a, const CellRun& b) { return a.column < b.column; });
      std::vector<CellRun> kept;
      for (auto& run : cells_) {
        if (!kept.empty() && kept.back().column == run.column) kept.pop_back();
        kept.push_back(std::move(run));
      }
      // A row without values is not reported; it neither widens the used range nor needs writing,
      // since the writer fills gaps itself.
      if (!kept.empty()) sink_(row_, 1, kept);
    }
  }

  void text(std::string_view text) override {
    if (in_value_) value_.append(text);
  }
  // The measuring pass writes no text, so this ends a pass early only while rows are being
  // written.
  bool done() const override { return out_.full(); }

 private:
  std::optional<SpreadsheetCell> cell() {
    if (!has_value_) return std::nullopt;
    std::string text = value_.take();
    if (type_ == "inlineStr" || type_ == "str") return SpreadsheetCell(std::move(text));
    if (type_ == "s") {
      auto index = parse_unsigned(text);
      // An index beyond the table leaves the cell without a value. This also covers a workbook
      // whose shared strings could not be read, where the table is empty.
      if (!index || *index >= shared_.size()) return std::nullopt;
      return SpreadsheetCell(shared_.at(*index));
    }
    if (type_ == "b") return SpreadsheetCell(text == "1" || text == "true");
    if (type_ == "e") {
      if (auto kind = error_kind(text)) return SpreadsheetCell(*kind);
      return SpreadsheetCell(std::move(text));
    }
    // No type or an unknown one means a number; text that does not parse as one is kept as it
    // stands.
    if (auto number = parse_double(text)) return SpreadsheetCell(*number);
    return SpreadsheetCell(std::move(text));
  }

  const SharedStrings& shared_;
  RowsSink sink_;
  TextBudget& out_;
  bool in_row_ = false, in_cell_ = false, in_value_ = false, in_inline_ = false;
  bool has_value_ = false;
  int phonetic_ = 0;
  std::uint64_t row_ = 0, next_row_ = 0, column_ = 0, next_column_ = 0;
  std::string type_;
  Collected value_;
  std::vector<CellRun> cells_;
};

// The order of the entries matters: the workbook gives the relationship ids to look up, the
// relationships give the sheets' entry names, and the shared strings have to be complete before a
// cell refers to them. Only an archive that does not open or a failed or missing workbook entry is
// an error; later trouble costs just the part concerned.
std::expected<void, std::string> read_xlsx(std::string_view bytes, TextBudget& out) {
  auto zip = ZipArchive::open(bytes);
  if (!zip) return std::unexpected(zip.error());
  const std::size_t cap = out.max_bytes();
  WorkbookSheets workbook(cap);
  auto read = parse_entry(*zip, "xl/workbook.xml", workbook, out);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(std::string("Cannot find xl/workbook.xml"));

  Relationships relationships(workbook.sheets);
  (void)parse_entry(*zip, "xl/_rels/workbook.xml.rels", relationships, out);
  SharedStrings shared(cap);
  // After an error the table may hold only part of the strings, so it is replaced by an empty one.
  if (!parse_entry(*zip, "xl/sharedStrings.xml", shared, out)) shared = SharedStrings(cap);

  std::size_t position = 0;
  for (const auto& [name, id] : workbook.sheets) {
    if (out.full() || out.markup_spent()) break;
    ++position;
    auto target = relationships.targets.find(id);
    // Without a known target the sheet's place in the workbook names the entry: the third sheet is
    // looked for as "xl/worksheets/sheet3.xml". That is why position also counts sheets that are
    // skipped below.
    const std::string entry = target != relationships.targets.end() && target->second
                                  ? *target->second
                                  : "xl/worksheets/sheet" + std::to_string(position) + ".xml";
    UsedRange range;
    WorksheetRows measure(
        shared, cap,
        [&](std::uint64_t row, std::uint64_t count, const std::vector<CellRun>& cells) {
          range.add(row, count, cells);
        },
        out);
    auto measured = parse_entry(*zip, entry, measure, out);
    if (!measured || !*measured) continue;  // a sheet that cannot be read gets no heading
    // Created only after measuring, because it copies the range and writes the heading at once.
    // With an empty range the sheet comes out as its heading and a blank line.
    SheetWriter writer(out, name, range);
    if (!range.empty) {
      WorksheetRows write(
          shared, cap,
          [&](std::uint64_t row, std::uint64_t count, const std::vector<CellRun>& cells) {
            writer.rows(row, count, cells);
          },
          out);
      (void)parse_entry(*zip, entry, write, out);
    }
    writer.finish();
  }
  return {};
}

// ---- ODS ----

// The tables of content.xml, their rows in runs: a row repeated, each cell repeated across
// columns, nothing expanded.
class OdsTables : public XmlEvents {
 public:
  using TableStart = std::function<bool(std::size_t index, const std::string& name)>;
  using TableEnd = std::function<void(std::size_t index)>;

  // on_start is called when a table opens and may return false to end the pass; on_rows gets each
  // row run that holds a value, and on_end is called when the table closes. The index given to
  // both table callbacks counts tables from 0 in document order.
  OdsTables(std::size_t cap, TableStart on_start, RowsSink on_rows, TableEnd on_end,
            TextBudget& out)
      : cap_(cap),
        on_start_(std::move(on_start)),
        on_rows_(std::move(on_rows)),
        on_end_(std::move(on_end)),
        out_(out),
        text_(cap) {}

  void start(std::string_view name, const char** attributes) override {
    ++depth_;
    // Everything inside a cell is handled apart, so a table nested in a cell is not taken for a
    // sheet or for more rows.
    if (cell_depth_ > 0) return cell_start(name, attributes);
    if (table_depth_ == 0) {
      // Tables are the children of office:spreadsheet, itself inside office:body.
      if (name == "spreadsheet" && depth_ == 3) spreadsheet_ = true;
      if (spreadsheet_ && depth_ == 4 && name == "table") {
        if (!on_start_(tables_, std::string(attribute(attributes, "name")).substr(0, cap_ + 1))) {
          finished_ = true;
          return;
        }
        table_depth_ = depth_;
        row_index_ = 0;
        groups_ = 0;
      }
      return;
    }
    // Rows sit directly in the table or inside open groups. With the table at depth 4 a row is
    // expected at 5, and inside one group at 6.
    const bool in_rows = depth_ == table_depth_ + 1 + groups_;
    if (in_rows &&
        (name == "table-row-group" || name == "table-header-rows" || name == "table-rows")) {
      ++groups_;
    } else if (in_rows && name == "table-row") {
      row_depth_ = depth_;
      rows_ = repeat(attribute(attributes, "number-rows-repeated"));
      column_ = 0;
      cells_.clear();
    } else if (row_depth_ > 0 && depth_ == row_depth_ + 1 &&
               (name == "table-cell" || name == "covered-table-cell")) {
      // Covered cells, hidden under a merged neighbour, are read like others, as they take up
      // columns too.
      cell_depth_ = depth_;
      columns_ = repeat(attribute(attributes, "number-columns-repeated"));
      type_ = attribute(attributes, "value-type");
      number_ = attribute(attributes, "value");
      boolean_ = attribute(attributes, "boolean-value");
      date_ = attribute(attributes, "date-value");
      time_ = attribute(attributes, "time-value");
      paragraphs_ = 0;
      text_.clear();
    }
  }

  void end(std::string_view name) override {
    // The depth of the element being closed; depth_ itself already stands at its parent.
    const int depth = depth_--;
    if (cell_depth_ > 0) {
      if (depth == paragraph_depth_) paragraph_depth_ = 0;
      if (depth != cell_depth_) return;
      cell_depth_ = 0;
      if (auto value = cell()) cells_.push_back({column_, columns_, std::move(*value)});
      // A cell without a value adds no run but still moves the column on by its repeat count, so
      // the cells after it keep their place.
      column_ = saturating_add(column_, columns_);
      return;
    }
    if (depth == row_depth_) {
      row_depth_ = 0;
      // An empty row repeated 1000 times at index 5 costs one addition and puts the next row at
      // 1005.
      if (!cells_.empty()) on_rows_(row_index_, rows_, cells_);
      row_index_ = saturating_add(row_index_, rows_);
    } else if (table_depth_ > 0 && depth == table_depth_) {
      table_depth_ = 0;
      // The counter moves on only after the call, so on_end sees the index that on_start was
      // given.
      on_end_(tables_++);
    } else if (table_depth_ > 0 && depth == table_depth_ + groups_ && groups_ > 0) {
      --groups_;
    } else if (name == "spreadsheet" && depth == 3) {
      spreadsheet_ = false;
    }
  }

  void text(std::string_view text) override {
    if (paragraph_depth_ > 0) text_.append(text);
  }
  bool done() const override { return finished_ || out_.full(); }

 private:
  static std::uint64_t repeat(std::string_view value) {
    // A missing, malformed or zero count means once, so a run never has an empty width or height.
    return std::max<std::uint64_t>(parse_unsigned(value).value_or(1), 1);
  }

  // Inside a cell: its paragraphs (direct children) and, within them, spaces, tabs and line
  // breaks; other elements only pass their text on.
  void cell_start(std::string_view name, const char** attributes) {
    if (paragraph_depth_ == 0) {
      if (name == "p" && depth_ == cell_depth_ + 1) {
        // The line feed goes before the second and later paragraphs, so the text neither starts
        // nor ends with a separator.
        if (paragraphs_++ > 0) text_.append("\n");
        paragraph_depth_ = depth_;
      }
      return;
    }
    // The count comes from the file, so a few bytes could ask for a huge run of spaces; the
    // value's own cap applies as well.
    constexpr std::uint64_t MAX_SPACES = 1024;
    if (name == "s") {
      const auto count = parse_unsigned(attribute(attributes, "c")).value_or(1);
      text_.append(static_cast<std::size_t>(std::min(count, MAX_SPACES)), ' ');
    } else if (name == "tab") {
      text_.append("\t");
    } else if (name == "line-break") {
      text_.append("\n");
    }
  }

  // Numbers, booleans, dates and times come from the cell's attributes, not from the formatted
  // text shown in its paragraphs. A numeric cell whose attribute does not parse has no value.
  // Other types take the paragraphs, and a cell with neither type nor paragraph is empty.
  std::optional<SpreadsheetCell> cell() {
    if (type_ == "float" || type_ == "percentage" || type_ == "currency") {
      if (auto number = parse_double(number_)) return SpreadsheetCell(*number);
      return std::nullopt;
    }
    if (type_ == "boolean") return SpreadsheetCell(boolean_ == "true");
    if (type_ == "date") return SpreadsheetCell(CellIsoDateTime{date_});
    if (type_ == "time") return SpreadsheetCell(CellIsoDuration{time_});
    if (paragraphs_ == 0 && type_.empty()) return std::nullopt;
    return SpreadsheetCell(text_.take());
  }

  std::size_t cap_;
  TableStart on_start_;
  RowsSink on_rows_;
  TableEnd on_end_;
  TextBudget& out_;
  bool spreadsheet_ = false, finished_ = false;
  int depth_ = 0, table_depth_ = 0, groups_ = 0, row_depth_ = 0, cell_depth_ = 0;
  int paragraph_depth_ = 0, paragraphs_ = 0;
  std::size_t tables_ = 0;
  std::uint64_t row_index_ = 0, rows_ = 1, column_ = 0, columns_ = 1;
  std::string type_, number_, boolean_, date_, time_;
  Collected text_;
  std::vector<CellRun> cells_;
};

std::expected<void, std::string> read_ods(std::string_view bytes, TextBudget& out) {
  auto zip = ZipArchive::open(bytes);
  if (!zip) return std::unexpected(zip.error());
  const std::size_t cap = out.max_bytes();
  // First pass: each table's name and used range, as many tables as the budget can head.
  std::vector<std::pair<std::string, UsedRange>> tables;
  std::uint64_t headings = 0;
  OdsTables measure(
      cap,
      [&](std::size_t, const std::string& name) {
        // Returning false ends the pass once the headings alone would overfill the budget; later
        // tables could not appear in the text anyway.
        if (headings > cap) return false;
        headings += 5 + name.size();
        tables.push_back({name, {}});
        return true;
      },
      [&](std::uint64_t row, std::uint64_t count, const std::vector<CellRun>& cells) {
        // The table being read is the last one entered, since its start is reported before its
        // rows.
        tables.back().second.add(row, count, cells);
      },
      [](std::size_t) {}, out);
  auto read = parse_entry(*zip, "content.xml", measure, out);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(std::string("Cannot find content.xml"));

  // Second pass: the rows.
  std::optional<SheetWriter> writer;
  OdsTables write(
      cap,
      [&](std::size_t index, const std::string&) {
        // The second pass meets the tables in the same order, so the index finds the range
        // measured for each. It stops where the first pass stopped or once the text is full.
        if (index >= tables.size() || out.full()) return false;
        // Constructing the writer puts out the heading, so this has to come before any row of the
        // table.
        writer.emplace(out, tables[index].first, tables[index].second);
        return true;
      },
      [&](std::uint64_t row, std::uint64_t count, const std::vector<CellRun>& cells) {
        writer->rows(row, count, cells);
      },
      [&](std::size_t) {
        writer->finish();
        writer.reset();
      },
      out);
  (void)parse_entry(*zip, "content.xml", write, out);
  return {};
}

// ---- XLS ----

std::string freexl_message(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND:
      return "File not found";
    case FREEXL_INSUFFICIENT_MEMORY:
      return "Insufficient memory";
    case FREEXL_INVALID_CFBF_HEADER:
      return "Invalid file header: not an XLS workbook";
    case FREEXL_CFBF_READ_ERROR:
      return "Read error";
    case FREEXL_BIFF_INVALID_BOF:
      return "Invalid workbook stream";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return "No workbook stream found";
    case FREEXL_CRAFTED_FILE:
      return "The workbook is severely corrupted";
    default:
      return "Cannot read XLS workbook (freexl error " + std::to_string(code) + ")";
  }
}

// The valued cells of one row of the active sheet.
std::vector<CellRun> xls_row(const void* handle, unsigned row, unsigned short columns) {
  std::vector<CellRun> cells;
  // The cells come out in ascending column order, as the used range and the writer need.
  for (unsigned short c = 0; c < columns; ++c) {
    FreeXL_CellValue value;
    if (freexl_get_cell_value(handle, row, c, &value) != FREEXL_OK) continue;
    // text_value is meaningful only for the text and date types, so only those cases below use
    // `text`.
    const char* text = value.value.text_value ? value.value.text_value : "";
    switch (value.type) {
      case FREEXL_CELL_INT:
        cells.push_back({c, 1, static_cast<std::int64_t>(value.value.int_value)});
        break;
      case FREEXL_CELL_DOUBLE:
        cells.push_back({c, 1, value.value.double_value});
        break;
      case FREEXL_CELL_TEXT:
      case FREEXL_CELL_SST_TEXT:
        cells.push_back({c, 1, std::string(text)});
        break;
      case FREEXL_CELL_DATE:
      case FREEXL_CELL_DATETIME:
      case FREEXL_CELL_TIME:
        // freexl hands dates and times over as text already, and that text is passed on.
        cells.push_back({c, 1, CellIsoDateTime{text}});
        break;
      default:
        break;
    }
  }
  return cells;
}

// freexl reads only from a path: the bytes go to an anonymous in-memory file, read through its
// descriptor's /proc entry.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("nusk-xls", MFD_CLOEXEC)) {
    // A write may take only part of the data, so the rest is offered again until none is left. A
    // failure closes the descriptor and sets it to -1, which ok() reports and the destructor
    // respects.
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The path names this process's own descriptor, so it works only here and only while the object
  // lives.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

std::expected<void, std::string> read_xls_here(std::string_view bytes, TextBudget& out) {
  // freexl keeps 16 bytes for every declared cell: allow what a file of this size could
  // plausibly fill, and a floor for small ones.
  auto declared = xls_declared_cells(bytes);
  if (!declared) return std::unexpected(declared.error());
  // A file of 1000 bytes may declare 262144 + 16000 = 278144 cells. The check comes before
  // freexl_open, since afterwards the memory would already be taken.
  const std::uint64_t allowed = (std::uint64_t{1} << 18) + 16 * std::uint64_t{bytes.size()};
  if (*declared > allowed) {
    return std::unexpected("The workbook declares " + std::to_string(*declared) +
                           " cells, far more than it holds");
  }
  MemoryFile file(bytes);
  if (!file.ok()) return std::unexpected(std::string("Read error"));
  const void* handle = nullptr;
  const int code = freexl_open(file.path().c_str(), &handle);
  if (code != FREEXL_OK) {
    // A failed open may still have set the handle, which then has to be released.
    if (handle) freexl_close(handle);
    return std::unexpected(freexl_message(code));
  }
  unsigned int count = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) == FREEXL_OK) {
    // Sheet indexes are unsigned short: a larger i would wrap in the cast below and read the first
    // sheets again. The wider loop variable lets the comparison end the loop.
    for (unsigned int i = 0; i < count && i <= std::numeric_limits<unsigned short>::max(); ++i) {
      if (out.full()) break;
      const auto index = static_cast<unsigned short>(i);
      const char* name = nullptr;
      if (freexl_get_worksheet_name(handle, index, &name) != FREEXL_OK) name = "";
      unsigned int rows = 0;
      unsigned short columns = 0;
      // Selecting comes first, because the dimensions and the cell reads that follow refer to the
      // active sheet. A sheet that fails here is left out without a heading.
      if (freexl_select_active_worksheet(handle, index) != FREEXL_OK ||
          freexl_worksheet_dimensions(handle, &rows, &columns) != FREEXL_OK) {
        continue;
      }
      UsedRange range;
      // This pass covers every declared row, while the writing pass below can stop as soon as the
      // text is full.
      for (unsigned int r = 0; r < rows; ++r) range.add(r, 1, xls_row(handle, r, columns));
      SheetWriter writer(out, name ? name : "", range);
      for (unsigned int r = 0; r < rows && !out.full(); ++r) {
        writer.rows(r, 1, xls_row(handle, r, columns));
      }
      writer.finish();
    }
  }
  freexl_close(handle);
  return {};
}

// freexl is not safe on crafted files (fuzzing found writes past its own buffers), so it
// reads in a child process; what the child wrote comes back as text.
std::expected<void, std::string> read_xls(std::string_view bytes, TextBudget& out) {
  IsolationLimits limits;
  // What the budget can still take, counting its one byte of overshoot. With a bound of 100 and 30
  // bytes held, room is 71 and the child's budget 70, which again stops at 71 bytes. The std::min
  // keeps the subtraction from wrapping.
  const std::size_t room = out.max_bytes() + 1 - std::min(out.text().size(), out.max_bytes() + 1);
  limits.max_output = room;
  auto text = run_isolated(limits, [&]() -> std::expected<std::string, std::string> {
    TextBudget local(room == 0 ? 0 : room - 1);
    if (auto read = read_xls_here(bytes, local); !read) return std::unexpected(read.error());
    return local.take();
  });
  // Covers both the reader's own message and a child that did not finish; nothing has been added
  // to `out` by then.
  if (!text) return std::unexpected(text.error());
  out.append(*text);
  return {};
}

}  // namespace

// The extension is compared exactly, in lower case and without a dot. When an error is returned no
// text has been added to `out`, though part of its markup allowance may be spent.
std::expected<void, std::string> workbook_text(std::string_view bytes, const std::string& extension,
                                               TextBudget& out) {
  if (extension == "xlsx") return read_xlsx(bytes, out);
  if (extension == "ods") return read_ods(bytes, out);
  if (extension == "xls") return read_xls(bytes, out);
  return std::unexpected("Unsupported spreadsheet format: " + extension);
}

}  // namespace nusk::docs
