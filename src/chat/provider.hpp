// Where the provider requests go and how they are sent: the provider kinds, the target of a
// chat run, the headers of each kind, the HTTP client and endpoints a caller uses (ChatEnv),
// and the error texts of a failed status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "chat/agent_tools.hpp"
#include "http/client.hpp"
#include "http/endpoints.hpp"

namespace nusk {

struct AppConfig;

namespace chat {

enum class ProviderKind { OpenAi, Anthropic, OpenRouter, Ollama };

// "openai", "anthropic", "openrouter", "ollama", compared exactly.
std::optional<ProviderKind> provider_kind(std::string_view name);

// The most a provider's reply body may hold, streamed or whole: far above the longest real
// answer (reasoning and text together, with the stream's framing). Reading more fails the read
// with "response body exceeds 64 MiB".
inline constexpr std::uint64_t MAX_PROVIDER_BODY_BYTES = 64u << 20;

// The most of a refused reply's body that is read; the error texts quote far less.
inline constexpr std::size_t MAX_ERROR_BODY_BYTES = 16u << 10;

// What the chat loops and commands send through: the client, the addresses and the tools.
// Tests give their own; the application uses default_chat_env().
struct ChatEnv {
  const http::Client* client = nullptr;  // null: the shared client
  http::Endpoints endpoints = http::default_endpoints();
  http::Limits probe = http::probe_limits();
  ToolBoxFactory tools;                                     // empty: default_tool_box
  std::uint64_t max_reply_bytes = MAX_PROVIDER_BODY_BYTES;  // bound of one reply body

  const http::Client& http() const { return client ? *client : http::shared_client(); }
  ToolBox tool_box(bool restricted) const {
    return tools ? tools(restricted) : default_tool_box(restricted);
  }
};

const ChatEnv& default_chat_env();

// The provider of an agent chat: kind, messages address, key (empty for Ollama).
struct ProviderTarget {
  ProviderKind kind = ProviderKind::OpenAi;
  std::string url;
  std::string api_key;
  bool is_ollama = false;
  bool is_openrouter = false;
};

// "Unknown platform: {}" or the kind's missing-key text.
std::expected<ProviderTarget, std::string> select_target(std::string_view platform,
                                                         const AppConfig& config,
                                                         const http::Endpoints& endpoints);

// The key when present and not empty.
std::optional<std::string> configured_key(const std::optional<std::string>& key);

// A POST of `body` (compact JSON text) with the kind's credential and headers, its reply body
// bounded by `max_reply_bytes`.
http::Request provider_post(ProviderKind kind, const std::string& url, const std::string& key,
                            std::string body, bool stream,
                            std::uint64_t max_reply_bytes = MAX_PROVIDER_BODY_BYTES);

// "{prefix} ({status}): {body cut to max_bytes}", every occurrence of `key` in the body (a
// provider may quote it back) replaced by "[redacted]" before the cut.
std::string status_error(std::string_view prefix, long status, std::string_view body,
                         std::size_t max_bytes, std::string_view key);

// The first MAX_ERROR_BODY_BYTES of a refused reply's body as text (the rest is never read);
// empty when it cannot be read, also when `stop` fires while it is read. The client's idle and
// total limits bound the wait.
std::string error_body(http::Stream& stream, std::stop_token stop = {});

}  // namespace chat
}  // namespace nusk
