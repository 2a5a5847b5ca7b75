/*
 * Builds the provider-specific JSON for a chat message and the small pieces of a request around
 * it, and reads text back out of JSON content. Both message forms share one rule: without
 * attachments the content is a bare string, with them it is an array of parts. Reading goes from a
 * message to its content and then to each part, with an absent result until the last step turns it
 * into an empty string. No state is kept between calls.
 */
#include "chat/content.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "records/agent.hpp"

namespace nusk::chat {

namespace {

// An absent list and an empty one count the same, so both give string content.
bool has_attachments(const AgentMessage& message) {
  return message.attachments && !message.attachments->empty();
}

// The match is case-sensitive: "image/png" passes, "IMAGE/PNG" does not and its attachment is left
// out.
bool is_image(const std::string& media_type) { return media_type.starts_with("image/"); }
bool is_pdf(const std::string& media_type) { return media_type == "application/pdf"; }

nlohmann::json text_part(const AgentMessage& message) {
  return {{"type", "text"}, {"text", message.content.value_or("")}};
}

}  // namespace

nlohmann::json openai_message_content(const AgentMessage& message) {
  if (!has_attachments(message)) return message.content.value_or("");
  nlohmann::json parts = nlohmann::json::array({text_part(message)});
  for (const auto& attachment : *message.attachments) {
    // Other media types are dropped without an error, so the array may hold the text part alone.
    if (!is_image(attachment.media_type) && !is_pdf(attachment.media_type)) continue;
    // PDFs travel as "image_url" too. The data is joined on unchanged, so it must already be
    // base64: "image/png" with "AAA" gives "data:image/png;base64,AAA".
    parts.push_back(
        {{"type", "image_url"},
         {"image_url",
          {{"url", "data:" + attachment.media_type + ";base64," + attachment.data}}}});
  }
  return parts;
}

nlohmann::json openai_message(const AgentMessage& message) {
  return {{"role", message.role}, {"content", openai_message_content(message)}};
}

nlohmann::json attachments_to_content_parts(const AgentMessage& message) {
  if (!has_attachments(message)) return message.content.value_or("");
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& attachment : *message.attachments) {
    if (is_image(attachment.media_type)) {
      parts.push_back({{"type", "image"},
                       {"source",
                        {{"type", "base64"},
                         {"media_type", attachment.media_type},
                         {"data", attachment.data}}}});
    } else if (is_pdf(attachment.media_type)) {
      parts.push_back({{"type", "document"},
                       {"source",
                        {{"type", "base64"},
                         {"media_type", "application/pdf"},
                         {"data", attachment.data}}}});
    }
  }
  // Text goes last here, while the OpenAI form puts it first. It is added even when the message
  // has no content, as an empty string.
  parts.push_back(text_part(message));
  return parts;
}

nlohmann::json anthropic_message(const AgentMessage& message) {
  return {{"role", message.role}, {"content", attachments_to_content_parts(message)}};
}

std::optional<std::string> content_part_text(const nlohmann::json& part) {
  if (!part.is_object()) return std::nullopt;
  if (auto it = part.find("text"); it != part.end() && it->is_string()) {
    return it->get<std::string>();
  }
  // Also reached when "text" exists but is not a string.
  if (auto it = part.find("content"); it != part.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> content_text(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::string text;
  for (const auto& part : content) {
    if (auto piece = content_part_text(part)) text += *piece;
  }
  // An empty string value returns as empty text above, but an array that yields no text counts as
  // having none.
  if (text.empty()) return std::nullopt;
  return text;
}

std::string content_text_or_empty(const nlohmann::json& message) {
  if (!message.is_object()) return "";
  auto it = message.find("content");
  if (it == message.end()) return "";
  return content_text(*it).value_or("");
}

bool supports_extended_thinking(std::string_view model) {
  std::string lower(model);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("claude-3-7") != std::string::npos ||
         lower.find("sonnet-4") != std::string::npos || lower.find("opus-4") != std::string::npos;
}

void privacy_routing_prefs(nlohmann::json& body, bool restricted) {
  // Replaces the whole "provider" value, so preferences set earlier, such as an order, are lost.
  if (restricted) body["provider"] = {{"zdr", true}};
}

std::string utc_offset_text(long offset_seconds) {
  // The sign is taken first so that the divisions work on a magnitude: -12600 becomes '-' and
  // 12600, giving "-03:30".
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long total = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char text[64];
  if (total % 60 != 0) {
    std::snprintf(text, sizeof text, "%c%02ld:%02ld:%02ld", sign, total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, total / 3600, total / 60 % 60);
  }
  return text;
}

std::string runtime_context_block_at(const std::string& date, const std::string& time,
                                     long offset_seconds, bool restricted) {
  const char* mode =
      restricted
          ? "restricted: do not use public web search or non-ZDR remote routes unless explicitly "
            "available"
          : "flexible: web search tools may be used when useful";
  const char* note = restricted
                         ? "Web search tools are disabled in restricted mode."
                         : "Web search tools are available for current or source-backed "
                           "information.";
  return "# Runtime Context\n\n- Current local date: " + date + "\n- Current local time: " + time +
         "\n- UTC offset: " + utc_offset_text(offset_seconds) + "\n- Privacy mode: " + mode +
         "\n- " + note +
         "\n- The user's locale should be inferred only when stated; otherwise avoid "
         "location-specific assumptions.";
}

std::string runtime_context_block(bool restricted) {
  // Date, time and offset all come from this single clock reading, so they agree even around
  // midnight or a daylight-saving change.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  char time[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  return runtime_context_block_at(date, time, local.tm_gmtoff, restricted);
}

}  // namespace nusk::chat
