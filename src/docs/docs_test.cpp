#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "common/uuid.hpp"
#include "docs/document_text.hpp"
#include "docs/html_text.hpp"
#include "docs/testing_pdf.hpp"

namespace nusk::docs {
namespace {

namespace fs = std::filesystem;

class DocumentText : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nusk-docs-" + uuid_v4());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }

  fs::path zip_file(const std::string& name, const std::map<std::string, std::string>& entries) {
    const fs::path path = dir_ / name;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [entry, text] : entries) {
      zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
      zip_file_add(archive, entry.c_str(), source, ZIP_FL_OVERWRITE);
    }
    zip_close(archive);  // the buffers are read here, while `entries` still holds them
    return path;
  }

  std::string text(const fs::path& path, std::size_t max_bytes = 1u << 20) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto out = extract_document_text(bytes, lowered_extension(path), max_bytes);
    return out ? *out : "ERROR " + out.error();
  }

  fs::path dir_;
};

constexpr const char* DOCX_BODY =
    "<w:document><w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r>"
    "<w:t xml:space=\"preserve\">a &amp; b</w:t></w:r></w:p><w:tbl><w:tr></w:tr></w:tbl>"
    "</w:body></w:document>";

TEST_F(DocumentText, WordDocuments) {
  EXPECT_EQ(text(zip_file("REPORT.DOCX", {{"word/document.xml", DOCX_BODY}})),
            "Hello\na &amp; b\n");
  EXPECT_EQ(text(zip_file("empty.docx", {{"word/document.xml", "<w:body><w:t></w:t></w:body>"}})),
            "ERROR Could not extract text from DOCX");
  EXPECT_EQ(text(zip_file("other.docx", {{"x.xml", "<a/>"}})),
            "ERROR Could not extract text from DOCX");
  EXPECT_EQ(text(file("fake.docx", "plain")), "ERROR Not a valid DOCX: Not a zip archive");
  EXPECT_EQ(text(file(".docx", "dot file")), "dot file");
}

TEST_F(DocumentText, Workbooks) {
  const std::string xlsx_expected = "## Data\n1\tx\n2.5\ttrue\n\n## Empty\n\n";
  auto xlsx = zip_file(
      "book.xlsx",
      {{"xl/workbook.xml",
        "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Data\" r:id=\"rId1\"/>"
        "<sheet name=\"Empty\" r:id=\"rId2\"/><sheet name=\"Lost\" "
        "r:id=\"rId3\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet2.xml\"/>"
        "<Relationship Id=\"rId3\" Target=\"worksheets/missing.xml\"/></Relationships>"},
       {"xl/sharedStrings.xml", "<sst><si><t>x</t></si></sst>"},
       {"xl/worksheets/sheet1.xml",
        "<worksheet><sheetData><row r=\"2\"><c r=\"B2\"><v>1</v></c><c r=\"C2\" "
        "t=\"s\"><v>0</v></c>"
        "</row><row r=\"3\"><c r=\"B3\"><v>2.5</v></c><c r=\"C3\" t=\"b\"><v>1</v></c></row>"
        "</sheetData></worksheet>"},
       {"xl/worksheets/sheet2.xml", "<worksheet><sheetData/></worksheet>"}});
  EXPECT_EQ(text(xlsx), xlsx_expected);

  auto ods = zip_file(
      "book.ods",
      {{"content.xml",
        "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\">"
        "<office:body><office:spreadsheet><table:table table:name=\"Data\">"
        "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell/></table:table-row>"
        "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"3\"/>"
        "<table:table-cell table:number-columns-repeated=\"5000000\"/>"
        "<table:table-cell office:value-type=\"string\"><text:p>a<text:s text:c=\"2\"/>b</text:p>"
        "</table:table-cell></table:table-row>"
        "<table:table-row "
        "table:number-rows-repeated=\"1048570\"><table:table-cell/></table:table-row>"
        "</table:table></office:spreadsheet></office:body></office:document-content>"}});
  // A used range of millions of columns is written only as far as the text can take.
  const std::string wide = text(ods, 4096);
  EXPECT_TRUE(wide.starts_with("## Data\n3\t\t\t")) << wide.substr(0, 40);
  EXPECT_EQ(wide.size(), 4097u);
  EXPECT_EQ(wide.find_first_not_of('\t', 10), std::string::npos);

  const fs::path xls = fs::path(NUSK_DOCS_TESTDATA) / "small.xls";
  EXPECT_EQ(text(xls), "## Data\n1\tx\n2.5\ttrue\n\n## Empty\n\n");
  EXPECT_EQ(text(file("bad.xls", "nope")).rfind("ERROR Spreadsheet error: ", 0), 0u);
  EXPECT_EQ(text(file("bad.xlsx", "nope")), "ERROR Spreadsheet error: Not a zip archive");
  EXPECT_EQ(text(file("book.xlsm", "\xff\xfe")).rfind("ERROR Cannot read file as text: ", 0), 0u);
}

TEST_F(DocumentText, PdfHtmlAndText) {
  EXPECT_EQ(text(file("two.pdf", testing::pdf_with_pages({"first", "second"}))),
            "first\n\fsecond\n");
  EXPECT_EQ(text(file("bad.pdf", "%PDF-garbage")),
            "ERROR PDF extraction error: Could not open the PDF document");
  EXPECT_EQ(text(file("Notes.Html",
                      "<html><head><title>T</title><script>x()</script></head>"
                      "<body><h1>Head</h1><p>One <b>two</b></p><ul><li>a</li><li>b</li>"
                      "</ul></body></html>")),
            "# Head\n\nOne two\n\n* a\n* b\n");
  EXPECT_EQ(text(file("data.csv", "a,b\n")), "a,b\n");
  EXPECT_EQ(text(file("image.png", "\x89PNG\xff")),
            "ERROR Cannot read file as text: stream did not contain valid UTF-8");
  EXPECT_EQ(lowered_extension("archive.tar.GZ"), "gz");
  EXPECT_EQ(lowered_extension(".."), "");
}

TEST(HtmlText, WrapsAtTheWidthAndSurvivesDeepNesting) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
  auto wrapped = html_to_plain_text("<p>" + words + "</p>", 40);
  for (std::size_t start = 0, end; (end = wrapped.find('\n', start)) != std::string::npos;
       start = end + 1) {
    EXPECT_LE(end - start, 40u);
  }
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "<div>";
  EXPECT_EQ(html_to_plain_text(deep + "x", 120), "x\n");
}

}  // namespace
}  // namespace nusk::docs
