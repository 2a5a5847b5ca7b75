/*
 * Turns a prompt or a summary into blocking HTTP requests, one per model, and pulls the answer out
 * of each provider's JSON. Text requests run through ask_for_text, which builds the body, has
 * post_for_json send it and then reads the provider's own reply path; embeddings go through
 * embed_once instead. Provider and key are settled before sending, so a missing key costs no
 * request. The judgment and embedding functions walk the configured models in order and stop at
 * the first usable answer, while the digest asks one model and returns its error.
 */
#include "digest/requests.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "chat/json_access.hpp"
#include "chat/models.hpp"
#include "common/utf8.hpp"
#include "digest/prompts.hpp"
#include "digest/report.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"

namespace nusk::digest {
namespace {

using Json = nlohmann::json;
using chat::ProviderKind;

// Counted in characters, not bytes, so a quoted reply can be longer than 200 bytes.
constexpr std::size_t REPLY_EXCERPT_CHARS = 200;
constexpr int MAX_TOKENS = 2048;

// `label` points at a string literal, so a Provider can be copied freely and outlives the name it
// was looked up from.
struct Provider {
  ProviderKind kind;
  const char* label;
};

// The match is exact and case-sensitive, and everything unmatched becomes Ollama: "OpenAI" ends up
// at the local server, not at OpenAI.
Provider provider_of(std::string_view name) {
  if (name == "openai") return {ProviderKind::OpenAi, "OpenAI"};
  if (name == "openrouter") return {ProviderKind::OpenRouter, "OpenRouter"};
  if (name == "anthropic") return {ProviderKind::Anthropic, "Anthropic"};
  return {ProviderKind::Ollama, "Ollama"};
}

// Returns a reference into `config`, so the config must outlive the result. Ollama has no key and
// gets the static empty optional, which has to be static because a reference to it leaves the
// function.
const std::optional<std::string>& key_of(ProviderKind kind, const AppConfig& config) {
  static const std::optional<std::string> none;
  switch (kind) {
    case ProviderKind::OpenAi:
      return config.openai_api_key;
    case ProviderKind::OpenRouter:
      return config.openrouter_api_key;
    case ProviderKind::Anthropic:
      return config.anthropic_api_key;
    case ProviderKind::Ollama:
      break;
  }
  return none;
}

// The Anthropic address: NUSK_ANTHROPIC_BASE_URL whole when it is set and valid UTF-8.
std::string anthropic_url(const chat::ChatEnv& env) {
  const char* base = std::getenv("NUSK_ANTHROPIC_BASE_URL");
  if (base && is_valid_utf8(base)) return base;
  return env.endpoints.anthropic + "/v1/messages";
}

std::string chat_url(const chat::ChatEnv& env, ProviderKind kind) {
  switch (kind) {
    case ProviderKind::OpenAi:
      return env.endpoints.openai + "/v1/chat/completions";
    case ProviderKind::OpenRouter:
      return env.endpoints.openrouter + "/api/v1/chat/completions";
    case ProviderKind::Anthropic:
      return anthropic_url(env);
    case ProviderKind::Ollama:
      break;
  }
  return env.endpoints.ollama_numeric + "/api/chat";
}

// Every occurrence of `key` in `text` (a provider may quote it back) as "[redacted]".
std::string without_key(std::string text, std::string_view key) {
  // An empty key would be found at position 0 on every pass and the loop would never end. Ollama
  // requests come here with an empty key.
  if (key.empty()) return text;
  for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
    text.replace(at, key.size(), "[redacted]");
  }
  return text;
}

// Sends `body` and reads the whole reply as JSON, with the digest's error texts.
std::expected<Json, std::string> post_for_json(const chat::ChatEnv& env, const Provider& provider,
                                               const std::string& url, const std::string& key,
                                               const Json& body) {
  const std::string label = provider.label;
  auto request =
      chat::provider_post(provider.kind, url, key, json::dump(body), false, env.max_reply_bytes);
  // The traced form is needed for `causes`; the plain open used for embeddings gives only a string
  // as its error.
  auto stream = env.http().open_traced(request);
  if (!stream) {
    // Ollama runs on this machine: what lies beneath the client's text (a refused connection,
    // a missing server) says what to fix, so each cause follows it.
    std::string error = label + " digest request failed: " + stream.error().text;
    if (provider.kind == ProviderKind::Ollama) {
      for (const auto& cause : stream.error().causes) error += " | caused by: " + cause;
    }
    return std::unexpected(error);
  }
  const long status = stream->head().status;
  // The status is judged before the body is parsed, so a refusal in plain text reads as its status
  // and body and not as a parse error. The body is quoted only after the key has been replaced in
  // it.
  if (!http::is_success(status)) {
    return std::unexpected(label + " digest error " + http::status_text(status) + ": " +
                           without_key(chat::error_body(*stream), key));
  }
  auto text = stream->read_all();
  if (!text) return std::unexpected(label + " digest parse error: " + text.error());
  auto reply = json::parse(*text);
  if (!reply) return std::unexpected(label + " digest parse error: " + reply.error());
  return std::move(*reply);
}

// One request of the shape both the summary and the digest send: one user message.
std::expected<std::string, std::string> ask_for_text(const chat::ChatEnv& env,
                                                     const Provider& provider,
                                                     const std::string& model,
                                                     const std::string& key,
                                                     const std::string& prompt) {
  // Json::array keeps `messages` a list although it holds a single message; the inner braces make
  // that message an object.
  Json body = {{"model", model},
               {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}};
  // Anthropic's API requires max_tokens, and Ollama streams its chat replies unless told not to,
  // which would break reading the body as one JSON value. The other two get no extra member.
  if (provider.kind == ProviderKind::Anthropic) body["max_tokens"] = MAX_TOKENS;
  if (provider.kind == ProviderKind::Ollama) body["stream"] = false;
  auto reply = post_for_json(env, provider, chat_url(env, provider.kind), key, body);
  if (!reply) return std::unexpected(reply.error());
  // A pointer, because each case picks a different place in the reply. It may point into `reply`,
  // which therefore has to stay alive until the text is read below.
  const Json* text = nullptr;
  switch (provider.kind) {
    case ProviderKind::Anthropic:
      text = &chat::at_path(*reply, {"content", std::size_t{0}, "text"});
      break;
    case ProviderKind::Ollama:
      text = &chat::at_path(*reply, {"message", "content"});
      break;
    default:
      text = &chat::at_path(*reply, {"choices", std::size_t{0}, "message", "content"});
      break;
  }
  return chat::string_or_empty(*text);
}

// Elements that are not numbers are dropped, not replaced by zero, so the result can be shorter
// than the array: [1.5, "x", 2] gives {1.5, 2}.
std::vector<double> numbers_of(const Json& values) {
  std::vector<double> out;
  for (const auto& v : chat::array_or_empty(values)) {
    if (v.is_number()) out.push_back(v.get<double>());
  }
  return out;
}

// Asks one model for one vector. Unlike provider_of, an unknown provider is an error here and does
// not fall back to Ollama. A reply without usable numbers still succeeds, with an empty vector, so
// the caller has to check for that.
std::expected<std::vector<double>, std::string> embed_once(const chat::ChatEnv& env,
                                                           const ModelEntry& entry,
                                                           const AppConfig& config,
                                                           const std::string& text) {
  ProviderKind kind;
  std::string label;
  std::string url;
  std::string key;
  Json body = {{"model", entry.model}};
  // The two services differ in address, in the member that carries the text ("prompt" or "input")
  // and in where the vector sits in the reply. `key` stays empty for Ollama.
  if (entry.provider == "ollama") {
    kind = ProviderKind::Ollama;
    label = "Ollama";
    url = env.endpoints.ollama_numeric + "/api/embeddings";
    body["prompt"] = text;
  } else if (entry.provider == "openai") {
    if (!config.openai_api_key) return std::unexpected("OpenAI API key missing");
    kind = ProviderKind::OpenAi;
    label = "OpenAI";
    url = env.endpoints.openai + "/v1/embeddings";
    key = *config.openai_api_key;
    body["input"] = text;
  } else {
    return std::unexpected("Unsupported embedding provider: " + entry.provider);
  }
  auto request = chat::provider_post(kind, url, key, json::dump(body), false, env.max_reply_bytes);
  auto stream = env.http().open(request);
  if (!stream) return std::unexpected(label + " embedding failed: " + stream.error());
  const long status = stream->head().status;
  if (!http::is_success(status)) {
    // Only the status is reported; the refusal's body is not quoted, so there is no key to redact
    // from this text.
    return std::unexpected(label + " embedding error: " + http::status_text(status));
  }
  auto raw = stream->read_all();
  if (!raw) return std::unexpected(label + " embedding parse: " + raw.error());
  auto reply = json::parse(*raw);
  if (!reply) return std::unexpected(label + " embedding parse: " + reply.error());
  if (kind == ProviderKind::Ollama) return numbers_of(chat::member(*reply, "embedding"));
  return numbers_of(chat::at_path(*reply, {"data", std::size_t{0}, "embedding"}));
}

}  // namespace

