/*
 * Checks read_pdf from the outside and parse_page_range directly. The PdfTool tests write
 * generated PDFs into the fixture's home folder and call the tool by name, so argument handling,
 * path guard, extraction and page joining are all exercised; the PageRange test needs no files.
 */
#include "tools/pdf_tools.hpp"
#include "docs/testing_pdf.hpp"
#include "tools/testing.hpp"

namespace nusk::tools {
namespace {

class PdfTool : public testing::ToolsTest {};

TEST_F(PdfTool, PagesRangesAndErrors) {
  const auto pdf = write(home() / "five.pdf",
                         docs::testing::pdf_with_pages({"one", "two", "three", "four", "five"}));
  const std::string path = pdf.string();
  // Each page's text ends in its own line feed, and the separator starts with two more, which
  // makes three in a row before the break line.
  const std::string joined =
      "three\n\n\n--- Page Break ---\n\nfour\n\n\n--- Page Break ---\n\nfive\n";
  auto page = [&](const std::string& text) {
    return call("read_pdf", {{"path", path}, {"pages", text}});
  };
  EXPECT_EQ(page("3-end"), joined);
  EXPECT_EQ(page(" 3 - END "), joined);
  EXPECT_EQ(page("+2"), "two\n");
  EXPECT_EQ(page("7"), "Page 7 out of range. Document has 5 page(s).");
  EXPECT_NE(page("1-999").find("one\n\n\n--- Page Break ---\n\ntwo"), std::string::npos);
  auto whole = call("read_pdf", {{"path", path}});
  // Without a page range the form feeds stay as they are and no page-break text is put in.
  EXPECT_NE(whole.find('\f'), std::string::npos);
  EXPECT_EQ(whole.find("Page Break"), std::string::npos);
  // A folder passes the path guard here and is then turned away because it is not a regular file.
  EXPECT_EQ(call("read_pdf", {{"path", home().string()}}), "File not found: " + home().string());
  const auto broken = write(home() / "broken.pdf", "not a pdf");
  EXPECT_EQ(call("read_pdf", {{"path", broken.string()}}),
            "PDF extraction failed: Could not open the PDF document");
  EXPECT_EQ(call("read_pdf", {}), "Error: 'path' parameter is required.");
}

TEST_F(PdfTool, LongTextIsCutAfterFiftyThousandCharacters) {
  std::string lines;
  // One page holds 280 * 101 = 28280 characters, so two make 56560, past the limit of 50000.
  for (int i = 0; i < 280; ++i) lines += std::string(100, 'a') + "\n";
  const auto pdf = write(home() / "long.pdf", docs::testing::pdf_with_pages({lines, lines}));
  const auto text = call("read_pdf", {{"path", pdf.string()}});
  ASSERT_TRUE(text.ends_with("\n\n[... truncated at 50000 characters]")) << text.substr(0, 100);
  // The text is plain ASCII, so the size in bytes equals the number of characters kept plus the
  // notice.
  EXPECT_EQ(text.size(), 50000 + std::string("\n\n[... truncated at 50000 characters]").size());
}

TEST(PageRange, Parsing) {
  const std::pair<const char*, const char*> errors[] = {
      {"0", "Invalid page range: '0'. Pages start at 1."},
      {"0-2", "Invalid page range: '0-2'. Use '3', '1-5', or '1-end'."},
      {"4-2", "Invalid page range: '4-2'. Use '3', '1-5', or '1-end'."},
      {" x ", "Invalid page range: 'x'. Use '3', '1-5', or '1-end'."},
      {"-3", "Invalid page range: '-3'. Use '3', '1-5', or '1-end'."},
      {"3-", "Invalid page range: '3-'. Use '3', '1-5', or '1-end'."},
      {"   ", "Invalid page range: ''. Use '3', '1-5', or '1-end'."},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(parse_page_range(text, 5).error(), message);
  // "End" in mixed case resolves to the page count passed in, here 5.
  EXPECT_EQ(*parse_page_range("2-End", 5), (std::pair<std::uint64_t, std::uint64_t>{2, 5}));
}

}  // namespace
}  // namespace nusk::tools
