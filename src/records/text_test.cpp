/*
 * Checks the text normalisers against literal inputs and outputs. The first test runs a table of
 * functions that share one signature; the others cover query splitting and the texts of
 * spreadsheet cells. Many inputs are not ASCII, because the rules work on characters and not
 * bytes.
 */
#include "records/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nusk {
namespace {

TEST(Normalisers, CharacterRules) {
  struct Case {
    // This pointer type picks the overload that returns a string from each overloaded name in the
    // table.
    std::string (*fn)(std::string_view);
    const char* input;
    const char* output;
  };
  // The sigma case gives "σασ" without a final sigma, because this normaliser maps each character
  // alone.
  const Case cases[] = {
      {normalize_keyword_text, "Deep-Learning & A.I.", "deep learning   a i "},
      {normalize_keyword_text, "Ärger", "ärger"},
      {normalize_keyword_text, "\xC4\xB0stanbul", "istanbul"},  // U+0130
      {normalize_keyword_text, "x\ty\u00a0z", "x y z"},
      {normalize_keyword_text, "ΣΑΣ ½ Ⅻ", "σασ ½ ⅻ"},
      {identifier_slug, "deep learning a i", "deep_learning_a_i"},
      {identifier_slug, "!!!", ""},
      {identifier_slug, "Keep_Case ü-x", "Keep_Case_üx"},
      {sanitize_file_name, "What is 2+2? (math)", "What-is-2_2_-_math_"},
      {sanitize_file_name, "Über a.b_c\td", "Über-a.b_c_d"},
      {sanitize_file_name, "日本語", "日本語"},
      {ascii_name_component, "abc-123_x.y", "abc-123_x.y"},
      {ascii_name_component, "Über", "_ber"},
      {ascii_name_component, "a😀b", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.input), c.output) << c.input;

  // The existing "x:" must survive, which shows that the function appends to its target.
  std::string out = "x:";
  push_humanized("my_first-note", out);
  EXPECT_EQ(out, "x:my first note");
}

TEST(Normalisers, QueryTerms) {
  EXPECT_EQ(split_query_terms(" Graph,  Search ,,"), (std::vector<std::string>{"graph", "search"}));
  // U+3000 separates terms like any white space. The full mapping turns "İ" into "i" plus U+0307,
  // whereas normalize_keyword_text above keeps just the "i".
  EXPECT_EQ(split_query_terms("ΟΔΟΣ\u3000İx"), (std::vector<std::string>{"οδος", "i\u0307x"}));
  EXPECT_TRUE(split_query_terms(" , \n").empty());
}

TEST(Normalisers, SpreadsheetCells) {
  // Whole doubles lose their fraction (3.0 gives "3"), 1e21 is written out without an exponent,
  // and negative zero keeps its sign. The empty cell still gives an empty text, so columns stay
  // aligned.
  std::vector<SpreadsheetCell> row = {std::int64_t{-5},
                                      2.5,
                                      std::monostate{},
                                      true,
                                      CellError::Div0,
                                      3.0,
                                      0.1,
                                      1e21,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      -std::numeric_limits<double>::infinity(),
                                      -0.0,
                                      CellDateTime{45000.5},
                                      CellIsoDuration{"PT1H"},
                                      std::string("text"),
                                      CellError::GettingData};
  std::vector<std::string> out;
  spreadsheet_row_to_text(row, out);
  EXPECT_EQ(out, (std::vector<std::string>{"-5", "2.5", "", "true", "#Div0", "3", "0.1",
                                           "1000000000000000000000", "NaN", "-inf", "-0", "45000.5",
                                           "PT1H", "text", "#GettingData"}));
}

}  // namespace
}  // namespace nusk
