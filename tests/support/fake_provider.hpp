// The wire forms of the four language-model provider kinds, for answers of the fake HTTP
// server: OpenAI-compatible chat-completion chunks (OpenAI, OpenRouter), Anthropic message
// events, and Ollama's whole JSON replies, plus the paths each kind is reached at.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "fake_http.hpp"

namespace nusk::testing {

inline constexpr const char* OPENAI_CHAT_PATH = "/v1/chat/completions";
inline constexpr const char* OPENROUTER_CHAT_PATH = "/api/v1/chat/completions";
inline constexpr const char* ANTHROPIC_MESSAGES_PATH = "/v1/messages";
inline constexpr const char* OLLAMA_CHAT_PATH = "/api/chat";

// One "data:" line and the blank line that ends the event.
std::string sse_line(const nlohmann::json& payload);

struct FakeToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
};

// OpenAI-compatible stream: reasoning pieces (as "reasoning"), then text pieces, then tool
// calls (arguments split in two pieces), then the finish reason and "[DONE]".
Reply openai_stream(const std::vector<std::string>& text,
                    const std::vector<std::string>& reasoning = {},
                    const std::vector<FakeToolCall>& calls = {},
                    std::chrono::milliseconds gap = std::chrono::milliseconds(0));

// Anthropic stream: a thinking block, a text block and tool_use blocks, with their deltas,
// then the stop reason ("tool_use" when there are calls, else "end_turn").
Reply anthropic_stream(const std::vector<std::string>& text,
                       const std::vector<std::string>& thinking = {},
                       const std::vector<FakeToolCall>& calls = {},
                       std::chrono::milliseconds gap = std::chrono::milliseconds(0));

// Ollama's whole reply {"message": {...}, "done": true}.
Reply ollama_reply(const std::string& content, const std::vector<FakeToolCall>& calls = {});

// Anthropic's whole (not streamed) message reply.
Reply anthropic_message(const std::string& text, const std::vector<FakeToolCall>& calls = {});

// OpenAI's whole (not streamed) chat-completion reply.
Reply openai_message(const std::string& text, const std::vector<FakeToolCall>& calls = {});

}  // namespace nusk::testing
