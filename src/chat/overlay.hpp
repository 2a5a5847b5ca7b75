// The browser-overlay chat: one prompt about the page the user is reading, answered whole
// (nothing streamed, no events, no cancellation) by the first cloud provider with a key
// (Anthropic, then OpenAI, then OpenRouter, each with a fixed model), with tool calls, within
// 20 provider requests.
//
// The page text comes from an arbitrary web page, so the overlay offers only the conversation
// reading tools (search_conversations, read_conversation, list_conversations), whatever the
// privacy mode: a hostile page cannot make it read local files or fetch addresses.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "chat/provider.hpp"

namespace nusk {

class IndexDb;
struct AgentChatResult;

namespace chat {

struct OverlayPrompt {
  std::string prompt;
  std::string url;  // "unknown" when the extension sent none
  std::string page_title;
  std::string page_content;
  bool has_selection = false;
};

// The tools the overlay offers.
const std::vector<std::string>& overlay_tool_names();

// The overlay's system prompt for the page.
std::string overlay_system_prompt(const OverlayPrompt& page);

std::expected<AgentChatResult, std::string> overlay_agent_chat(const ChatEnv& env,
                                                               const OverlayPrompt& page,
                                                               std::shared_ptr<IndexDb> db);

}  // namespace chat
}  // namespace nusk
