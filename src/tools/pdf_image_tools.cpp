// read_pdf (text of a PDF inside the allowed folders, optionally a page range) and read_image
// (a fixed answer: image description is not part of this program).
#include <nlohmann/json.hpp>

#include <charconv>

#include "common/utf8.hpp"
#include "docs/pdf_text.hpp"
#include "records/text.hpp"
#include "tools/args.hpp"
#include "tools/path_guard.hpp"
#include "tools/pdf_tools.hpp"
#include "tools/private_files.hpp"
#include "tools/registry.hpp"

namespace nusk::tools {

namespace {

// Counted in characters, not bytes. The truncation notice in read_pdf spells out the same number,
// so the two must change together.
constexpr std::size_t PDF_RESULT_CHARS = 50000;

// Takes one optional "+" and then digits alone: "+2" gives 2, "++2" and "2x" give none. The sign
// is removed by hand because from_chars does not accept it. A number too large for 64 bits also
// gives none instead of wrapping.
std::optional<std::uint64_t> page_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Returns at least one page, since text without a form feed, even empty text, is one page. "a\fb"
// gives "a" and "b", and a form feed at the very end would add an empty last page. The views point
// into text, so it must stay alive while they are used.
std::vector<std::string_view> split_pages(std::string_view text) {
  std::vector<std::string_view> pages;
  std::size_t start = 0;
  while (true) {
    auto feed = text.find('\f', start);
    if (feed == std::string_view::npos) {
      pages.push_back(text.substr(start));
      return pages;
    }
    pages.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
}

std::string read_pdf(const ToolContext& context, const nlohmann::json& args, std::stop_token) {
  auto requested = string_arg(args, "path");
  if (!requested || requested->empty()) return "Error: 'path' parameter is required.";
  auto file = resolve_allowed_path(*requested, context.config);
  if (!file) return "Error: " + file.error();
  if (!file->is_regular_file()) return "File not found: " + *requested;
  // The bytes come from the file the guard opened, not from a second opening of the path, so a
  // path swapped in the meantime changes nothing.
  auto bytes = file->read_all(MAX_TOOL_READ_BYTES);
  if (!bytes) return "PDF extraction failed: " + bytes.error();
  // Enough text for the cut below, whatever the width of its characters.
  constexpr std::size_t BUDGET = 4 * PDF_RESULT_CHARS + 4;
  std::string result;
  auto pages_arg = string_arg(args, "pages");
  if (!pages_arg || pages_arg->empty()) {
    auto text = docs::pdf_text(*bytes, BUDGET);
    if (!text) return "PDF extraction failed: " + text.error();
    result = std::move(*text);
  } else {
    auto counted = docs::pdf_pages(*bytes, 0, 0, 0);  // the page count alone
    if (!counted) return "PDF extraction failed: " + counted.error();
    // The count has to be known before parsing, because "end" stands for it. The error is already
    // a full sentence and is returned without a prefix.
    auto range = parse_page_range(*pages_arg, counted->count);
    if (!range) return range.error();
    auto [first, last] = *range;
    // On five pages "7" and "7-9" get this answer, but "7-end" becomes 7 to 5 and has already been
    // refused as an invalid range.
    if (first > counted->count) {
      return "Page " + std::to_string(first) + " out of range. Document has " +
             std::to_string(counted->count) + " page(s).";
    }
    // An end past the document is cut back, not refused: "1-999" on five pages reads 1 to 5.
    last = std::min<std::uint64_t>(last, counted->count);
    auto selected = docs::pdf_pages(*bytes, first, last, BUDGET);
    if (!selected) return "PDF extraction failed: " + selected.error();
    // Form feeds become visible page breaks only on this path; reading the whole document leaves
    // them in the text.
    const auto pages = split_pages(selected->text);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (i > 0) result += "\n\n--- Page Break ---\n\n";
      result += pages[i];
    }
  }
  // BUDGET is 4 * 50000 + 4 = 200004, room for 50001 characters of four bytes each, one more than
  // the limit, so overlong text still shows here as too long.
  if (utf8_length(result) <= PDF_RESULT_CHARS) return result;
  return std::string(utf8_prefix_chars(result, PDF_RESULT_CHARS)) +
         "\n\n[... truncated at 50000 characters]";
}

std::string read_image(const ToolContext&, const nlohmann::json&, std::stop_token) {
  return "Tool not yet implemented: read_image. This capability is coming soon.";
}

}  // namespace

// Splits at the first dash, so "-3" has an empty first part and "1-2-3" a second part of "2-3";
// both fail in page_number. The result satisfies 1 <= first <= last, but neither is checked
// against page_count: the caller does that.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_page_range(
    std::string_view pages, std::size_t page_count) {
  const std::string trimmed(trim_unicode_whitespace(pages));
  const std::string usage = "Invalid page range: '" + trimmed + "'. Use '3', '1-5', or '1-end'.";
  if (auto dash = trimmed.find('-'); dash != std::string::npos) {
    auto first = page_number(trim_unicode_whitespace(std::string_view(trimmed).substr(0, dash)));
    const std::string_view second_text =
        trim_unicode_whitespace(std::string_view(trimmed).substr(dash + 1));
    std::optional<std::uint64_t> last = lowercase_text(second_text) == "end"
                                            ? std::optional<std::uint64_t>(page_count)
                                            : page_number(second_text);
    if (!first || !last || *first < 1 || *first > *last) return std::unexpected(usage);
    return std::pair{*first, *last};
  }
  auto page = page_number(trimmed);
  if (!page) return std::unexpected(usage);
  // Zero alone gets its own message, while a range starting at zero, such as "0-2", gets the usage
  // text above.
  if (*page == 0)
    return std::unexpected("Invalid page range: '" + trimmed + "'. Pages start at 1.");
  return std::pair{*page, *page};
}

std::vector<ToolDefinition> pdf_tool_definitions() {
  return {{"read_pdf",
           "Extract text content from a PDF file (scoped to allowed directories).",
           {{"path", "Path to the PDF file", ParamType::String, true},
            {"pages", "Page range: \"3\", \"1-5\", or \"3-end\". Omit to read all pages.",
             ParamType::String, false}},
           read_pdf}};
}

std::vector<ToolDefinition> image_tool_definitions() {
  return {{"read_image",
           "Describe or extract text from an image file.",
           {{"path", "Path to the image file", ParamType::String, true},
            {"task", "\"describe\" or \"ocr\" (default: \"describe\")", ParamType::String, false}},
           read_image}};
}

}  // namespace nusk::tools
