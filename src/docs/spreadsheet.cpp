#include "docs/spreadsheet.hpp"

#include <freexl.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "docs/zip_archive.hpp"

namespace nusk::docs {

namespace {

// Cells by (row, column), zero-based; only cells that hold a value.
using CellMap = std::map<std::pair<std::uint64_t, std::uint64_t>, SpreadsheetCell>;

std::optional<SheetRows> used_range(const CellMap& cells) {
  if (cells.empty()) return SheetRows{};
  std::uint64_t first_row = cells.begin()->first.first, last_row = cells.rbegin()->first.first;
  std::uint64_t first_col = std::numeric_limits<std::uint64_t>::max(), last_col = 0;
  for (const auto& [at, cell] : cells) {
    first_col = std::min(first_col, at.second);
    last_col = std::max(last_col, at.second);
  }
  const std::uint64_t height = last_row - first_row + 1, width = last_col - first_col + 1;
  if (width > MAX_SHEET_CELLS || height > MAX_SHEET_CELLS / width) return std::nullopt;
  SheetRows rows(height, std::vector<SpreadsheetCell>(width));
  for (const auto& [at, cell] : cells) rows[at.first - first_row][at.second - first_col] = cell;
  return rows;
}

// The element's name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (auto c : node.children()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

std::string_view attribute_local(const pugi::xml_node& node, std::string_view name) {
  for (auto a : node.attributes()) {
    std::string_view full = a.name();
    auto colon = full.find(':');
    if ((colon == std::string_view::npos ? full : full.substr(colon + 1)) == name) {
      return a.value();
    }
  }
  return {};
}

std::expected<pugi::xml_document, std::string> parse_xml(const std::string& text) {
  pugi::xml_document document;
  auto result = document.load_buffer(text.data(), text.size());
  if (!result) return std::unexpected(std::string("XML error: ") + result.description());
  return document;
}

std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text of all descendants named `text_name`, in document order, without recursion.
std::string descendant_text(const pugi::xml_node& root, std::string_view text_name,
                            std::string_view skip_name) {
  std::string out;
  std::vector<pugi::xml_node> stack{root};
  while (!stack.empty()) {
    auto node = stack.back();
    stack.pop_back();
    if (node != root && local_name(node) == skip_name) continue;
    if (node != root && local_name(node) == text_name) {
      out += node.text().get();
      continue;
    }
    std::vector<pugi::xml_node> children;
    for (auto c : node.children()) {
      if (c.type() == pugi::node_element) children.push_back(c);
    }
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return out;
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

// "B12" as (11, 1); none when the reference is malformed.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cell_reference(std::string_view ref) {
  std::uint64_t col = 0, row = 0;
  std::size_t i = 0;
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && i < 4; ++i) {
    col = col * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
  }
  if (i == 0 || i == ref.size()) return std::nullopt;
  auto [end, error] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  if (error != std::errc() || end != ref.data() + ref.size() || row == 0) return std::nullopt;
  return std::pair{row - 1, col - 1};
}

std::string xl_target(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

std::optional<SpreadsheetCell> xlsx_cell(const pugi::xml_node& c,
                                         const std::vector<std::string>& shared) {
  std::string_view type = c.attribute("t").value();
  if (type == "inlineStr") return SpreadsheetCell(descendant_text(child(c, "is"), "t", "rPh"));
  auto v = child(c, "v");
  if (!v) return std::nullopt;
  std::string_view text = v.text().get();
  if (type == "s") {
    std::size_t index = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (error != std::errc() || index >= shared.size()) return std::nullopt;
    return SpreadsheetCell(shared[index]);
  }
  if (type == "str") return SpreadsheetCell(std::string(text));
  if (type == "b") return SpreadsheetCell(text == "1" || text == "true");
  if (type == "e") {
    if (auto kind = error_kind(text)) return SpreadsheetCell(*kind);
    return SpreadsheetCell(std::string(text));
  }
  if (auto number = parse_double(text)) return SpreadsheetCell(*number);
  return SpreadsheetCell(std::string(text));
}

std::optional<SheetRows> xlsx_sheet(const ZipArchive& zip, const std::string& entry,
                                    const std::vector<std::string>& shared) {
  auto text = zip.read(entry);
  if (!text || !*text) return std::nullopt;
  auto document = parse_xml(**text);
  if (!document) return std::nullopt;
  CellMap cells;
  auto data = child(child(*document, "worksheet"), "sheetData");
  std::uint64_t next_row = 0;
  for (auto row : data.children()) {
    if (local_name(row) != "row") continue;
    std::uint64_t row_index = next_row;
    if (auto r = row.attribute("r"); r && r.as_ullong() > 0) row_index = r.as_ullong() - 1;
    next_row = row_index + 1;
    std::uint64_t next_col = 0;
    for (auto c : row.children()) {
      if (local_name(c) != "c") continue;
      auto at = std::pair{row_index, next_col};
      if (auto ref = c.attribute("r")) {
        if (auto parsed = cell_reference(ref.value())) at = *parsed;
      }
      next_col = at.second + 1;
      if (auto cell = xlsx_cell(c, shared)) cells[at] = std::move(*cell);
    }
  }
  return used_range(cells);
}

std::expected<std::vector<Sheet>, std::string> read_xlsx(const std::filesystem::path& path) {
  auto zip = ZipArchive::open(path);
  if (!zip) return std::unexpected(zip.error());
  auto workbook_text = zip->read("xl/workbook.xml");
  if (!workbook_text) return std::unexpected(workbook_text.error());
  if (!*workbook_text) return std::unexpected(std::string("Cannot find xl/workbook.xml"));
  auto workbook = parse_xml(**workbook_text);
  if (!workbook) return std::unexpected(workbook.error());

  std::map<std::string, std::string> targets;
  if (auto rels = zip->read("xl/_rels/workbook.xml.rels"); rels && *rels) {
    if (auto document = parse_xml(**rels)) {
      for (auto r : child(*document, "Relationships").children()) {
        targets[r.attribute("Id").value()] = xl_target(r.attribute("Target").value());
      }
    }
  }
  std::vector<std::string> shared;
  if (auto strings = zip->read("xl/sharedStrings.xml"); strings && *strings) {
    if (auto document = parse_xml(**strings)) {
      for (auto si : child(*document, "sst").children()) {
        if (local_name(si) == "si") shared.push_back(descendant_text(si, "t", "rPh"));
      }
    }
  }
  std::vector<Sheet> sheets;
  std::size_t position = 0;
  for (auto sheet : child(child(*workbook, "workbook"), "sheets").children()) {
    if (local_name(sheet) != "sheet") continue;
    ++position;
    std::string entry;
    auto target = targets.find(std::string(attribute_local(sheet, "id")));
    entry = target != targets.end() ? target->second
                                    : "xl/worksheets/sheet" + std::to_string(position) + ".xml";
    sheets.push_back({sheet.attribute("name").value(), xlsx_sheet(*zip, entry, shared)});
  }
  return sheets;
}

// ---- ODS ----

std::string ods_paragraph_text(const pugi::xml_node& p) {
  constexpr std::uint64_t MAX_SPACES = 1024;
  std::string out;
  std::vector<pugi::xml_node> stack;
  for (auto c = p.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  while (!stack.empty()) {
    auto node = stack.back();
    stack.pop_back();
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      out += node.value();
      continue;
    }
    auto name = local_name(node);
    if (name == "s") {
      auto count = std::min<std::uint64_t>(node.attribute("text:c").as_ullong(1), MAX_SPACES);
      out.append(count, ' ');
    } else if (name == "tab") {
      out += '\t';
    } else if (name == "line-break") {
      out += '\n';
    } else {
      for (auto c = node.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
    }
  }
  return out;
}

std::optional<SpreadsheetCell> ods_cell(const pugi::xml_node& cell) {
  std::string_view type = attribute_local(cell, "value-type");
  if (type == "float" || type == "percentage" || type == "currency") {
    if (auto number = parse_double(attribute_local(cell, "value"))) return SpreadsheetCell(*number);
    return std::nullopt;
  }
  if (type == "boolean") return SpreadsheetCell(attribute_local(cell, "boolean-value") == "true");
  if (type == "date") {
    return SpreadsheetCell(CellIsoDateTime{std::string(attribute_local(cell, "date-value"))});
  }
  if (type == "time") {
    return SpreadsheetCell(CellIsoDuration{std::string(attribute_local(cell, "time-value"))});
  }
  std::string text;
  bool any = false;
  for (auto p : cell.children()) {
    if (local_name(p) != "p") continue;
    if (any) text += '\n';
    text += ods_paragraph_text(p);
    any = true;
  }
  if (!any && type.empty()) return std::nullopt;
  return SpreadsheetCell(std::move(text));
}

std::uint64_t repeat_count(const pugi::xml_node& node, std::string_view name) {
  auto value = attribute_local(node, name);
  std::uint64_t n = 1;
  if (!value.empty()) std::from_chars(value.data(), value.data() + value.size(), n);
  return std::max<std::uint64_t>(n, 1);
}

std::optional<SheetRows> ods_table(const pugi::xml_node& table) {
  CellMap cells;
  std::uint64_t row_index = 0;
  // Rows may sit inside row groups and header-row blocks; walked without recursion.
  std::vector<pugi::xml_node> stack;
  for (auto c = table.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  while (!stack.empty()) {
    auto node = stack.back();
    stack.pop_back();
    auto name = local_name(node);
    if (name == "table-row-group" || name == "table-header-rows" || name == "table-rows") {
      for (auto c = node.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
      continue;
    }
    if (name != "table-row") continue;
    const std::uint64_t rows = repeat_count(node, "number-rows-repeated");
    std::vector<std::pair<std::uint64_t, SpreadsheetCell>> row_cells;
    std::uint64_t col = 0;
    for (auto cell : node.children()) {
      auto cell_name = local_name(cell);
      if (cell_name != "table-cell" && cell_name != "covered-table-cell") continue;
      const std::uint64_t repeat = repeat_count(cell, "number-columns-repeated");
      if (auto value = ods_cell(cell)) {
        if (repeat > MAX_SHEET_CELLS) return std::nullopt;
        for (std::uint64_t k = 0; k < repeat; ++k) row_cells.emplace_back(col + k, *value);
      }
      col += repeat;
    }
    if (!row_cells.empty()) {
      if (rows > MAX_SHEET_CELLS || rows * row_cells.size() > MAX_SHEET_CELLS) return std::nullopt;
      for (std::uint64_t r = 0; r < rows; ++r) {
        for (const auto& [c, value] : row_cells) cells[{row_index + r, c}] = value;
      }
      if (cells.size() > MAX_SHEET_CELLS) return std::nullopt;
    }
    row_index += rows;
  }
  return used_range(cells);
}

std::expected<std::vector<Sheet>, std::string> read_ods(const std::filesystem::path& path) {
  auto zip = ZipArchive::open(path);
  if (!zip) return std::unexpected(zip.error());
  auto content = zip->read("content.xml");
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::unexpected(std::string("Cannot find content.xml"));
  auto document = parse_xml(**content);
  if (!document) return std::unexpected(document.error());
  auto spreadsheet = child(child(child(*document, "document-content"), "body"), "spreadsheet");
  std::vector<Sheet> sheets;
  for (auto table : spreadsheet.children()) {
    if (local_name(table) != "table") continue;
    sheets.push_back({std::string(attribute_local(table, "name")), ods_table(table)});
  }
  return sheets;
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

std::optional<SheetRows> xls_sheet(const void* handle, unsigned short index) {
  if (freexl_select_active_worksheet(handle, index) != FREEXL_OK) return std::nullopt;
  unsigned int rows = 0;
  unsigned short columns = 0;
  if (freexl_worksheet_dimensions(handle, &rows, &columns) != FREEXL_OK) return std::nullopt;
  CellMap cells;
  for (unsigned int r = 0; r < rows; ++r) {
    for (unsigned short c = 0; c < columns; ++c) {
      FreeXL_CellValue value;
      if (freexl_get_cell_value(handle, r, c, &value) != FREEXL_OK) continue;
      switch (value.type) {
        case FREEXL_CELL_INT:
          cells[{r, c}] = static_cast<std::int64_t>(value.value.int_value);
          break;
        case FREEXL_CELL_DOUBLE:
          cells[{r, c}] = value.value.double_value;
          break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
          cells[{r, c}] = std::string(value.value.text_value ? value.value.text_value : "");
          break;
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
          cells[{r, c}] = CellIsoDateTime{value.value.text_value ? value.value.text_value : ""};
          break;
        default:
          break;
      }
    }
  }
  return used_range(cells);
}

std::expected<std::vector<Sheet>, std::string> read_xls(const std::filesystem::path& path) {
  const void* handle = nullptr;
  int code = freexl_open(path.c_str(), &handle);
  if (code != FREEXL_OK) {
    if (handle) freexl_close(handle);
    return std::unexpected(freexl_message(code));
  }
  std::vector<Sheet> sheets;
  unsigned int count = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) == FREEXL_OK) {
    for (unsigned int i = 0; i < count && i <= std::numeric_limits<unsigned short>::max(); ++i) {
      const auto index = static_cast<unsigned short>(i);
      const char* name = nullptr;
      if (freexl_get_worksheet_name(handle, index, &name) != FREEXL_OK) name = "";
      sheets.push_back({name ? name : "", xls_sheet(handle, index)});
    }
  }
  freexl_close(handle);
  return sheets;
}

}  // namespace

std::expected<std::vector<Sheet>, std::string> read_workbook(const std::filesystem::path& path,
                                                             const std::string& extension) {
  if (extension == "xlsx") return read_xlsx(path);
  if (extension == "ods") return read_ods(path);
  if (extension == "xls") return read_xls(path);
  return std::unexpected("Unsupported spreadsheet format: " + extension);
}

}  // namespace nusk::docs
