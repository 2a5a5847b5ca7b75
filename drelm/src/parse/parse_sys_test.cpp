// System operations and the options of index creation.
#include <gtest/gtest.h>

#include "parse/parse_test_print.hpp"

namespace drelm::testing {
namespace {

// One row of a table: the input and its expected text, which is either the printed result or
// "error: " with the message. Depending on the test, script holds a whole script or only the
// options inside the braces.
struct SysCase {
  const char* script;
  const char* printed;
};

// Runs a whole script and prints its operation or its error. Another kind of script gives a fixed
// text, so a wrong kind shows up as an ordinary mismatch.
std::string sys(std::string_view text, const ParamMap& params = {}) {
  try {
    ParsedScript s = script(text, params);
    if (!std::holds_alternative<SysOp>(s.node)) return "not a system operation";
    return print_sys(std::get<SysOp>(s.node));
  } catch (const ErrorReport& e) {
    return "error: " + e.message();
  }
}

// For tests that inspect the operation itself. Errors are not caught here, and std::get throws if
// the script is of another kind.
SysOp sys_op(std::string_view text, const ParamMap& params = {}) {
  return std::get<SysOp>(script(text, params).node);
}

TEST(ParseSys, Operations) {
  // The value v is defined on purpose: "::explain" must use it, while the trigger body with "$v"
  // must still fail with a missing parameter.
  const ParamMap params{{"pid", DataValue::from_int(42)}, {"v", DataValue::from_int(5)}};
  // The kill rows cover a literal, a whole float, a parameter, a fraction, a string and an unbound
  // name. In the long trigger row the two put bodies are printed together, separated by a bar,
  // although the rm clause stands between them. It also shows that a trailing semicolon and blank
  // are kept in the stored text. The four drop rows expect the same DropIndex whichever family is
  // named.
  const SysCase cases[] = {
      {"::relations", "ListRelations"},
      {"::running", "ListRunning"},
      {"::fixed_rules", "ListFixedRules"},
      {"::compact", "Compact"},
      {"::columns a.b", "ListColumns a.b"},
      {"::indices rel:idx", "ListIndices rel:idx"},
      {"::show_triggers rel", "ShowTriggers rel"},
      {"::remove a, b.c", "RemoveRelations a, b.c"},
      {"::rename a -> b, c -> d", "RenameRelations a -> b, c -> d"},
      {"::kill 12", "KillRunning 12"},
      {"::kill 12.0", "KillRunning 12"},
      {"::kill $pid", "KillRunning 42"},
      {"::kill 1.5", "error: Process ID must be an integer"},
      {"::kill 'x'", "error: Process ID must be an integer"},
      {"::kill x", "error: Expression contains unevaluated constant"},
      {"::explain { ?[x] := x = $v }", "Explain {?[x] := x = 5}"},
      {"::access_level read_only a, b.c", "SetAccessLevel ReadOnly a, b.c"},
      {"::access_level hidden a", "SetAccessLevel Hidden a"},
      {"::set_triggers rel", "SetTriggers rel put[] rm[] replace[]"},
      {"::set_triggers rel on put { ?[a] := a = 1; } on rm {?[b] := b = 2 } on put {?[c] <- [[1]]}",
       "SetTriggers rel put[?[a] := a = 1;|?[c] <- [[1]]] rm[?[b] := b = 2 ] replace[]"},
      {"::set_triggers rel on put { ?[a] := a = $v }", "error: Required parameter v not found"},
      {"::set_triggers rel on put { ?[] := a = 1 }",
       "error: Horn-clause rule cannot have empty rule head"},
      {"::describe rel", "DescribeRelation rel ''"},
      {"::describe rel 'the \\'main\\' one'", "DescribeRelation rel 'the 'main' one'"},
      {"::index create rel:idx {a, b}", "CreateIndex rel:idx [a, b]"},
      {"::index create rel:idx {}", "error: index must have at least one column specified"},
      {"::index drop rel:idx", "DropIndex rel:idx"},
      {"::hnsw drop rel:idx", "DropIndex rel:idx"},
      {"::fts drop rel:idx", "DropIndex rel:idx"},
      {"::lsh drop rel:idx", "DropIndex rel:idx"},
      {"::hnsw create rel:v {dim: 8, m: 16, ef: 50, fields: [v]}", "CreateHnswIndex rel:v"},
      {"::fts create rel:t {extractor: text}", "CreateFtsIndex rel:t"},
      {"::lsh create rel:l {extractor: text}", "CreateLshIndex rel:l"},
  };
  // The script is appended to the message, since the failing line is the same for every row.
  for (const SysCase& c : cases) EXPECT_EQ(sys(c.script, params), c.printed) << c.script;

  // The label of an empty index covers the clause from "create" to the closing brace.
  ErrorReport e = script_error("::index create rel:idx {}");
  EXPECT_EQ(e.code().value_or(""), "parser::empty_index");
  // "::index " takes 8 bytes and "create rel:idx {}" takes 17, so the label runs from "create" to
  // the end.
  EXPECT_EQ(e.labels().at(0).span, (SourceSpan{8, 17}));
  // Names keep the span of their node.
  SysOp op = sys_op("::remove a, b.c");
  // This reference points into op, which therefore has to be a named variable that outlives it.
  const auto& rm = std::get<SysOp::RemoveRelations>(op.node);
  // "b.c" starts at byte 12 and is 3 bytes long, so a dotted name has one span that covers both
  // parts.
  EXPECT_EQ(rm.relations[1].span(), (SourceSpan{12, 3}));
}

// Wraps the options in a create script and prints the resulting configuration on one line. The
// filter and the two flags appear only when set, so their absence from the expected text is
// checked as well.
std::string hnsw(std::string_view opts, const ParamMap& params = {}) {
  try {
    SysOp op = sys_op("::hnsw create r:i {" + std::string(opts) + "}", params);
    // The configuration is a reference into op and must not be used after this block.
    const HnswIndexConfig& c = std::get<SysOp::CreateHnswIndex>(op.node).config;
    std::string fields;
    for (const std::string& f : c.vec_fields) fields += (fields.empty() ? "" : ",") + f;
    // The names are indexed by the numeric value of the distance, so their order has to follow the
    // enum.
    constexpr const char* dist[] = {"L2", "IP", "Cosine"};
    return "dim " + std::to_string(c.vec_dim) + (c.dtype == VecElementType::F64 ? " F64" : " F32") +
           " " + dist[static_cast<int>(c.distance)] + " ef " + std::to_string(c.ef_construction) +
           " m " + std::to_string(c.m_neighbours) + " fields [" + fields + "]" +
           (c.index_filter ? " filter " + *c.index_filter : "") +
           (c.extend_candidates ? " extend" : "") + (c.keep_pruned_connections ? " keep" : "");
  } catch (const ErrorReport& e) {
    return "error: " + e.message();
  }
}

TEST(ParseSys, HnswOptions) {
  const ParamMap params{{"d", DataValue::from_int(64)}};
  // Only ef and m are required. When both are missing, as in "dim: 8", ef is the one reported, and
  // a missing dim stays 0. The long names m_neighbours and ef_construction mean the same as m and
  // ef, but vec_dim is not an option. A repeated fields option replaces the earlier one, so
  // "fields: a, fields: [b]" leaves only b. The flags take effect for "true" alone; "yes" and
  // "True" leave them off without an error. An m of 1 is rejected like 0, and distance names are
  // case-sensitive.
  const SysCase cases[] = {
      {"dim: 128, m: 16, ef: 200", "dim 128 F32 L2 ef 200 m 16 fields []"},
      {"m: 16, ef: 200", "dim 0 F32 L2 ef 200 m 16 fields []"},
      {"dim: $d, m_neighbours: 8.0, ef_construction: 20, dtype: Double, distance: Cosine",
       "dim 64 F64 Cosine ef 20 m 8 fields []"},
      {"m: 4, ef: 9, dist: IP, fields: [a, b], filter: x > 1, extend_candidates: true,"
       " keep_pruned_connections: true",
       "dim 0 F32 IP ef 9 m 4 fields [a,b] filter x > 1 extend keep"},
      {"m: 4, ef: 9, fields: a, fields: [b]", "dim 0 F32 L2 ef 9 m 4 fields [b]"},
      {"m: 4, ef: 9, extend_candidates: yes", "dim 0 F32 L2 ef 9 m 4 fields []"},
      {"m: 4, ef: 9, extend_candidates: True", "dim 0 F32 L2 ef 9 m 4 fields []"},
      // dtype is read like distance, blanks around the word ignored.
      {"dtype: F64 , m: 4, ef: 9", "dim 0 F64 L2 ef 9 m 4 fields []"},
      {"m: 4, ef: 9, dtype: F64 ", "dim 0 F64 L2 ef 9 m 4 fields []"},
      {"m: 4, dtype: F64", "error: ef_construction must be set"},
      {"dim: 8", "error: ef_construction must be set"},
      {"ef: 8", "error: m_neighbours must be set"},
      {"m: 4, ef: 0", "error: Invalid ef_construction: 0"},
      {"m: 4, ef: 9, dim: -4", "error: Invalid vec_dim: -4"},
      {"m: 4, ef: 9, dim: 1.5", "error: Invalid vec_dim: 1.5"},
      {"m: 0, ef: 9", "error: Invalid m_neighbours: 0"},
      {"m: 1, ef: 9", "error: Invalid m_neighbours: 1"},
      {"m: 4, ef: 9, distance: cosine", "error: Invalid distance: cosine"},
      {"m: 4, ef: 9, dtype: F16", "error: Invalid dtype: F16"},
      {"m: 4, ef: 9, vec_dim: 3", "error: Invalid option: vec_dim"},
      {"m: 4, ef: 9, fields: $d", "error: Required parameter d not found"},
      {"m: 4, ef: 9, fields: [a, 1]", "error: Invalid field element: 1"},
      {"m: 4, ef: x", "error: Expression contains unevaluated constant"},
  };
  for (const SysCase& c : cases) EXPECT_EQ(hnsw(c.script, params), c.printed) << c.script;
}

// Prints a tokenizer like a call. One that was never set has no name and no arguments and appears
// as "()", which is what the default rows expect.
std::string tokenizer_text(const TokenizerConfig& t) {
  std::string out = t.name + "(";
  for (std::size_t i = 0; i < t.args.size(); ++i)
    out += (i ? ", " : "") + data_value_text(t.args[i]);
  return out + ")";
}

// Serves both text index kinds, since they share the extractor, the tokenizer and the filters. LSH
// adds its numeric settings after that common part.
std::string text_index(std::string_view kind, std::string_view opts, const ParamMap& params = {}) {
  try {
    SysOp op = sys_op("::" + std::string(kind) + " create r:i {" + std::string(opts) + "}", params);
    std::string out;
    // A generic lambda, because the two configurations are different types with the same three
    // members. It assigns out anew, so it has to run before anything is appended.
    auto common = [&](const auto& c) {
      out =
          "extractor '" + c.extractor + "' tokenizer " + tokenizer_text(c.tokenizer) + " filters [";
      for (std::size_t i = 0; i < c.filters.size(); ++i)
        out += (i ? ", " : "") + tokenizer_text(c.filters[i]);
      out += "]";
    };
    // The pointer is null for any other operation, and the else branch then expects an LSH index.
    if (const auto* f = std::get_if<SysOp::CreateFtsIndex>(&op.node)) {
      common(f->config);
    } else {
      const MinHashLshIndexConfig& c = std::get<SysOp::CreateLshIndex>(op.node).config;
      common(c);
      // The floating-point settings are printed through DataValue, which gives short forms such as
      // 0.9, where std::to_string would write 0.900000.
      out += " n_gram " + std::to_string(c.n_gram) + " n_perm " + std::to_string(c.n_perm) +
             " threshold " + data_value_text(DataValue::from_float(c.target_threshold)) +
             " weights " + data_value_text(DataValue::from_float(c.false_positive_weight)) + "/" +
             data_value_text(DataValue::from_float(c.false_negative_weight));
    }
    return out;
  } catch (const ErrorReport& e) {
    return "error: " + e.message();
  }
}

TEST(ParseSys, FullTextAndLshOptions) {
  // The value none is an empty list, used to show that a parameter can also ask for no filters.
  const ParamMap params{{"lang", DataValue::str("English")}, {"none", DataValue::list({})}};
  // Repeated options behave differently: a second tokenizer replaces the first, while a second
  // filters list is added to the first. Constant parts are folded in both extractors and
  // arguments, so "1 + 1" is stored as 2. An extract_filter wraps the extractor as "if(a,
  // content)". For bad filters the message depends on the list: ['x'] is not a list of filters at
  // all, while [Lowercase, 'x'] fails on its second element.
  const SysCase fts[] = {
      {"extractor: content", "extractor 'content' tokenizer () filters []"},
      {"extractor: content, extract_filter: a",
       "extractor 'if(a, content)' tokenizer () filters []"},
      {"extractor: concat(title, ' ', 1 + 1)",
       "extractor 'concat(title, \" \", 2)' tokenizer () filters []"},
      {"tokenizer: Simple", "extractor '' tokenizer Simple() filters []"},
      {"tokenizer: NGram(2, 3), tokenizer: Raw", "extractor '' tokenizer Raw() filters []"},
      {"tokenizer: NGram(2, 1 + 2)", "extractor '' tokenizer NGram(2, 3) filters []"},
      {"filters: [Lowercase, Stemmer($lang)], filters: [AlphaNumOnly]",
       "extractor '' tokenizer () filters [Lowercase(), Stemmer(\"English\"), AlphaNumOnly()]"},
      {"tokenizer: 'Simple'",
       "error: Tokenizer must be a symbol or a call for an existing tokenizer"},
      // An empty list asks for no filter, written or given as a parameter.
      {"filters: [], filters: [Lowercase]", "extractor '' tokenizer () filters [Lowercase()]"},
      {"filters: $none", "extractor '' tokenizer () filters []"},
      {"filters: Lowercase", "error: Filters must be a list of filters"},
      {"filters: ['x']", "error: Filters must be a list of filters"},
      {"filters: [Lowercase, 'x']",
       "error: Tokenizer must be a symbol or a call for an existing tokenizer"},
      {"tokenizer: NGram(x)", "error: Expression contains unevaluated constant"},
      {"n_gram: 3", "error: Unknown option n_gram for FTS index"},
  };
  for (const SysCase& c : fts)
    EXPECT_EQ(text_index("fts", c.script, params), c.printed) << c.script;

  // Every LSH row that succeeds leaves the common part at its defaults, so that prefix is kept
  // here once, with its trailing blank.
  const std::string defaults = "extractor '' tokenizer () filters [] ";
  // The two weights are scaled to add up to 1: 3 and 1 are divided by 4 and become 0.75 and 0.25.
  // Zero is refused for either weight, and when both are zero the false positive one is reported.
  // The threshold 1 is already out of range. A whole float such as 100.0 passes as an integer, but
  // 2.5 does not.
  const SysCase lsh[] = {
      {"", "n_gram 1 n_perm 200 threshold 0.9 weights 0.5/0.5"},
      {"false_positive_weight: 3, false_negative_weight: 1, n_gram: 3, n_perm: 100.0, "
       "target_threshold: 0.5",
       "n_gram 3 n_perm 100 threshold 0.5 weights 0.75/0.25"},
      {"false_positive_weight: 0", "error: false_positive_weight must be positive"},
      {"false_negative_weight: 0", "error: false_negative_weight must be positive"},
      {"false_positive_weight: 0, false_negative_weight: 0",
       "error: false_positive_weight must be positive"},
      {"target_threshold: 1", "error: target_threshold must be between 0 and 1"},
      {"n_gram: 0", "error: n_gram must be positive"},
      {"n_gram: -1", "error: n_gram must be positive"},
      {"n_perm: 2.5", "error: n_perm must be an integer"},
      {"target_threshold: 'a'", "error: target_threshold must be a float"},
      {"dim: 3", "error: Unknown option dim for LSH index"},
      {"filters: []", "n_gram 1 n_perm 200 threshold 0.9 weights 0.5/0.5"},
  };
  for (const SysCase& c : lsh) {
    std::string got = text_index("lsh", c.script, params);
    // An expected error is the complete output, so the default prefix is added only to the other
    // rows.
    std::string want =
        std::string(c.printed).starts_with("error") ? c.printed : defaults + c.printed;
    EXPECT_EQ(got, want) << c.script;
  }
}

}  // namespace
}  // namespace drelm::testing
