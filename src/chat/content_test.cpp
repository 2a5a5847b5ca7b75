/*
 * Checks the content helpers through their public functions, mostly by comparing whole JSON values
 * or strings with literals. Message cases run through both provider forms from one table, so the
 * differences in part order and block type stand side by side. The runtime block is compared
 * exactly for a fixed time and only in part for the real clock. The last test pins the fixed
 * prompts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/content.hpp"
#include "chat/prompts.hpp"
#include "records/agent.hpp"

namespace nusk::chat {
namespace {

using nlohmann::json;

// Each pair in files is a media type and its data. The list is set even when files is empty, and
// the role is "user".
AgentMessage with_attachments(std::optional<std::string> content,
                              std::vector<std::pair<std::string, std::string>> files) {
  AgentMessage message{"user", std::move(content), std::nullopt, std::nullopt, std::nullopt};
  std::vector<Attachment> attachments;
  for (auto& [type, data] : files) attachments.push_back({type, data, std::nullopt});
  message.attachments = std::move(attachments);
  return message;
}

TEST(ChatContent, MessageFormsWithAttachments) {
  struct Case {
    AgentMessage message;
    json openai;
    json anthropic;
  };
  const json image_url = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAA"}}}};
  const json image_block = {{"type", "image"},
                            {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AAA"}}}};
  // The first two cases cover a missing list and an empty one, the second also with no content,
  // which becomes "". In the fourth, "text/plain" and upper-case "IMAGE/PNG" are both skipped, yet
  // the content stays an array because the list itself is not empty. The PDF case has no content
  // and still expects an empty text part.
  const Case cases[] = {
      {{"user", "hi", std::nullopt, std::nullopt, std::nullopt}, "hi", "hi"},
      {{"assistant", std::nullopt, std::nullopt, std::nullopt, std::vector<Attachment>{}}, "", ""},
      {with_attachments("look", {{"image/png", "AAA"}}),
       json::array({{{"type", "text"}, {"text", "look"}}, image_url}),
       json::array({image_block, {{"type", "text"}, {"text", "look"}}})},
      {with_attachments("t", {{"text/plain", "x"}, {"IMAGE/PNG", "y"}}),
       json::array({{{"type", "text"}, {"text", "t"}}}),
       json::array({{{"type", "text"}, {"text", "t"}}})},
      {with_attachments(std::nullopt, {{"application/pdf", "PDF"}}),
       json::array({{{"type", "text"}, {"text", ""}},
                    {{"type", "image_url"}, {"image_url", {{"url", "data:application/pdf;base64,PDF"}}}}}),
       json::array({{{"type", "document"},
                     {"source", {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", "PDF"}}}},
                    {{"type", "text"}, {"text", ""}}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openai_message(c.message), json({{"role", c.message.role}, {"content", c.openai}}));
    EXPECT_EQ(anthropic_message(c.message),
              json({{"role", c.message.role}, {"content", c.anthropic}}));
  }
}

TEST(ChatContent, TextOfContentValues) {
  EXPECT_EQ(content_text(json("")), "");
  EXPECT_EQ(content_text(json::array()), std::nullopt);
  // The first part gives "a" from "text", the second "b" from "content"; the object with only "x"
  // and the bare string give nothing, hence "ab".
  EXPECT_EQ(content_text(json::array({{{"text", "a"}}, {{"content", "b"}}, {{"x", 1}}, "plain"})),
            "ab");
  EXPECT_EQ(content_text(json(nullptr)), std::nullopt);
  EXPECT_EQ(content_text(json(5)), std::nullopt);
  EXPECT_EQ(content_text_or_empty({{"content", nullptr}}), "");
}

TEST(ChatContent, ExtendedThinkingAndRouting) {
  // Passes only because the name is lower-cased before the search.
  EXPECT_TRUE(supports_extended_thinking("Claude-Sonnet-4-5"));
  EXPECT_TRUE(supports_extended_thinking("claude-3-7-sonnet-latest"));
  EXPECT_TRUE(supports_extended_thinking("claude-opus-4-1"));
  // Contains "sonnet" but not "sonnet-4", so the family name alone is not enough.
  EXPECT_FALSE(supports_extended_thinking("claude-3-5-sonnet"));
  EXPECT_FALSE(supports_extended_thinking("claude-opus-3"));

  // The existing order shows that the unrestricted call leaves the body alone and the restricted
  // one overwrites rather than merges. Both calls share this body, so the unrestricted one has to
  // come first.
  json body = {{"provider", {{"order", {"a"}}}}};
  privacy_routing_prefs(body, false);
  EXPECT_EQ(body["provider"], json({{"order", {"a"}}}));
  privacy_routing_prefs(body, true);
  EXPECT_EQ(body["provider"], json({{"zdr", true}}));
}

TEST(ChatContent, RuntimeContextBlock) {
  EXPECT_EQ(utc_offset_text(5 * 3600 + 30 * 60), "+05:30");
  EXPECT_EQ(utc_offset_text(0), "+00:00");
  EXPECT_EQ(utc_offset_text(-8 * 3600), "-08:00");
  // 3645 seconds is one hour, no minutes and 45 seconds; the remainder brings in the third field.
  EXPECT_EQ(utc_offset_text(3600 + 45), "+01:00:45");
  EXPECT_EQ(runtime_context_block_at("2026-03-05", "09:08:07", 0, false),
            "# Runtime Context\n\n- Current local date: 2026-03-05\n- Current local time: "
            "09:08:07\n- UTC offset: +00:00\n- Privacy mode: flexible: web search tools may be "
            "used when useful\n- Web search tools are available for current or source-backed "
            "information.\n- The user's locale should be inferred only when stated; otherwise "
            "avoid location-specific assumptions.");
  // This call reads the real clock, so only the text before the date and the privacy note can be
  // compared.
  const std::string restricted = runtime_context_block(true);
  EXPECT_TRUE(restricted.starts_with("# Runtime Context\n\n- Current local date: "));
  EXPECT_NE(restricted.find("- Web search tools are disabled in restricted mode.\n"),
            std::string::npos);
}

TEST(ChatContent, FixedPromptsHaveTheirExactSizes) {
  // Sizes are in bytes, so any edit that changes a prompt's length must update its number here.
  EXPECT_EQ(std::string(AGENT_BASE_PROMPT).size(), 2006u);
  EXPECT_EQ(std::string(OVERLAY_CLOSING).size(), 174u);
  EXPECT_EQ(std::string(TITLE_PROMPT).size(), 413u);
  EXPECT_TRUE(std::string(AGENT_BASE_PROMPT).ends_with("(headings, lists, tables)."));
}

}  // namespace
}  // namespace nusk::chat
