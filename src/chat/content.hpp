// Message content for the providers: the OpenAI-compatible and the Anthropic form of a chat
// message with its attachments, the text of a JSON content value, which Anthropic models get
// extended thinking, the OpenRouter routing preference of the restricted privacy mode and the
// runtime-context block that closes the agent's system text. All pure but the last, which
// reads the clock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nusk {

struct AgentMessage;

namespace chat {

// {"content", "role"}; the content a text, or an array of parts when there are attachments
// (the text part first, then one "image_url" part per image or PDF attachment).
nlohmann::json openai_message(const AgentMessage& message);
nlohmann::json openai_message_content(const AgentMessage& message);

// {"content", "role"}; the content a text, or one "image"/"document" block per image or PDF
// attachment followed by the text block.
nlohmann::json anthropic_message(const AgentMessage& message);
nlohmann::json attachments_to_content_parts(const AgentMessage& message);

// A string as it is; an array as its parts' texts concatenated (none when that is empty);
// nothing for any other value.
std::optional<std::string> content_text(const nlohmann::json& content);
// A part's "text", else its "content", when a string.
std::optional<std::string> content_part_text(const nlohmann::json& part);
// content_text of a reply message's "content", or the empty text.
std::string content_text_or_empty(const nlohmann::json& message);

// The model name (ASCII lower-cased) contains "claude-3-7", "sonnet-4" or "opus-4".
bool supports_extended_thinking(std::string_view model);

// In restricted mode "provider" becomes {"zdr": true}; otherwise the body stays as it is.
void privacy_routing_prefs(nlohmann::json& body, bool restricted);

// The "# Runtime Context" block for the current local time and the privacy mode.
std::string runtime_context_block(bool restricted);
// The same for a given local time and its offset east of UTC in seconds.
std::string runtime_context_block_at(const std::string& date, const std::string& time,
                                     long offset_seconds, bool restricted);

// "+05:30", "-08:00", "+00:00"; ":ss" is added when the offset has seconds.
std::string utc_offset_text(long offset_seconds);

}  // namespace chat
}  // namespace nusk
