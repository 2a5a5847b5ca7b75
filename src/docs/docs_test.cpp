/*
 * These tests run the extractors end to end: the fixture writes small documents into its own
 * temporary directory, and text() reads one back, picks the extension and calls
 * extract_document_text. It folds a failure into a string starting with "ERROR ", so one
 * comparison covers both outcomes. Expected strings are exact where the result is fixed and
 * prefixes where a library message or a size limit decides the rest. The size-limit test adds a
 * forked child with a capped address space, so a reader that allocates too much ends in a failed
 * comparison instead of taking the test process down.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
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
    // A fresh UUID keeps tests that run at the same time out of each other's directory, which
    // TearDown removes whole.
    dir_ = fs::temp_directory_path() / ("nusk-docs-" + uuid_v4());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller opens the path.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }

  // The entry names and contents come from the map, so a name occurs once and the caller's map
  // must live until the archive is closed.
  fs::path zip_file(const std::string& name, const std::map<std::string, std::string>& entries) {
    const fs::path path = dir_ / name;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [entry, text] : entries) {
      // The final 0 tells libzip not to free the buffer, because the string in the map owns it.
      zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
      zip_file_add(archive, entry.c_str(), source, ZIP_FL_OVERWRITE);
    }
    zip_close(archive);  // the buffers are read here, while `entries` still holds them
    return path;
  }

  std::string text(const fs::path& path, std::size_t max_bytes = 1u << 20) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The extension comes from the file name through lowered_extension, so names such as
    // REPORT.DOCX test the case folding as well.
    auto out = extract_document_text(bytes, lowered_extension(path), max_bytes);
    return out ? *out : "ERROR " + out.error();
  }

  fs::path dir_;
};

// Only the two closed runs give text. The table tags also begin with "<w:t", the pattern the
// scanner searches for, so they check that such tags add nothing; the entity checks that markup
// escapes stay as written.
constexpr const char* DOCX_BODY =
    "<w:document><w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r>"
    "<w:t xml:space=\"preserve\">a &amp; b</w:t></w:r></w:p><w:tbl><w:tr></w:tr></w:tbl>"
    "</w:body></w:document>";

TEST_F(DocumentText, WordDocuments) {
  EXPECT_EQ(text(zip_file("REPORT.DOCX", {{"word/document.xml", DOCX_BODY}})),
            "Hello\na &amp; b\n");
  // An empty run leaves no text at all, and an archive without word/document.xml ends in the same
  // message.
  EXPECT_EQ(text(zip_file("empty.docx", {{"word/document.xml", "<w:body><w:t></w:t></w:body>"}})),
            "ERROR Could not extract text from DOCX");
  EXPECT_EQ(text(zip_file("other.docx", {{"x.xml", "<a/>"}})),
            "ERROR Could not extract text from DOCX");
  EXPECT_EQ(text(file("fake.docx", "plain")), "ERROR Not a valid DOCX: Not a zip archive");
  // A name with only a leading dot has no extension, so the content is read as plain text and not
  // as a zip archive.
  EXPECT_EQ(text(file(".docx", "dot file")), "dot file");
}

TEST_F(DocumentText, Workbooks) {
  // Cells start at B2, yet no empty row or column precedes them: output covers the used range
  // only. The sheet "Lost" points at an entry the archive lacks and leaves no heading. The
  // relationship targets cover both a relative path and one starting from the archive root.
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

  // The repeated empty rows before and after the data must not appear, while the five million
  // empty cells between two filled ones lie inside the used range and would each cost a tab.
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
  // The result is one byte longer than the limit of 4096, which is how a cut text differs from one
  // that just fits.
  EXPECT_EQ(wide.size(), 4097u);
  // The heading line takes bytes 0 to 7, the "3" is byte 8 and the first tab byte 9, so from byte
  // 10 on there must be nothing but tabs.
  EXPECT_EQ(wide.find_first_not_of('\t', 10), std::string::npos);

  const fs::path xls = fs::path(NUSK_DOCS_TESTDATA) / "small.xls";
  EXPECT_EQ(text(xls), "## Data\n1\tx\n2.5\ttrue\n\n## Empty\n\n");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the message open.
  EXPECT_EQ(text(file("bad.xls", "nope")).rfind("ERROR Spreadsheet error: ", 0), 0u);
  // A workbook on which freexl writes past its own buffers (found by fuzzing) is read in a
  // child process: whatever it does there, this process goes on.
  const std::string crafted = text(fs::path(NUSK_DOCS_TESTDATA) / "crafted.xls");
  // Either outcome is accepted, since what the damaged workbook yields is not fixed; the test is
  // that this process is still running to compare it.
  EXPECT_TRUE(crafted.starts_with("## ") || crafted.starts_with("ERROR Spreadsheet error: "))
      << crafted;
  EXPECT_EQ(text(file("bad.xlsx", "nope")), "ERROR Spreadsheet error: Not a zip archive");
  // The extension xlsm is not among the workbook types, so these bytes go to the plain-text branch
  // and fail its UTF-8 check.
  EXPECT_EQ(text(file("book.xlsm", "\xff\xfe")).rfind("ERROR Cannot read file as text: ", 0), 0u);
}

TEST_F(DocumentText, PdfHtmlAndText) {
  // A form feed stands between the pages, with none after the last.
  EXPECT_EQ(text(file("two.pdf", testing::pdf_with_pages({"first", "second"}))),
            "first\n\fsecond\n");
  EXPECT_EQ(text(file("bad.pdf", "%PDF-garbage")),
            "ERROR PDF extraction error: Could not open the PDF document");
  // The title and the script are dropped with their elements, and the inline bold tag neither adds
  // nor removes a space.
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

// Runs `work` in a child process whose address space may grow by `limit` bytes at most; the
// text it returns comes back, or the reason it did not finish (an allocation refused, a crash).
std::string within_memory(std::size_t limit, const std::function<std::string()>& work) {
  int pipe_fds[2];
  // Failures come back as ordinary strings, which then fail the caller's check of how the text
  // begins.
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The first number in statm is the process's total virtual size in pages, which the child has
    // inherited from the test process. The cap must be added to it, because RLIMIT_AS bounds the
    // whole address space and not just the growth.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlimit bound{static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + limit), RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &bound);
    std::string out;
    try {
      // A refused allocation arrives here as std::bad_alloc and is sent back as text, so it can be
      // told from a crash.
      out = work();
    } catch (const std::exception& e) {
      out = std::string("threw ") + e.what();
    }
    // The exit status reports whether the whole text went through the pipe. Leaving by _exit keeps
    // the child from running the exit handlers and static destructors copied from the test
    // process.
    const bool written =
        ::write(pipe_fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[65536];
  // The pipe is drained before waitpid: a text larger than the pipe's capacity blocks the child in
  // write, so waiting first would leave both processes stuck. The loop ends once no write end is
  // open, which is why the parent has closed its own.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal and one that could not write its text both end here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "died with status " + std::to_string(status);
  return out;
}

std::string repeated(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Each fixture is under 64 KiB on disk but declares far more text or cells, or unpacks to far more
// markup. The readers must give the expected beginning while their memory grows by no more than 64
// MiB.
TEST_F(DocumentText, SmallBombsCostNoMoreThanTheTextKept) {
  const std::string big_cell = "<text:p>" + std::string(65536, 'x') + "</text:p>";
  const std::string ods_head =
      "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\">"
      "<office:body><office:spreadsheet>";
  const std::string ods_tail = "</office:spreadsheet></office:body></office:document-content>";
  // Written out, one such table is 1048576 rows of 16384 cells of 65536 bytes, or 2 to the power
  // 50 bytes.
  const std::string huge_table =
      "<table:table table:name=\"T\"><table:table-row table:number-rows-repeated=\"1048576\">"
      "<table:table-cell office:value-type=\"string\" table:number-columns-repeated=\"16384\">" +
      big_cell + "</table:table-cell></table:table-row></table:table>";
  // One cell alone holds 4000 times 1024, or 4096000 spaces, which is past BUDGET before any
  // repetition of cells or rows.
  const std::string spaces_cell =
      "<table:table table:name=\"S\"><table:table-row table:number-rows-repeated=\"1000000\">"
      "<table:table-cell office:value-type=\"string\" table:number-columns-repeated=\"1000000\">"
      "<text:p>" +
      repeated("<text:s text:c=\"1024\"/>", 4000) +
      "</text:p></table:table-cell>"
      "</table:table-row></table:table>";
  // A row is 1024 ones with their separators, 2048 bytes, so the first table already exceeds
  // BUDGET after about a thousand rows, and the other 19999 test that the reader stops.
  const std::string many_tables = repeated(
      "<table:table table:name=\"M\"><table:table-row table:number-rows-repeated=\"99999999\">"
      "<table:table-cell office:value-type=\"float\" office:value=\"1\" "
      "table:number-columns-repeated=\"1024\"/></table:table-row></table:table>",
      20000);

  // All hundred sheets share one relationship and thus one worksheet. Its two filled cells sit in
  // opposite corners, so the used range spans 1048576 times 16384 cells, and both refer to the
  // same 65536-byte shared string.
  std::map<std::string, std::string> xlsx = {
      {"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets>" +
                              repeated("<sheet name=\"W\" r:id=\"rId1\"/>", 100) +
                              "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
       "</Relationships>"},
      {"xl/sharedStrings.xml", "<sst><si><t>" + std::string(65536, 'y') + "</t></si></sst>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
       "<row r=\"1048576\"><c r=\"XFD1048576\" t=\"s\"><v>0</v></c></row></sheetData>"
       "</worksheet>"}};

  // The committed workbook with both sheets declaring every cell a sheet can have.
  std::ifstream in(fs::path(NUSK_DOCS_TESTDATA) / "small.xls", std::ios::binary);
  std::string xls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length is given because the bytes include zeros, at which a plain C string would end.
  const std::string dimension("\x00\x02\x0e\x00", 4);
  int patched = 0;
  // Replacements have the same length as what they overwrite, so the offsets of later matches do
  // not move.
  for (auto at = xls.find(dimension); at != std::string::npos; at = xls.find(dimension, at + 1)) {
    xls.replace(at + 8, 4, std::string("\x00\x00\x01\x00", 4));  // 65536 rows
    xls.replace(at + 14, 2, std::string("\x00\x01", 2));         // 256 columns
    ++patched;
  }
  // Both sheets must have been changed, or the expected count of 2 times 65536 times 256, which is
  // 33554432 cells, would not come out.
  ASSERT_EQ(patched, 2);

  struct Case {
    std::string name;
    fs::path file;
    std::string starts;  // what the text begins with ("ERROR ..." for a refusal)
  };
  // The files are written while this array is built, in the parent and without the memory cap. The
  // docx case unpacks to 7.2 million bytes of XML but gives just 800000 bytes of text, so it tests
  // the cost of scanning. In the blockquote case the quote marks alone would add up to 9003000
  // bytes, as line n carries n of them.
  const Case cases[] = {
      {"a large cell repeated across a whole sheet",
       zip_file("cell.ods", {{"content.xml", ods_head + huge_table + huge_table + ods_tail}}),
       "## T\nxxxx"},
      {"spaces multiplied in one cell, repeated",
       zip_file("spaces.ods", {{"content.xml", ods_head + spaces_cell + ods_tail}}), "## S\n    "},
      {"twenty thousand tables of repeated rows",
       zip_file("tables.ods", {{"content.xml", ods_head + many_tables + ods_tail}}),
       "## M\n1\t1\t1"},
      {"a hundred sheets over one far-apart pair of large cells", zip_file("far.xlsx", xlsx),
       "## W\nyyyy"},
      {"a paragraph run over and over",
       zip_file("runs.docx",
                {{"word/document.xml", repeated("<w:p><w:r><w:t>run</w:t></w:r></w:p>", 200000)}}),
       "run\nrun\n"},
      {"two sheets declaring every cell", file("dims.xls", xls),
       "ERROR Spreadsheet error: The workbook declares 33554432 cells, far more than it holds"},
      {"blockquotes nested deep, each with a line",
       file("deep.html", repeated("<blockquote>x<br>", 3000)), "> x\n"},
  };
  // This comes to 2097156 bytes.
  constexpr std::size_t BUDGET = 4 * 524288 + 4;  // what the knowledge-base read asks for
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(fs::file_size(c.file), 64u << 10) << "the fixture is small";
    const std::string out = within_memory(64u << 20, [&] { return text(c.file, BUDGET); });
    EXPECT_TRUE(out.starts_with(c.starts)) << out.substr(0, 200);
    // The small allowance covers readers that stop just after passing the limit.
    EXPECT_LE(out.size(), BUDGET + 16);
  }
}

TEST(HtmlText, WrapsAtTheWidthAndSurvivesDeepNesting) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
  auto wrapped = html_to_plain_text("<p>" + words + "</p>", 40);
  // Each line is measured without its line feed. All the words are far shorter than 40 characters,
  // so none can force a longer line.
  for (std::size_t start = 0, end; (end = wrapped.find('\n', start)) != std::string::npos;
       start = end + 1) {
    EXPECT_LE(end - start, 40u);
  }
  std::string deep;
  // The tags are left unclosed, so they nest 3000 deep, and breaks on lines that hold nothing must
  // not produce output.
  for (int i = 0; i < 3000; ++i) deep += "<div>";
  EXPECT_EQ(html_to_plain_text(deep + "x", 120), "x\n");
}

}  // namespace
}  // namespace nusk::docs
