// Topic work with a language model: the one request kind it sends (a system text and a user
// text, no tools, no streaming), the reading of replies into topics or assignments with a
// single re-ask, topic discovery over the vault (batched past 100,000 bytes, then
// consolidated) and classification into known topics.
//
// Every request goes through `env` (its client and its endpoints, so tests reach a server of
// their own); the configuration is loaded afresh for every request, for the keys. The calls
// block their thread while a model answers and take no lock; requests go one after another.
// Nothing here logs; failed batches are written to standard error.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/provider.hpp"
#include "kg/store.hpp"
#include "records/stored.hpp"
#include "records/workspace.hpp"

namespace nusk {

inline constexpr std::size_t TOPIC_BATCH_BYTES = 100'000;

extern const std::string_view TOPIC_DISCOVERY_PROMPT;
extern const std::string_view TOPIC_CONSOLIDATION_PROMPT;
extern const std::string_view TOPIC_CLASSIFICATION_PROMPT;

// One request to provider kind "openai", "anthropic", "openrouter" or "ollama"; the reply's
// text (empty when the reply lacks it). Errors: "Unknown provider: {}", the kind's "... API key
// not configured. Set it in Settings.", "... request failed: {}", "... API error ({}): {}",
// "Failed to parse ... response: {}", or the configuration's error.
std::expected<std::string, std::string> topic_llm_call(const chat::ChatEnv& env,
                                                       std::string_view provider,
                                                       std::string_view model,
                                                       std::string_view system,
                                                       std::string_view user);

// The topics of a reply (from its first "{" to its last "}" when both occur in that order).
// Errors: "Failed to parse topics JSON: {}. Response: {}", "LLM returned zero topics".
std::expected<std::vector<Topic>, std::string> parse_topic_response(std::string_view reply);

// topic_llm_call and parse_topic_response, asking once more when the reply does not read.
std::expected<std::vector<Topic>, std::string> topic_json_retry(const chat::ChatEnv& env,
                                                                std::string_view provider,
                                                                std::string_view model,
                                                                std::string_view system,
                                                                std::string_view user);

// `N. "title" — keywords: a, b` (at most 15 terms), then `\n   First prompt: ...` (three lines
// of the first prompt, at most 200 characters) when there is one; ends with "\n".
std::string format_conversation_line(std::size_t number, const ConversationKeywords& c);
// The lines numbered from 1.
std::string format_conversation_list(const std::vector<ConversationKeywords>& list);
// Contiguous [start, end) ranges whose lines (numbered within the batch) total at most `limit`
// bytes, except a batch of one.
std::vector<std::pair<std::size_t, std::size_t>> split_conversation_batches(
    const std::vector<ConversationKeywords>& list, std::size_t limit);
std::string build_consolidation_prompt(const std::vector<Topic>& topics);

// The model's topics of the vault; one request when the list fits in 100,000 bytes, else one
// per batch and a consolidation. Errors: the request's, or "All topic discovery batches failed: "
// and each different error of the batches once, in the order met, joined with "; ".
std::expected<std::vector<Topic>, std::string> discover_topics(
    const chat::ChatEnv& env, std::string_view provider, std::string_view model,
    const std::vector<ConversationKeywords>& conversations);

std::string format_classification_input(const std::vector<Topic>& topics,
                                        const std::vector<ConversationKeywords>& conversations);
// Topic id to 0-based positions (numbers 1 to n only); empty when the reply does not read.
std::unordered_map<std::string, std::vector<std::size_t>> parse_classification_response(
    std::string_view reply, std::size_t n);
// One classification request, re-asked once when it yields no topic id.
std::expected<std::unordered_map<std::string, std::vector<std::size_t>>, std::string>
build_classification_request(const chat::ChatEnv& env, std::string_view provider,
                             std::string_view model, const std::vector<Topic>& topics,
                             const std::vector<ConversationKeywords>& conversations);
// One assignment per topic, in order, with the positions of its conversations in the list.
std::expected<std::vector<TopicAssignment>, std::string> classify_conversations(
    const chat::ChatEnv& env, std::string_view provider, std::string_view model,
    const std::vector<Topic>& topics, const std::vector<ConversationKeywords>& conversations);

}  // namespace nusk
