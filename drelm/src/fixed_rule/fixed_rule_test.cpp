// The built-in fixed rules through whole queries: ranks, CSV and JSON files with their edge
// cases, and the refusals of each.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/test_dir.hpp"
#include "fixed_rule/fixed_rules.hpp"
#include "parse/parse_script.hpp"
#include "query/eval.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/index_test_support.hpp"
#include "runtime/relation_settings.hpp"
#include "storage/mem.hpp"

namespace drelm {
namespace {

// Fixture for queries that need only a transaction and a few files on disk; each test gets a fresh
// directory, engine and transaction.
class FixedRules : public ::testing::Test {
 protected:
  FixedRules() { tx_.tx = engine_.transact(false); }

  // Writes in binary mode so that carriage returns and byte-order marks reach the disk unchanged.
  // The stream is a temporary, closed at the end of its statement, so the file is complete before
  // its path is returned.
  std::string file(const std::string& name, std::string_view content) {
    std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Turns success and failure alike into one string, so a table of query and expected text can
  // cover both. Rows print as "[[1, 10], [2, 20]]"; an `ErrorReport` prints as "error: " and its
  // message, with any help text in parentheses. Parsing is inside the try as well, so an error
  // raised at either stage is compared the same way.
  std::string run(const std::string& text) {
    try {
      ParsedScript s = parse_script(text, {}, default_fixed_rules(), 0);
      QueryRows r = run_query_program(tx_, require_single_program(std::move(s)), nullptr);
      std::string out = "[";
      for (std::size_t i = 0; i < r.rows.size(); ++i)
        out += (i ? ", " : "") + tuple_text(r.rows[i]);
      return out + "]";
    } catch (const ErrorReport& e) {
      std::string help = e.help() ? " (" + *e.help() + ")" : "";
      return "error: " + e.message() + help;
    }
  }

  test::TestDir dir_;
  // Declared before `tx_` so that it is destroyed after it: the transaction held there was opened
  // on this engine.
  MemStorageEngine engine_;
  ScriptTx tx_;
};

TEST_F(FixedRules, ReorderSort) {
  const std::string in = "r[v] <- [[30], [10], [20]]; ";
  // Two rows share the key 5. Without `break_ties` both get rank 1 and the next row gets 3, since
  // a rank is the position of the first row of its group; with it the ranks are 1, 2, 3.
  const std::string ties = "r[v, w] <- [[5, 'a'], [5, 'b'], [7, 'c']]; ";
  // Each pair is a query and its exact outcome. In the case with skip 1 and take 1 the surviving
  // row keeps rank 2, which shows that skipped rows still count towards the ranks.
  const std::pair<std::string, std::string> cases[] = {
      {in + "?[rank, v] <~ ReorderSort(r[v], out: [v], sort_by: v, take: 3)",
       "[[1, 10], [2, 20], [3, 30]]"},
      {in + "?[rank, v] <~ ReorderSort(r[v], out: [v], sort_by: v, take: 3, descending: true)",
       "[[1, 30], [2, 20], [3, 10]]"},
      {ties + "?[rank, w] <~ ReorderSort(r[v, w], out: [w], sort_by: v, take: 3)",
       "[[1, \"a\"], [1, \"b\"], [3, \"c\"]]"},
      {ties + "?[rank, w] <~ ReorderSort(r[v, w], out: [w], sort_by: v, take: 3, break_ties: true)",
       "[[1, \"a\"], [2, \"b\"], [3, \"c\"]]"},
      {in + "?[rank, v] <~ ReorderSort(r[v], out: [v], sort_by: v, skip: 1, take: 1)", "[[2, 20]]"},
      // Without "take" nothing is emitted.
      {in + "?[rank, v] <~ ReorderSort(r[v], out: [v], sort_by: v)", "[]"},
      {in + "?[rank, v] <~ ReorderSort(r[v], out: [v], take: -1)",
       "error: Wrong value for option 'take' of 'ReorderSort' (a non-negative integer is "
       "required)"},
      {in + "?[rank, v] <~ ReorderSort(r[v], out: 5)",
       "error: Cannot determine arity for algo ReorderSort since invalid option 'out' given, "
       "expect a list"},
      {in + "?[rank, v] <~ ReorderSort(r[v], out: [nope], take: 1)",
       "error: Cannot find binding nope"},
      {"?[rank, v] <~ ReorderSort(out: [1], take: 1)",
       "error: Cannot find a required positional argument at index 0 for 'ReorderSort'"},
  };
  // The query is streamed into the failure message because every case shares this one line.
  for (const auto& [q, want] : cases) EXPECT_EQ(run(q), want) << q;
}

TEST_F(FixedRules, CsvReader) {
  std::string plain = file("a.csv", "a,b\n1,x\n2,y\n");
  // The records end in CR LF, a lone CR and then LF, while the line feed inside the quotes must
  // stay data. The third record has an empty last field and the fourth has only one field.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back intact only if it
  // is never converted through one.
  std::string edgy = file("b.csv",
                          "\xEF\xBB\xBFn,s,f\r\n"
                          "9007199254740993,\"quoted, with \"\"quotes\"\"\",1.5\r"
                          "3.0,\"two\nlines\",\n"
                          "-4\n");
  // The bytes FF and FE never occur in UTF-8. The expected message says record 2, so the header
  // line counts as record 1.
  std::string bad_utf8 = file("c.csv", "a\n\xff\xfe\n");
  // The head is left empty because the number of columns changes with the options: the same query
  // shape returns two, three or four columns.
  auto q = [](const std::string& path, const std::string& opts) {
    return "?[] <~ CsvReader(url: 'file://" + path + "', " + opts + ")";
  };
  // A trailing "?" on a type lets a missing or empty field become null; without it the same field
  // is an error. In the two-column file a third type 'Int?' yields null and 'Int' fails. The
  // prepended index starts at 0 and does not count the header, and "3.0" is accepted as the
  // integer 3.
  const std::pair<std::string, std::string> cases[] = {
      {q(plain, "types: ['Int', 'String']"), "[[1, \"x\"], [2, \"y\"]]"},
      {q(plain, "types: ['Int', 'String'], prepend_index: true"), "[[0, 1, \"x\"], [1, 2, \"y\"]]"},
      {q(plain, "types: ['Int', 'String'], has_headers: false"),
       "error: cannot convert a to type Int"},
      {q(plain, "types: ['String', 'String', 'Int?']"),
       "[[\"1\", \"x\", null], [\"2\", \"y\", null]]"},
      {q(plain, "types: ['String', 'String', 'Int']"),
       "error: encountered null value when processing CSV when non-null required"},
      // A byte-order mark, CR LF and lone CR line ends, quotes, ragged rows, exact big integers.
      {q(edgy, "types: ['Int', 'String?', 'Float?'], prepend_index: true"),
       "[[0, 9007199254740993, \"quoted, with \\\"quotes\\\"\", 1.5], [1, 3, \"two\\nlines\", "
       "null], [2, -4, null, null]]"},
      {q(edgy, "types: ['Int', 'String', 'Float']"),
       "error: The string cannot be interpreted as float"},
      {q(plain, "types: ['Bool', 'String']"), "error: cannot convert 1 to type Bool"},
      {q(bad_utf8, "types: ['String']"), "error: invalid UTF-8 in CSV record 2"},
      {q(plain, "types: ['Intt']"), "error: Wrong value for option 'types' of 'CsvReader'"},
      {q(plain, "types: ['Int'], delimiter: ';;'"),
       "error: Wrong value for option 'delimiter' of 'CsvReader' ('delimiter' must be a "
       "single-byte string)"},
      {"?[] <~ CsvReader(url: 'http://example.com/a.csv', types: ['Int'])",
       "error: the feature `requests` is not enabled for the build"},
      {"?[] <~ CsvReader(url: 'FILE://" + plain + "', types: ['Int'])",
       "error: the feature `requests` is not enabled for the build"},
      {"?[] <~ CsvReader(url: 'file://" + plain + "', types: 5)",
       "error: Cannot determine arity for algo CsvReader since invalid option 'types' given, "
       "expect positive number or list"},
      {"?[] <~ CsvReader(url: 'file://" + plain + "')",
       "error: Cannot find a required named option 'types' for 'CsvReader'"},
  };
  for (const auto& [text, want] : cases) {
    std::string got = run(text);
    // Two expected texts stop at the rule's name, while the actual text may go on with help in
    // parentheses. Cutting it to the expected length compares the message alone.
    if (want.ends_with("'CsvReader'")) got = got.substr(0, want.size());
    EXPECT_EQ(got, want) << text;
  }
}

TEST_F(FixedRules, JsonReader) {
  // Holds two objects, the first ended by CR LF, with an empty line and a line of spaces between
  // them. The second object still gets index 1, because blank lines are not numbered.
  std::string lines =
      file("a.jsonl", "{\"a\": 1, \"b\": \"x\"}\r\n\n   \n{\"a\": 2, \"c\": {\"d\": [1]}}\n");
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, so the parser
  // falls back to a double and the value prints rounded as 18446744073709552000.
  std::string array = file("b.json", "[{\"a\": 2.5}, {\"a\": 18446744073709551616}]");
  std::string object = file("c.json", "{\"a\": 1}");
  // Both objects are valid, but they share a line, and a line must hold exactly one JSON value.
  std::string two = file("d.jsonl", "{\"a\": 1} {\"a\": 2}\n");
  auto q = [](const std::string& path, const std::string& opts) {
    return "?[] <~ JsonReader(url: 'file://" + path + "', " + opts + ")";
  };
  // The last two cases use the same unsupported URL. With a bad `fields` option the arity error is
  // the one reported, so the arity is worked out before the source is looked at.
  const std::pair<std::string, std::string> cases[] = {
      {q(lines, "fields: ['a', 'b']"), "error: field b is absent from JSON line"},
      {q(lines, "fields: ['a', 'b'], null_if_absent: true, prepend_index: true"),
       "[[0, 1, \"x\"], [1, 2, null]]"},
      {q(lines, "fields: ['c'], null_if_absent: true"), "[[null], [{\"d\":[1]}]]"},
      {q(array, "fields: ['a'], json_lines: false"), "[[2.5], [18446744073709552000]]"},
      {q(object, "fields: ['a'], json_lines: false"), "error: expected a JSON array of objects"},
      {q(two, "fields: ['a']"), "error: parse"},
      {q(lines, "fields: ['a', 1]"), "error: fields specification must be a list of strings"},
      {"?[] <~ JsonReader(url: 'https://x', fields: ['a'])",
       "error: the feature `requests` is not enabled for the build"},
      {"?[] <~ JsonReader(url: 'https://x', fields: 'a')",
       "error: Cannot determine arity for algo JsonReader since invalid option 'fields' given, "
       "expect a list"},
  };
  for (const auto& [text, want] : cases) {
    std::string got = run(text);
    // "error: parse" is a marker, not a full message: the rest of the text is worded by the JSON
    // library, so only its prefix is checked.
    if (want == "error: parse") {
      EXPECT_TRUE(got.starts_with("error: [json.exception.parse_error")) << got << "\n" << text;
      continue;
    }
    EXPECT_EQ(got, want) << text;
  }
}

// The parameter picks the storage engine that `TestDb` opens, so each case runs once per engine.
class StoredInput : public ::testing::TestWithParam<bool> {};

// A fixed rule's stored input is read at its time point and checked for access like any scan.
TEST_P(StoredInput, ReadAtTimePointsAndAccessChecked) {
  using test::col;
  using test::I;
  test::TestDb db(GetParam());
  db.run([](ScriptTx& tx) {
    StoredRelationMetadata hist{
        {col("k", ColTypeKind::Any, false), col("at", ColTypeKind::Validity, false)},
        {col("v", ColTypeKind::Any, false)}};
    RelationHandle h = create_relation(tx, Symbol("hist"), hist);
    // Key 1 holds 100 from time 10 and 200 from time 20, and is retracted at 30; key 2 holds 7
    // from time 15. A read at 25 must therefore see 200 and 7, neither the older 100 nor the later
    // retraction.
    for (const Tuple& row : {Tuple{I(1), DataValue::validity(10, true), I(100)},
                             Tuple{I(1), DataValue::validity(20, true), I(200)},
                             Tuple{I(1), DataValue::validity(30, false), I(0)},
                             Tuple{I(2), DataValue::validity(15, true), I(7)}})
      test::put_row(tx, h, row);
    create_relation(tx, Symbol("hidden"),
                    StoredRelationMetadata{{col("k", ColTypeKind::Any, false)}, {}});
    set_access_level(tx, Symbol("hidden"), AccessLevel::Hidden);
  });
  auto tx = db.begin(false);
  // Like the fixture's `run`, but it puts the error code in the text instead of the help, so that
  // the access refusal is matched by its code too.
  auto run = [&](const std::string& text) -> std::string {
    try {
      ParsedScript s = parse_script(text, {}, default_fixed_rules(), 0);
      QueryRows r = run_query_program(*tx, require_single_program(std::move(s)), nullptr);
      std::string out = "[";
      for (std::size_t i = 0; i < r.rows.size(); ++i)
        out += (i ? ", " : "") + tuple_text(r.rows[i]);
      return out + "]";
    } catch (const ErrorReport& e) {
      return "error " + e.code().value_or("") + ": " + e.message();
    }
  };
  // Sorted by value, the rows seen at time 25 are 7 and then 200, hence ranks 1 and 2.
  const std::pair<std::string, std::string> cases[] = {
      {"?[r, v] <~ ReorderSort(*hist[k, at, v @ 25], out: [v], sort_by: v, take: 5)",
       "[[1, 7], [2, 200]]"},
      {"?[r, k] <~ ReorderSort(*hidden[k], out: [k], take: 5)",
       "error tx::insufficient_access_level: Insufficient access level hidden for reading rows on "
       "stored relation 'hidden'"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(run(text), want) << text;
}

INSTANTIATE_TEST_SUITE_P(Engines, StoredInput, ::testing::Values(false, true), test::engine_name);

}  // namespace
}  // namespace drelm
