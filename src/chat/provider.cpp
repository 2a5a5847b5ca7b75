/*
 * Turns a platform name and the stored settings into the address and key of a chat run, builds the
 * POST for it, and words the error of a refused reply. select_target comes first: it maps the name
 * through provider_kind and checks the key through configured_key, and the kind, url and key it
 * gives match the arguments of provider_post. After a failed status, error_body reads a bounded
 * piece of the reply and status_error puts it into the message.
 */
#include "chat/provider.hpp"

#include "chat/stream.hpp"
#include "common/utf8.hpp"
#include "config/app_config.hpp"
#include "http/status.hpp"

namespace nusk::chat {

std::optional<ProviderKind> provider_kind(std::string_view name) {
  if (name == "openai") return ProviderKind::OpenAi;
  if (name == "anthropic") return ProviderKind::Anthropic;
  if (name == "openrouter") return ProviderKind::OpenRouter;
  if (name == "ollama") return ProviderKind::Ollama;
  return std::nullopt;
}

// Built on the first call and then shared by every caller, so the reference stays good until
// static objects are destroyed at exit.
const ChatEnv& default_chat_env() {
  static const ChatEnv env;
  return env;
}

// A key stored as empty text counts as missing, so it leads to the missing-key text and not to a
// request with a blank credential.
std::optional<std::string> configured_key(const std::optional<std::string>& key) {
  if (!key || key->empty()) return std::nullopt;
  return key;
}

std::expected<ProviderTarget, std::string> select_target(std::string_view platform,
                                                         const AppConfig& config,
                                                         const http::Endpoints& endpoints) {
  const auto kind = provider_kind(platform);
  if (!kind) return std::unexpected("Unknown platform: " + std::string(platform));
  ProviderTarget target;
  target.kind = *kind;
  std::optional<std::string> key;
  switch (*kind) {
    case ProviderKind::OpenAi:
      key = configured_key(config.openai_api_key);
      if (!key) return std::unexpected("OpenAI API key not configured. Set it in Settings.");
      target.url = endpoints.openai + "/v1/chat/completions";
      break;
    case ProviderKind::OpenRouter:
      key = configured_key(config.openrouter_api_key);
      if (!key) return std::unexpected("OpenRouter API key not configured. Set it in Settings.");
      target.url = endpoints.openrouter + "/api/v1/chat/completions";
      target.is_openrouter = true;
      break;
    case ProviderKind::Anthropic:
      key = configured_key(config.anthropic_api_key);
      if (!key) return std::unexpected("Anthropic API key not configured. Set it in Settings.");
      target.url = endpoints.anthropic + "/v1/messages";
      break;
    case ProviderKind::Ollama:
      target.url = endpoints.ollama_chat + "/api/chat";
      target.is_ollama = true;
      break;
  }
  // Only Ollama gets here without a key, since the other cases return first; its target carries an
  // empty one.
  target.api_key = key.value_or("");
  return target;
}

http::Request provider_post(ProviderKind kind, const std::string& url, const std::string& key,
                            std::string body, bool stream, std::uint64_t max_reply_bytes) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  request.stream = stream;
  switch (kind) {
    case ProviderKind::OpenAi:
      request.headers = {{"Authorization", "Bearer " + key}};
      break;
    case ProviderKind::OpenRouter:
      request.headers = {{"Authorization", "Bearer " + key}, {"X-Title", "Nusk"}};
      break;
    case ProviderKind::Anthropic:
      request.headers = {{"x-api-key", key},
                         {"anthropic-version", "2023-06-01"},
                         {"content-type", "application/json"}};
      break;
    case ProviderKind::Ollama:
      break;
  }
  // Ollama's request has no credential header, and a key passed along with that kind is not used.
  request.carries_secret = kind != ProviderKind::Ollama;
  request.max_body_bytes = max_reply_bytes;
  return request;
}

std::string status_error(std::string_view prefix, long status, std::string_view body,
                         std::size_t max_bytes, std::string_view key) {
  std::string text(body);
  // An empty key would be found at position 0 for ever, so the loop needs a real one. A key split
  // by the cut would no longer match and its first part would stay in the text, hence the order.
  if (!key.empty()) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), "[redacted]");
    }
  }
  return std::string(prefix) + " (" + http::status_text(status) + "): " + cut_text(text, max_bytes);
}

std::string error_body(http::Stream& stream, std::stop_token stop) {
  auto body = stream.read_up_to(MAX_ERROR_BODY_BYTES, stop);
  // The read stops at a byte count, which may fall inside a character: that one is left out.
  return body ? utf8_lossy(utf8_whole_chars(*body)) : std::string();
}

}  // namespace nusk::chat
