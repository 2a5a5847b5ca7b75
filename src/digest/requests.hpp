// The model requests of the idle summarizer and the written digest: single, non-streamed
// requests to OpenAI, OpenRouter and Anthropic over HTTPS and to the local Ollama server, each
// through the caller's ChatEnv (its client with its connect and total limits, its endpoints,
// its bound on a reply body). A request that carries a key goes only over https, or plain http
// to this machine: NUSK_ANTHROPIC_BASE_URL replaces the whole Anthropic address, and a remote
// plain-http value is refused before anything is sent.
//
// The requests block their thread while a model answers and take no lock. The summarizer's
// fallbacks print "[digest] ..." lines to standard error; nothing here logs.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "chat/provider.hpp"
#include "config/app_config.hpp"
#include "digest/reply.hpp"

namespace nusk::digest {

// The entries of `role` in stored order, without free models; empty when there are none.
std::vector<ModelEntry> model_assignment_list(const AppConfig& config, std::string_view role);

// One summary request to one model: the reply's text (empty when the reply lacks it). Provider
// "openai", "openrouter" or "anthropic"; any other text goes to the local Ollama server. Errors:
// "OpenAI API key missing" (and its two siblings), "{Label} digest request failed: {}",
// "{Label} digest error {status}: {body}", "{Label} digest parse error: {}".
std::expected<std::string, std::string> summarize_conversation_llm(const chat::ChatEnv& env,
                                                                   std::string_view provider,
                                                                   std::string_view model,
                                                                   const std::string& prompt,
                                                                   const AppConfig& config);

// Why no model gave a judgment. `first` is the failure of the first model asked (the one the
// user configured first): it alone decides the failure's kind and retry delay, so a fallback
// that fails differently (a default role without its key) never hides it. `text` is `first`
// followed by each fallback's failure: "{first}; fallback {second}; fallback {third}".
struct JudgmentError {
  std::string first;
  std::string text;
};

// The first judgment any "chat" then "agentic" model gives for the conversation. Errors: "No
// chat/agentic models configured", or each model's "[provider/model] ..." text as above.
std::expected<SummaryJudgment, JudgmentError> request_summary_judgment(const chat::ChatEnv& env,
                                                                       const AppConfig& config,
                                                                       std::string_view title,
                                                                       std::string_view file_text);

// The first non-empty embedding of the summary and its key topics from the "embeddings"
// models ("ollama" and "openai" only); empty when none gives one. Never fails.
std::vector<double> request_summary_embedding(const chat::ChatEnv& env, const AppConfig& config,
                                              const SummaryJudgment& judgment);

// The written digest from the chosen provider ("openai", "anthropic", "openrouter" exactly;
// anything else, or none, is the local Ollama server with `ollama_model` or "gemma3:1b").
// Errors: "{Label} API key not configured. Set it in Settings.", and the request, status and
// parse texts as above.
std::expected<std::string, std::string> request_digest_text(
    const chat::ChatEnv& env, const AppConfig& config, const std::optional<std::string>& provider,
    const std::string& prompt);

}  // namespace nusk::digest
