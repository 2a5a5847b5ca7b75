// The grammar table against the list of rules: every rule's kind, the rule numbering, and
// that every row compiles.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "parse/grammar.hpp"
#include "parse/peg_program.hpp"
#include "parse/peg_xid.hpp"

namespace drelm::parse {
namespace {

// Checks the grammar table as data, without parsing any script. Three name sets list the rules
// with a special kind, and a rule in none of them is expected to be normal. The tests compare
// those sets with grammar_rows(), tie enumerator values and names together in both directions,
// compile the rule notation, and probe the Unicode identifier tables. A new rule that is not
// normal must therefore be added to the matching set. The rules in this first set leave no node in
// a parse tree, so parsing from script yields query_script or imperative_script at the top.
const std::set<std::string> SILENT = {"script",
                                      "WHITESPACE",
                                      "BLOCK_COMMENT",
                                      "LINE_COMMENT",
                                      "COMMENT",
                                      "search_index_ident",
                                      "fixed_arg",
                                      "atom",
                                      "grouped",
                                      "operation",
                                      "unary_op",
                                      "term",
                                      "option",
                                      "relation_op",
                                      "sort_dir",
                                      "string",
                                      "int",
                                      "float",
                                      "number",
                                      "literal",
                                      "imperative_stmt",
                                      "imperative_condition",
                                      "fts_term",
                                      "fts_op"};

// These rules appear in trees as leaves: a sort argument shows out_arg with no var or other node
// inside it.
const std::set<std::string> ATOMIC = {"var",
                                      "param",
                                      "ident",
                                      "underscore_ident",
                                      "definitely_underscore_ident",
                                      "relation_ident",
                                      "compound_ident",
                                      "compound_or_index_ident",
                                      "out_arg",
                                      "pos_int",
                                      "hex_pos_int",
                                      "octo_pos_int",
                                      "bin_pos_int",
                                      "dot_float",
                                      "sci_float",
                                      "in_op",
                                      "or_op",
                                      "not_op",
                                      "fts_phrase_simple",
                                      "fts_prefix_marker"};

// Unlike the atomic rules, these keep their inner nodes, as in quoted_string holding
// quoted_string_inner and then one char per character.
const std::set<std::string> COMPOUND_ATOMIC = {"quoted_string", "s_quoted_string", "raw_string"};

TEST(GrammarKinds, EveryRuleHasItsKind) {
  // A std::set drops duplicates silently, so a repeated entry that displaced another name would
  // show up here as a smaller size.
  ASSERT_EQ(SILENT.size(), 24u);
  std::size_t normal = 0;
  for (const GrammarRow& row : grammar_rows()) {
    std::string name(rule_name(row.rule));
    RuleKind want = SILENT.contains(name)            ? RuleKind::silent
                    : ATOMIC.contains(name)          ? RuleKind::atomic
                    : COMPOUND_ATOMIC.contains(name) ? RuleKind::compound_atomic
                                                     : RuleKind::normal;
    EXPECT_EQ(row.kind, want) << name;
    if (want == RuleKind::normal) ++normal;
  }
  // Catches stale or misspelt set entries, which the loop alone can't see. A name matching no row
  // still lowers the expected total by one but not the counted one; a name placed in two sets is
  // subtracted twice.
  EXPECT_EQ(normal, GRAMMAR_RULE_COUNT - SILENT.size() - ATOMIC.size() - COMPOUND_ATOMIC.size());
}

TEST(GrammarKinds, NumberingAndNames) {
  ASSERT_EQ(grammar_rows().size(), GRAMMAR_RULE_COUNT);
  // Fixed points along the enum. Inserting a rule between expr and quoted_string leaves 85 intact
  // but shifts 138 and the later values, which narrows down where the numbering moved.
  EXPECT_EQ(static_cast<int>(GrammarRule::EOI), 0);
  EXPECT_EQ(static_cast<int>(GrammarRule::script), 1);
  EXPECT_EQ(static_cast<int>(GrammarRule::WHITESPACE), 38);
  EXPECT_EQ(static_cast<int>(GrammarRule::expr), 85);
  EXPECT_EQ(static_cast<int>(GrammarRule::quoted_string), 138);
  EXPECT_EQ(static_cast<int>(GrammarRule::raw_string), 144);
  EXPECT_EQ(static_cast<int>(GrammarRule::fts_doc), 191);
  EXPECT_EQ(static_cast<int>(GrammarRule::param_list), 206);
  // The trailing underscore exists only because char and float are C++ keywords; the grammar name
  // lacks it, which is why the silent set says "float".
  EXPECT_EQ(rule_name(GrammarRule::char_), "char");
  EXPECT_EQ(rule_name(GrammarRule::float_), "float");
  for (std::size_t i = 0; i < GRAMMAR_RULE_COUNT; ++i) {
    auto rule = static_cast<GrammarRule>(i);
    // The round trip also proves names unique: if two rules shared one, the lookup could return
    // only one of them and the other would fail.
    EXPECT_EQ(rule_by_name(rule_name(rule)), rule);
  }
  EXPECT_EQ(rule_by_name("no_such_rule"), std::nullopt);
}

TEST(GrammarKinds, TableCompilesAndNotationFaultsAreReported) {
  EXPECT_NO_THROW(peg_program());
  PegProgram scratch;
  for (std::string_view bad : {"", "\"open", "(a", "no_such_rule", "a / ", "'ab'"}) {
    // Exceptions derived from std::logic_error pass too. The scratch program is reused after each
    // failure, but its contents are never inspected.
    EXPECT_THROW(compile_peg_expression(scratch, bad, true), std::logic_error) << bad;
  }
}

TEST(GrammarKinds, IdentifierTablesAreNewEnough) {
  std::string version = XID_UNICODE_VERSION;
  // Compares the major version as a number, so "16.0.0" gives 16; as text, "9" would sort above
  // "16".
  EXPECT_GE(std::stoi(version.substr(0, version.find('.'))), 16) << version;
  EXPECT_TRUE(is_xid_continue(0xB7));  // middle dot continues but does not start
  EXPECT_FALSE(is_xid_start(0xB7));
  EXPECT_TRUE(is_xid_start(0x540D));     // 名
  EXPECT_TRUE(is_xid_continue(0x0301));  // combining acute
  EXPECT_FALSE(is_xid_start(0x0301));
  EXPECT_TRUE(is_xid_start(0x1C89));    // CYRILLIC CAPITAL LETTER TJE, new in 16.0
  EXPECT_FALSE(is_xid_continue(0xA0));  // no-break space
  EXPECT_FALSE(is_xid_continue('-'));
}

}  // namespace
}  // namespace drelm::parse
