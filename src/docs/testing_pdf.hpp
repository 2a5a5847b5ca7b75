// Test support: a small valid PDF with Helvetica text (one line per line feed), built in memory.
#pragma once

#include <string>
#include <vector>

namespace nusk::docs::testing {

// Objects are numbered by their place in the vector, so the push order is fixed: 1 catalog, 2 page
// tree, 3 font, then page i at 4 + 2i and its content stream at 5 + 2i. Page text goes into PDF
// literal strings as it is, so it must hold no backslash or unbalanced parenthesis.
inline std::string pdf_with_pages(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;
  const std::size_t n = pages.size();
  std::string kids;
  // Two pages give "4 0 R 6 0 R ".
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    // One text line per line of the page's text, small enough for hundreds to fit a page.
    std::string stream = "BT /F1 2 Tf 2.5 TL 20 780 Td";
    std::size_t start = 0;
    // "a\nb" becomes "(a) Tj T* (b) Tj T*". On the last line `end` is npos and substr cuts at the
    // end of the text; an empty page still draws one empty string.
    while (true) {
      const std::size_t end = pages[i].find('\n', start);
      stream += " (" + pages[i].substr(start, end - start) + ") Tj T*";
      if (end == std::string::npos) break;
      start = end + 1;
    }
    stream += " ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the byte where "N 0 obj" starts; the first is
    // 9, the length of the header line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    // A cross-reference entry must be exactly 20 bytes, hence the padding to ten digits and the
    // space before the line feed: 9 becomes "0000000009 00000 n ".
    std::string number = std::to_string(offset);
    out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace nusk::docs::testing
