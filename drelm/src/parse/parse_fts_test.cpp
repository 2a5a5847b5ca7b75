// Full-text queries: phrases, prefixes, boosters, proximity groups and operator precedence.
#include <gtest/gtest.h>

#include <thread>

#include "parse/parse_fts.hpp"
#include "parse/parse_test_print.hpp"

namespace drelm::testing {
namespace {

struct FtsCase {
  const char* query;
  const char* printed;
};

// Folds a thrown report into an "error: " string, so that good and failing queries can share one
// table of expected texts.
std::string fts(std::string_view text) {
  try {
    return print_fts(parse_fts_query(text));
  } catch (const ErrorReport& e) {
    return "error: " + e.message();
  }
}

TEST(ParseFts, QueriesToTrees) {
  // Rows worth knowing before touching the grammar: bare words form one phrase ("hello world"),
  // while quoted ones side by side form an And. "big ORANGE" becomes Or['big', 'ANGE'] because OR
  // is recognised without a word boundary after it, and quoting avoids that. For NEAR, 4294967295
  // is the largest distance that fits 32 bits and 4294967296 the first one refused. The code 55296
  // in the last row is the decimal form of the escape's hex d800.
  const FtsCase cases[] = {
      {"hello", "'hello'"},
      {"hello world", "'hello world'"},
      {"hello   world", "'hello   world'"},
      {"'hello world'", "'hello world'"},
      {"\"hello world\"", "'hello world'"},
      {"'it\\'s'", "'it's'"},
      {"hello*", "'hello'*"},
      {"hello^2", "'hello'^2"},
      {"hello^0.5", "'hello'^0.5"},
      {"hello^1_000", "'hello'^1000"},
      {"hello*^3", "'hello'*^3"},
      // Precedence: NOT below AND below OR; side by side is AND.
      {"a AND b", "And['a', 'b']"},
      {"a OR b", "Or['a', 'b']"},
      {"a, b", "Or['a', 'b']"},
      {"a;b", "Or['a', 'b']"},
      {"a NOT b", "Not('a', 'b')"},
      {"a OR b AND c", "And[Or['a', 'b'], 'c']"},
      {"a AND b OR c", "And['a', Or['b', 'c']]"},
      {"a NOT b AND c", "Not('a', And['b', 'c'])"},
      {"a AND b NOT c", "Not(And['a', 'b'], 'c')"},
      {"a NOT b OR c", "Not('a', Or['b', 'c'])"},
      {"a AND b AND c", "And[And['a', 'b'], 'c']"},
      {"a, b, c", "Or[Or['a', 'b'], 'c']"},
      {"a NOT b NOT c", "Not(Not('a', 'b'), 'c')"},
      {"'a' 'b'", "And['a', 'b']"},
      {"'a' 'b' 'c'", "And['a', 'b', 'c']"},
      {"(a OR b) c", "And[Or['a', 'b'], 'c']"},
      {"(a)", "'a'"},
      {"(a 'b')", "And['a', 'b']"},
      {"big ORANGE", "Or['big', 'ANGE']"},
      {"'ORANGE'", "'ORANGE'"},
      // Proximity groups.
      {"NEAR(a b)", "Near/10['a b']"},
      {"NEAR/3(a 'b')", "Near/3['a', 'b']"},
      {"NEAR/1_0(x)", "Near/10['x']"},
      {"NEAR/4294967295(a)", "Near/4294967295['a']"},
      // Comments are trivia, never search terms.
      {"hello # note", "'hello'"},
      {"a b # note", "'a b'"},
      {"foo #bar", "'foo'"},
      {"a /* x */ b", "'a b'"},
      {"a/*x*/b", "'a b'"},
      // Failures.
      {"hello^99999999999999999999", "error: number too large to fit in target type"},
      {"NEAR/99999999999999999999(a)", "error: number too large to fit in target type"},
      {"NEAR/4294967296(a)", "error: number too large to fit in target type"},
      {"'\\ud800'", "error: invalid UTF8 code 55296"},
  };
  for (const FtsCase& c : cases) EXPECT_EQ(fts(c.query), c.printed) << c.query;
}

TEST(ParseFts, SyntaxErrorsNameTheExpectedRules) {
  // "ORANGE" fails here because its leading OR is read as an operator with nothing on its left;
  // "NOT a" lacks a left operand in the same way.
  for (const char* q : {"", "   ", "e-mail", "NOT a", "()", "NEAR a", "ORANGE"}) {
    try {
      parse_fts_query(q);
      // Reached only if the query was accepted. It records the failure without leaving the loop,
      // so the remaining queries are still tried.
      ADD_FAILURE() << q;
    } catch (const ErrorReport& e) {
      // A grammar failure carries no error code, and its message has to say what was expected.
      EXPECT_FALSE(e.code().has_value()) << q;
      EXPECT_NE(e.message().find("expected"), std::string::npos) << q << ": " << e.message();
    }
  }
}

TEST(ParseFts, ParsesFromSeveralThreads) {
  // Sized before any thread starts, so the slots never move and each thread writes only its own.
  // All threads are joined before the results are read.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = fts("a AND b OR c"); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "And['a', Or['b', 'c']]");
}

}  // namespace
}  // namespace drelm::testing