std::vector<ModelEntry> model_assignment_list(const AppConfig& config, std::string_view role) {
  std::vector<ModelEntry> out;
  if (!config.model_assignments) return out;
  auto it = config.model_assignments->find(std::string(role));
  if (it == config.model_assignments->end()) return out;
  for (const auto& entry : it->second) {
    // The filter applies to every role, embeddings included, so a role that lists only free models
    // looks the same to callers as one with no models.
    if (!chat::is_free_model_id(entry.model)) out.push_back(entry);
  }
  return out;
}

// The key check tests whether a key is set, not whether it has text: an empty OpenAI key passes
// and is sent. For Ollama `key` is unset and value_or turns it into "".
std::expected<std::string, std::string> summarize_conversation_llm(const chat::ChatEnv& env,
                                                                   std::string_view provider,
                                                                   std::string_view model,
                                                                   const std::string& prompt,
                                                                   const AppConfig& config) {
  const Provider p = provider_of(provider);
  const auto& key = key_of(p.kind, config);
  if (p.kind != ProviderKind::Ollama && !key) {
    return std::unexpected(std::string(p.label) + " API key missing");
  }
  return ask_for_text(env, p, std::string(model), key.value_or(""), prompt);
}

// Asks the models one after another with the same prompt, once each, so the longest wait grows
// with the number of entries. A model listed under both roles is asked twice, because the lists
// are joined without removing duplicates.
std::expected<SummaryJudgment, JudgmentError> request_summary_judgment(const chat::ChatEnv& env,
                                                                       const AppConfig& config,
                                                                       std::string_view title,
                                                                       std::string_view file_text) {
  auto entries = model_assignment_list(config, ROLE_CHAT);
  for (auto& entry : model_assignment_list(config, ROLE_AGENTIC)) entries.push_back(entry);
  if (entries.empty()) {
    const std::string none = "No chat/agentic models configured";
    // Both fields get the text, so a caller may read either one whichever way the request failed.
    return std::unexpected(JudgmentError{none, none});
  }
  const std::string prompt = summary_prompt(title, file_text);
  JudgmentError failure;
  for (const auto& entry : entries) {
    const std::string prefix = "[" + entry.provider + "/" + entry.model + "] ";
    auto reply = summarize_conversation_llm(env, entry.provider, entry.model, prompt, config);
    std::string error;
    if (reply) {
      // A reply that arrives but holds no judgment counts as a failure like any other, and the
      // next model is tried.
      if (auto judgment = parse_summary_json(*reply)) return std::move(*judgment);
      error = prefix + "could not parse JSON. Raw: " +
              std::string(utf8_prefix_chars(*reply, REPLY_EXCERPT_CHARS));
    } else {
      error = prefix + reply.error();
    }
    // Printed for each failure, the last one too, even when a later model succeeds and the error
    // is never returned.
    print_digest_line("[digest] chat fallback: " + error);
    // `error` begins with the prefix and so is never empty, which lets an empty `first` mean that
    // nothing has failed yet. Failures A, B and C leave `first` as "A" and `text` as "A; fallback
    // B; fallback C".
    if (failure.first.empty()) {
      failure.first = error;
      failure.text = error;
    } else {
      failure.text += "; fallback " + error;
    }
  }
  return std::unexpected(std::move(failure));
}

