// The reply side of the provider calls: whatever an OpenAI-compatible or Anthropic provider
// sends, streamed or whole, ends up as one reply object of a fixed shape:
//   OpenAI-compatible: {"choices": [{"finish_reason": text, "message": {...}}]}
//   Anthropic:         {"content": [blocks], "stop_reason": text}
// The stream parsers fold one "data:" payload at a time into an accumulator and emit the new
// answer and reasoning text as they go; the finishers turn an accumulator into the reply.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chat/events.hpp"

namespace nusk::http {
class Stream;
}

namespace nusk::chat {

struct StreamToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // as it arrived, concatenated; never parsed here
};

struct OpenAiStreamState {
  std::string role;
  std::string content;
  std::string reasoning;
  std::optional<std::string> finish_reason;
  std::map<std::uint64_t, nlohmann::json> reasoning_details;
  std::map<std::uint64_t, StreamToolCall> tool_calls;
};

struct TextBlock {
  std::string text;
};
struct ThinkingBlock {
  std::string thinking;
  std::optional<std::string> signature;
};
struct RedactedThinkingBlock {
  std::string data;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  std::string input_json;
};
using AnthropicBlock = std::variant<TextBlock, ThinkingBlock, RedactedThinkingBlock, ToolUseBlock>;

struct AnthropicStreamState {
  std::string stop_reason;
  std::map<std::uint64_t, AnthropicBlock> blocks;
};

// Folds one OpenAI-compatible chunk; the error names the chunk (cut to 300 bytes).
std::expected<void, std::string> parse_openai_agent_chunk(std::string_view payload,
                                                          OpenAiStreamState& state,
                                                          const EmitContext& emit);
// Folds one Anthropic event.
std::expected<void, std::string> parse_anthropic_sse_event(std::string_view payload,
                                                           AnthropicStreamState& state,
                                                           const EmitContext& emit);

nlohmann::json parse_openai_response(const OpenAiStreamState& state);
nlohmann::json anthropic_content_blocks(const AnthropicStreamState& state);

// A whole OpenAI-compatible event-stream body into the reply object, emitting nothing.
std::expected<nlohmann::json, std::string> parse_openai_sse_chunk(std::string_view body,
                                                                  std::string_view label);

// Reads the whole body of `response` and gives the reply object: an event stream folded by
// parse_openai_sse_chunk, anything else parsed as one JSON document.
std::expected<nlohmann::json, std::string> read_sse_stream(http::Stream& response,
                                                           std::string_view label);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string cut_text(std::string_view text, std::size_t max_bytes);

}  // namespace nusk::chat
