/*
 * Pins the JSON form of the configuration: which texts are accepted, the exact wording of refusals
 * and the exact text written. Most whole-config cases go through read(), which parses a text and
 * then converts the value, while the nested records are also read and written alone. Error
 * messages are compared in full, so a changed word in the json layer shows up here. The last test
 * covers the privacy mode check, which involves no JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"

namespace nusk {
namespace {

// Callers must pass well-formed JSON, because the parsed value is used right after a check that
// does not end the test. Refusals tested through here therefore come from the conversion and not
// from the parser.
std::expected<AppConfig, std::string> read(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return app_config_from_value(*value);
}

TEST(AppConfigJson, EmptyObjectIsAllAbsentAndWritesTwentyFourNulls) {
  auto config = read("{}");
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, AppConfig{});
  // Comparing the whole text fixes all 24 names, their order and the rule that an empty field is
  // written as null and not left out.
  EXPECT_EQ(app_config_to_json(*config),
            "{\"openai_api_key\":null,\"anthropic_api_key\":null,\"auto_launch\":null,"
            "\"dark_mode\":null,\"openrouter_api_key\":null,\"ollama_model\":null,"
            "\"ollama_embed_model\":null,\"privacy_mode\":null,\"claude_scan_paths\":null,"
            "\"claude_pinned_projects\":null,\"claude_templates\":null,"
            "\"model_assignments\":null,\"primary_provider\":null,\"kb_paths\":null,"
            "\"fs_allowed_paths\":null,\"digest_auto_summarize\":null,"
            "\"last_digest_auto_run\":null,\"digest_auto_run_interval_minutes\":null,"
            "\"obsidian_vault_path\":null,\"obsidian_auto_sync\":null,"
            "\"obsidian_last_sync_at\":null,\"idle_summarizer_halted\":null,"
            "\"idle_summarizer_halted_at\":null,\"idle_summarizer_auto_halt_days\":null}");
}

TEST(AppConfigJson, WritesNestedRecordsInFieldOrder) {
  AppConfig c;
  // The second template has no entries, which shows that an empty list is written as [] while an
  // unset field becomes null.
  c.claude_templates = std::vector<ClaudeTemplate>{{"t", {{"p", "r"}}}, {"e", {}}};
  c.model_assignments = ModelAssignments{{"chat", {{"anthropic", "m"}}}, {"embeddings", {}}};
  c.kb_paths = std::vector<std::string>{};
  // This field is last in the table, so the text searched for below can end with the closing brace
  // of the whole object.
  c.idle_summarizer_auto_halt_days = -2;
  std::string text = app_config_to_json(c);
  EXPECT_NE(text.find("\"claude_templates\":[{\"name\":\"t\",\"entries\":[{\"source_project\":"
                      "\"p\",\"relative_path\":\"r\"}]},{\"name\":\"e\",\"entries\":[]}]"),
            std::string::npos);
  EXPECT_NE(text.find("\"model_assignments\":{\"chat\":[{\"provider\":\"anthropic\",\"model\":"
                      "\"m\"}],\"embeddings\":[]}"),
            std::string::npos);
  EXPECT_NE(text.find("\"kb_paths\":[]"), std::string::npos);
  EXPECT_NE(text.find("\"idle_summarizer_auto_halt_days\":-2}"), std::string::npos);
  // The written text also holds null for each field not set above, so equality after reading
  // proves that null turns back into an empty member.
  auto back = read(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(AppConfigJson, AcceptedForms) {
  // One text covers several rules: a negative interval is kept, null equals absent, an empty list
  // counts as present, and the unknown key "other" is skipped along with its nested content.
  auto a = read(
      "{\"digest_auto_run_interval_minutes\":-1,\"auto_launch\":null,\"kb_paths\":[],"
      "\"other\":{\"x\":[1]},\"model_assignments\":{\"chat\":[]}}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->digest_auto_run_interval_minutes, -1);
  EXPECT_FALSE(a->auto_launch);
  EXPECT_EQ(a->kb_paths, std::vector<std::string>{});
  EXPECT_EQ(a->model_assignments, (ModelAssignments{{"chat", {}}}));

  // A record may also be an array read by position. Three elements are enough here because the
  // remaining 21 fields are defaulted.
  auto b = read("[null, null, true]");
  ASSERT_TRUE(b);
  AppConfig want;
  want.auto_launch = true;
  EXPECT_EQ(*b, want);

  // The array form also works for a record inside a map of lists, so ["p","m"] becomes a full
  // ModelEntry.
  auto entry = read("{\"model_assignments\":{\"chat\":[[\"p\",\"m\"]]}}");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->model_assignments, (ModelAssignments{{"chat", {{"p", "m"}}}}));
}

TEST(AppConfigJson, Refusals) {
  // The loop adds 24 nulls to the first one, giving 25 elements, one more than the table has
  // fields.
  std::string nulls25 = "[null";
  for (int i = 1; i < 25; ++i) nulls25 += ",null";
  nulls25 += "]";
  // The integer field takes only numbers written as integers, so 10080.0 and 1e4 are refused
  // although their values are whole. 9223372036854775808 is 2^63, one above the largest signed
  // 64-bit value. When several fields are missing the first in table order is named, so {} reports
  // `provider`.
  struct Case {
    // An owning string, since the 25-element text is built at run time while the others are
    // literals.
    std::string text;
    const char* error;
  } cases[] = {
      {"{\"digest_auto_run_interval_minutes\":10080.0}",
       "invalid type: floating point `10080.0`, expected i64"},
      {"{\"digest_auto_run_interval_minutes\":1e4}",
       "invalid type: floating point `10000.0`, expected i64"},
      {"{\"digest_auto_run_interval_minutes\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{\"kb_paths\":[null]}", "invalid type: null, expected a string"},
      {"{\"kb_paths\":\"a\"}", "invalid type: string \"a\", expected a sequence"},
      {"{\"auto_launch\":\"true\"}", "invalid type: string \"true\", expected a boolean"},
      {"{\"model_assignments\":{\"chat\":null}}", "invalid type: null, expected a sequence"},
      {"{\"model_assignments\":[]}", "invalid type: sequence, expected a map"},
      {"{\"model_assignments\":{\"chat\":[{\"provider\":\"p\"}]}}", "missing field `model`"},
      {"{\"model_assignments\":{\"chat\":[{}]}}", "missing field `provider`"},
      {"{\"model_assignments\":{\"chat\":[[\"p\"]]}}",
       "invalid length 1, expected struct ModelEntry with 2 elements"},
      {"{\"model_assignments\":{\"chat\":[[\"p\",\"m\",\"x\"]]}}",
       "invalid length 3, expected fewer elements in array"},
      {"{\"model_assignments\":{\"chat\":[\"p\"]}}",
       "invalid type: string \"p\", expected struct ModelEntry"},
      {"{\"claude_templates\":[{\"name\":\"n\",\"entries\":[{\"source_project\":\"p\"}]}]}",
       "missing field `relative_path`"},
      {nulls25, "invalid length 25, expected fewer elements in array"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppConfig"},
      {"null", "invalid type: null, expected struct AppConfig"},
  };
  for (const auto& c : cases) {
    auto config = read(c.text);
    // Ends the test on an unexpected success, because error() may only be called when reading
    // failed.
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error(), c.error) << c.text;
  }
}

TEST(AppConfigJson, NestedRecordsReadAlone) {
  auto entry = json::from_value<ClaudeTemplateEntry>(*json::parse("[\"p\",\"r\"]"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (ClaudeTemplateEntry{"p", "r"}));
  auto tmpl = json::from_value<ClaudeTemplate>(*json::parse("{\"name\":\"n\"}"));
  ASSERT_FALSE(tmpl);
  EXPECT_EQ(tmpl.error(), "missing field `entries`");
  EXPECT_EQ(json::to_json(ModelEntry{"a", "b"}), "{\"provider\":\"a\",\"model\":\"b\"}");

  // The named readers of the nested records and of the template list.
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // Keys may come in either order and unknown ones are skipped, but an array must have exactly two
  // elements because both fields are required.
  const Case entries[] = {
      {"{\"provider\":\"p\"}", "missing field `model`"},
      {"{}", "missing field `provider`"},
      {"[\"p\",\"m\"]", nullptr},
      {"{\"model\":\"m\",\"provider\":\"p\",\"x\":[1]}", nullptr},
      {"[\"p\",\"m\",\"x\"]", "invalid length 3, expected fewer elements in array"},
      {"[\"p\"]", "invalid length 1, expected struct ModelEntry with 2 elements"},
      {"\"p\"", "invalid type: string \"p\", expected struct ModelEntry"},
  };
  for (const auto& c : entries) {
    auto got = model_entry_from_value(*json::parse(c.text));
    // Success and a nullptr expectation both become an empty string, so one comparison covers
    // accepted and refused rows.
    EXPECT_EQ(got ? "" : got.error(), c.error ? c.error : "") << c.text;
  }
  // The second row mixes an object and an array in one list, since each element chooses its form
  // for itself.
  const Case lists[] = {
      {"[]", nullptr},
      {"[{\"name\":\"n\",\"entries\":[]},[\"m\",[[\"p\",\"r\"]]]]", nullptr},
      {"[{\"name\":\"n\",\"entries\":[{\"source_project\":\"p\"}]}]",
       "missing field `relative_path`"},
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : lists) {
    auto got = claude_templates_from_value(*json::parse(c.text));
    EXPECT_EQ(got ? "" : got.error(), c.error ? c.error : "") << c.text;
  }
  auto two = claude_templates_from_value(*json::parse("[[\"m\",[[\"p\",\"r\"]]]]"));
  ASSERT_TRUE(two);
  // Input given as arrays is written back as objects with names; the writer does not remember the
  // form that was read.
  EXPECT_EQ(claude_templates_to_json(*two),
            "[{\"name\":\"m\",\"entries\":[{\"source_project\":\"p\",\"relative_path\":\"r\"}]}]");
  EXPECT_EQ(claude_templates_to_json({}), "[]");
  EXPECT_EQ(claude_template_to_json((*two)[0]),
            "{\"name\":\"m\",\"entries\":[{\"source_project\":\"p\",\"relative_path\":\"r\"}]}");
  EXPECT_EQ(claude_template_entry_to_json({"p", "r"}),
            "{\"source_project\":\"p\",\"relative_path\":\"r\"}");
  EXPECT_EQ(model_entry_to_json({"a", "b"}), "{\"provider\":\"a\",\"model\":\"b\"}");
  auto entry_alone = claude_template_entry_from_value(*json::parse("{\"relative_path\":\"r\"}"));
  ASSERT_FALSE(entry_alone);
  EXPECT_EQ(entry_alone.error(), "missing field `source_project`");
  // A required field set to null is reported as a wrong type, not as missing, which differs from
  // the defaulted fields of AppConfig.
  auto tmpl_alone = claude_template_from_value(*json::parse("{\"name\":\"n\",\"entries\":null}"));
  ASSERT_FALSE(tmpl_alone);
  EXPECT_EQ(tmpl_alone.error(), "invalid type: null, expected a sequence");
}

TEST(AppConfig, RestrictedOnlyForTheExactText) {
  // The first element spells out the pair type so that the braced ones after it can take it over.
  // Other case, a trailing space and the empty string all count as not restricted.
  for (auto [mode, want] : {std::pair<const char*, bool>{"restricted", true},
                            {"Restricted", false},
                            {"restricted ", false},
                            {"flexible", false},
                            {"", false}}) {
    AppConfig c;
    c.privacy_mode = mode;
    EXPECT_EQ(is_restricted(c), want) << mode;
  }
  // A config with no mode set is not restricted either.
  EXPECT_FALSE(is_restricted(AppConfig{}));
}

}  // namespace
}  // namespace nusk