std::vector<double> request_summary_embedding(const chat::ChatEnv& env, const AppConfig& config,
                                              const SummaryJudgment& judgment) {
  // Summary "S" with topics "a" and "b" becomes "S\na, b". Without topics the line feed stays:
  // "S\n".
  std::string text = judgment.summary + "\n";
  for (std::size_t i = 0; i < judgment.key_topics.size(); ++i) {
    if (i) text += ", ";
    text += judgment.key_topics[i];
  }
  for (const auto& entry : model_assignment_list(config, ROLE_EMBEDDINGS)) {
    const std::string prefix =
        "[digest] embedding fallback: [" + entry.provider + "/" + entry.model + "] ";
    auto vector = embed_once(env, entry, config, text);
    if (!vector) {
      print_digest_line(prefix + vector.error());
    } else if (vector->empty()) {
      print_digest_line(prefix + "returned empty");
    } else {
      return std::move(*vector);
    }
  }
  // Also reached when no embedding model is configured; the reasons for failures have gone to
  // standard error only.
  return {};
}

std::expected<std::string, std::string> request_digest_text(
    const chat::ChatEnv& env, const AppConfig& config, const std::optional<std::string>& provider,
    const std::string& prompt) {
  // value_or makes a temporary string, which provider_of only reads during the call; `p` keeps no
  // view of it.
  const Provider p = provider_of(provider.value_or("ollama"));
  std::string model;
  // The model depends on the provider alone: the role assignments play no part, and only Ollama's
  // model can be changed in the config. OpenRouter names models with their vendor in front.
  switch (p.kind) {
    case ProviderKind::OpenAi:
      model = "gpt-5-nano";
      break;
    case ProviderKind::Anthropic:
      model = "claude-sonnet-4-20250514";
      break;
    case ProviderKind::OpenRouter:
      model = "openai/gpt-5-nano";
      break;
    case ProviderKind::Ollama:
      model = config.ollama_model.value_or("gemma3:1b");
      break;
  }
  const auto& key = key_of(p.kind, config);
  // The same rule as in summarize_conversation_llm, but worded for someone who can open Settings,
  // so the two texts must be changed separately.
  if (p.kind != ProviderKind::Ollama && !key) {
    return std::unexpected(std::string(p.label) + " API key not configured. Set it in Settings.");
  }
  return ask_for_text(env, p, model, key.value_or(""), prompt);
}

}  // namespace nusk::digest
