/*
 * Asks a chat provider to find the topics in a set of conversations and then to assign the
 * conversations to them. Discovery writes the conversations as numbered lines, sends them whole or
 * in batches, and has the topics of several batches merged by a further request. Classification
 * sends the topics with the same kind of numbered lines and turns the numbers in the reply into
 * positions. Requests go through one non-streaming call, and a reply that cannot be used is asked
 * for once more. Numbering restarts in each batch, so batch results need the batch's start added
 * back.
 */
#include "kg/topic_llm.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "chat/json_access.hpp"
#include "common/utf8.hpp"
#include "config/app_config.hpp"
#include "config/settings.hpp"
#include "http/status.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "records/tool_calls.hpp"

namespace nusk {

// Fixed: the system texts of topic work, byte for byte.
const std::string_view TOPIC_DISCOVERY_PROMPT =
    "You are analyzing a corpus of AI conversations to discover the broad interest areas and "
    "domains the user works in.\n"
    "\n"
    "You will receive a numbered list of conversations, each with a title and top keywords.\n"
    "\n"
    "Your task: identify the user's 5-20 broad interest areas — the kind of categories they would "
    "mentally file their work under. Think like a user organizing a bookshelf, not like a "
    "librarian cataloguing individual items.\n"
    "\n"
    "IMPORTANT:\n"
    "- Topics must be BROAD domains, not individual projects or tasks. \"Web Development\" is a "
    "good topic. \"Chrome Extension Authentication\" is too narrow — that's a single project.\n"
    "- Multiple related conversations should map to the same topic. If you see 5 conversations "
    "about React, CSS, and Chrome extensions, they all belong under something like \"Web "
    "Development\" or \"Frontend Engineering\".\n"
    "- Prefer 2-3 word names that a user would naturally say: \"Machine Learning\", \"Finance & "
    "Trading\", \"DevOps\", \"Academic Writing\".\n"
    "- Aim for 8-20 topics. Fewer broad topics is better than many narrow ones, but don't collapse "
    "genuinely distinct areas together (e.g. \"Machine Learning\" and \"Web Development\" should "
    "stay separate).\n"
    "\n"
    "Each topic needs:\n"
    "- \"id\": kebab-case slug (e.g. \"web-development\")\n"
    "- \"name\": short human-readable name (e.g. \"Web Development\")\n"
    "- \"description\": 3-5 sentences describing the broad area, what kinds of work and questions "
    "fall under it\n"
    "- \"keywords\": You MUST provide 20-40 search terms per topic. This is critical — more "
    "keywords means better search coverage. Layer them from broad to specific:\n"
    "  * Broad domain terms (e.g. \"machine learning\", \"frontend\", \"trading\")\n"
    "  * Subtopics (e.g. \"reinforcement learning\", \"CSS layout\", \"backtesting\")\n"
    "  * Specific tools/libraries (e.g. \"PyTorch\", \"React\", \"pandas\")\n"
    "  * Techniques/methods (e.g. \"backpropagation\", \"responsive design\", \"momentum "
    "strategy\")\n"
    "  * Jargon/acronyms (e.g. \"CNN\", \"REST API\", \"sharpe ratio\")\n"
    "  Generate these yourself. The goal is to cast a wide net so any conversation in this area "
    "matches several keywords.\n"
    "\n"
    "Output ONLY valid JSON matching this schema, no markdown fences, no explanation:\n"
    "{\"topics\": [{\"id\": \"...\", \"name\": \"...\", \"description\": \"...\", \"keywords\": "
    "[\"...\", ...]}, ...]}\n";
// Asks for the same JSON shape as discovery, so parse_topic_response reads both replies.
const std::string_view TOPIC_CONSOLIDATION_PROMPT =
    "You are consolidating topic lists discovered independently from different batches of "
    "conversations belonging to the same user.\n"
    "\n"
    "Your task: merge overlapping topics into a single coherent taxonomy of 5-20 broad topics.\n"
    "\n"
    "Rules:\n"
    "- Merge topics that cover the same broad domain (e.g. \"Web Development\" and \"Frontend "
    "Engineering\" should become one topic)\n"
    "- Keep genuinely distinct topics even if they appeared in only one batch\n"
    "- Prefer broader, more inclusive names\n"
    "- Combine and deduplicate keywords from merged topics\n"
    "- Update descriptions to reflect the merged scope\n"
    "- Aim for 8-20 final topics\n"
    "\n"
    "Output ONLY valid JSON, no markdown fences:\n"
    "{\"topics\": [{\"id\": \"kebab-case\", \"name\": \"Short Name\", \"description\": \"3-5 "
    "sentences.\", \"keywords\": [\"term1\", ..., \"term40\"]}, ...]}\n";
// The numbers asked for here are the ones format_conversation_line prints, counted from 1. The
// reply has topic ids as its top-level keys, unlike the "topics" array of the other two prompts,
// and so has its own parser.
const std::string_view TOPIC_CLASSIFICATION_PROMPT =
    "You are classifying conversations into topics.\n"
    "\n"
    "You will receive:\n"
    "- A list of topics, each with an id, name, and description\n"
    "- A numbered list of conversations, each with a title and top keywords\n"
    "\n"
    "Your task: for each conversation, select which topic(s) it belongs to. A conversation belongs "
    "to a topic if its subject matter falls within the topic's domain — use your judgement about "
    "semantic relevance.\n"
    "\n"
    "Be inclusive rather than exclusive — if a conversation is even partially about a topic, "
    "include it. A conversation can belong to multiple topics.\n"
    "\n"
    "Output ONLY a JSON object mapping topic IDs to arrays of conversation numbers. Only include "
    "topics that have at least one match. No markdown fences, no explanation:\n"
    "{\"web-development\": [1, 3, 7], \"machine-learning\": [2, 4, 5, 7]}\n";

namespace {

// discover_topics appends the distinct causes to this, joined by "; ".
constexpr const char* ALL_BATCHES_FAILED = "All topic discovery batches failed: ";

constexpr std::string_view TOPIC_REASK =
    "Your previous response was not valid JSON. The error was: ";
constexpr std::string_view TOPIC_REASK_TAIL =
    "\n\nPlease output ONLY valid JSON matching the schema, no markdown fences:\n"
    "{\"topics\": [{\"id\": \"...\", \"name\": \"...\", \"description\": \"...\", \"keywords\": "
    "[\"...\"]}]}";
// Goes in front of the full classification input, hence the blank line at its end.
constexpr std::string_view CLASSIFICATION_REASK =
    "Your previous response was not valid JSON. Please output ONLY a JSON object mapping topic "
    "IDs to arrays of conversation numbers, e.g. {\"web-dev\": [1, 3], \"ml\": [2, 5]}. If no "
    "conversations match any topic, output {}.\n\n";

// Batch failures are reported on stderr because the callers carry on with the other batches and
// may still return a result.
void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The span from the first "{" to the last "}" when both occur in that order, else the whole.
std::string_view json_object_span(std::string_view reply) {
  // Drops prose or code fences around the object: `Sure: {"a": 1} Done` gives `{"a": 1}`. The cut
  // does not check the JSON; text without a usable pair of braces goes on whole for the parser to
  // reject.
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  // In "} {" the last closing brace comes before the first opening one, and the unsigned length
  // computed below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return reply;
  }
  return reply.substr(open, close - open + 1);
}

// The separator goes only between items, so one item comes back alone and an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

// Sends one system text and one user text and returns the text of the reply. Each call stands
// alone: no earlier messages are sent along. Nothing is retried here; topic_json_retry and
// build_classification_request decide that from the content of the reply, and pass errors from
// this call straight on.
std::expected<std::string, std::string> topic_llm_call(const chat::ChatEnv& env,
                                                       std::string_view provider,
                                                       std::string_view model,
                                                       std::string_view system,
                                                       std::string_view user) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  const auto kind = chat::provider_kind(provider);
  if (!kind) return std::unexpected("Unknown provider: " + std::string(provider));
  // Ollama is the starting value because it is the one provider here that needs no key; for it
  // `key` stays empty.
  const char* name = "Ollama";
  std::string key;
  if (*kind != chat::ProviderKind::Ollama) {
    name = *kind == chat::ProviderKind::OpenAi      ? "OpenAI"
           : *kind == chat::ProviderKind::Anthropic ? "Anthropic"
                                                    : "OpenRouter";
    const auto& stored = *kind == chat::ProviderKind::OpenAi      ? config->openai_api_key
                         : *kind == chat::ProviderKind::Anthropic ? config->anthropic_api_key
                                                                  : config->openrouter_api_key;
    const auto configured = chat::configured_key(stored);
    // A missing key ends the call before any request is made, with a message that tells the user
    // where to set it.
    if (!configured) {
      return std::unexpected(std::string(name) + " API key not configured. Set it in Settings.");
    }
    key = *configured;
  }

  const nlohmann::json user_message = {{"role", "user"}, {"content", std::string(user)}};
  nlohmann::json body = {{"model", std::string(model)}};
  std::string url;
  switch (*kind) {
    case chat::ProviderKind::Anthropic:
      url = env.endpoints.anthropic + "/v1/messages";
      // Anthropic's API takes the system text as a field of its own and requires max_tokens. The
      // other three take the system text as the first message.
      body["system"] = std::string(system);
      body["messages"] = nlohmann::json::array({user_message});
      body["max_tokens"] = 8192;
      break;
    case chat::ProviderKind::OpenAi:
    case chat::ProviderKind::OpenRouter:
    case chat::ProviderKind::Ollama:
      body["messages"] = nlohmann::json::array(
          {{{"role", "system"}, {"content", std::string(system)}}, user_message});
      if (*kind == chat::ProviderKind::OpenAi) {
        url = env.endpoints.openai + "/v1/chat/completions";
      } else if (*kind == chat::ProviderKind::OpenRouter) {
        url = env.endpoints.openrouter + "/api/v1/chat/completions";
      } else {
        url = env.endpoints.ollama_chat + "/api/chat";
        // Ollama's chat endpoint streams unless told not to, and the code below parses the body as
        // a single JSON document.
        body["stream"] = false;
      }
      break;
  }

  auto stream = env.http().open(chat::provider_post(*kind, url, key, json::dump(body), false));
  if (!stream) return std::unexpected(std::string(name) + " request failed: " + stream.error());
  const long status = stream->head().status;
  // The status is checked before the body is read as a reply, so an error body is never taken for
  // an answer.
  if (!http::is_success(status)) {
    return std::unexpected(chat::status_error(std::string(name) + " API error", status,
                                              chat::error_body(*stream), 500, key));
  }
  auto text = stream->read_all();
  // A body that breaks off while being read is reported in the same words as one that is not JSON.
  if (!text) {
    return std::unexpected("Failed to parse " + std::string(name) + " response: " + text.error());
  }
  auto reply = json::parse(*text);
  if (!reply) {
    return std::unexpected("Failed to parse " + std::string(name) + " response: " + reply.error());
  }
  // Each API keeps the text elsewhere: content[0].text for Anthropic, message.content for Ollama,
  // and choices[0].message.content for OpenAI and OpenRouter.
  const auto& value =
      *kind == chat::ProviderKind::Anthropic
          ? chat::at_path(*reply, {"content", std::size_t{0}, "text"})
      : *kind == chat::ProviderKind::Ollama
          ? chat::at_path(*reply, {"message", "content"})
          : chat::at_path(*reply, {"choices", std::size_t{0}, "message", "content"});
  // A reply without text at that path becomes an empty string, not an error. The parsers then find
  // no JSON in it, which leads to the second request.
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Success means at least one topic. An empty topic list counts as a failure, like broken JSON, and
// so also makes topic_json_retry ask again.
std::expected<std::vector<Topic>, std::string> parse_topic_response(std::string_view reply) {
  auto read = topic_response_from_json_text(json_object_span(reply));
  if (!read) {
    // Quotes up to 200 bytes of the raw reply, not of the cut-out span, so that prose around the
    // JSON shows in the message.
    return std::unexpected("Failed to parse topics JSON: " + read.error() +
                           ". Response: " + std::string(utf8_prefix_bytes(reply, 200)));
  }
  if (read->topics.empty()) return std::unexpected(std::string("LLM returned zero topics"));
  return std::move(read->topics);
}

// Makes at most two calls. Only a reply that arrived but could not be used leads to the second; a
// failed call is returned at once, and the second reply's parse result is final, whether topics or
// an error.
std::expected<std::vector<Topic>, std::string> topic_json_retry(const chat::ChatEnv& env,
                                                                std::string_view provider,
                                                                std::string_view model,
                                                                std::string_view system,
                                                                std::string_view user) {
  auto reply = topic_llm_call(env, provider, model, system, user);
  if (!reply) return std::unexpected(reply.error());
  auto topics = parse_topic_response(*reply);
  if (topics) return topics;
  std::string again(TOPIC_REASK);
  again += topics.error();
  again += TOPIC_REASK_TAIL;
  auto second = topic_llm_call(env, provider, model, system, again);
  if (!second) return std::unexpected(second.error());
  return parse_topic_response(*second);
}

// Gives one line such as `3. "Title" — keywords: a, b`, followed by an indented "First prompt"
// line when there is one. The final newline belongs to the result, so the sizes of single lines
// add up to the size of the whole list, which split_conversation_batches relies on.
std::string format_conversation_line(std::size_t number, const ConversationKeywords& c) {
  std::vector<std::string> terms;
  // The first 15 keywords are taken in the order given, which limits how long a line can grow.
  for (std::size_t i = 0; i < c.keywords.size() && i < 15; ++i) terms.push_back(c.keywords[i].term);
  std::string line =
      std::to_string(number) + ". \"" + c.title + "\" \u2014 keywords: " + join(terms, ", ");
  if (!c.user_prompts.empty()) {
    std::vector<std::string> first_lines;
    // The vault's separator after a message is not part of what the user wrote.
    std::string_view prompt = c.user_prompts.front();
    // Trimming runs only when the prompt, trailing whitespace aside, ends in "---"; other prompts
    // go on untouched.
    if (trim_unicode_whitespace(prompt).ends_with("---")) prompt = trim_trailing_separators(prompt);
    // Takes up to three lines of the first prompt and joins them with spaces: "a\r\nb\nc\nd" gives
    // "a b c".
    while (!prompt.empty() && first_lines.size() < 3) {
      auto end = prompt.find('\n');
      std::string_view piece = prompt.substr(0, end);
      // The carriage return is dropped only where a line feed follows it; one at the very end of
      // the prompt stays.
      if (end != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
      first_lines.emplace_back(piece);
      prompt = end == std::string_view::npos ? std::string_view() : prompt.substr(end + 1);
    }
    std::string snippet = join(first_lines, " ");
    // resize counts bytes, so the limit first goes through utf8_offset; a plain resize(200) could
    // split a multi-byte character.
    snippet.resize(utf8_offset(snippet, 200));
    if (!snippet.empty()) line += "\n   First prompt: " + snippet;
  }
  line += '\n';
  return line;
}

// Numbers start at 1 for whatever list is passed in, so a batch formatted by itself starts at 1
// again.
std::string format_conversation_list(const std::vector<ConversationKeywords>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) out += format_conversation_line(i + 1, list[i]);
  return out;
}

// Returns half-open ranges [first, last) that cover the list in order without gaps. With a limit
// of 100, lines of 60, 50 and 30 bytes give (0, 1) and (1, 3): 60 + 50 is too much, while 50 + 30
// fits. An empty list gives no ranges.
std::vector<std::pair<std::size_t, std::size_t>> split_conversation_batches(
    const std::vector<ConversationKeywords>& list, std::size_t limit) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t start = 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The number is part of the measured line, so it is counted from the batch's start. The line
    // that opens a new batch was measured with its number in the batch before, which can make it
    // slightly too long but never too short.
    const std::size_t length = format_conversation_line(i - start + 1, list[i]).size();
    // `i > start` prevents an empty range when a single line is over the limit; that line gets a
    // batch of its own and may exceed the limit.
    if (total + length > limit && i > start) {
      batches.emplace_back(start, i);
      start = i;
      total = 0;
    }
    total += length;
  }
  // The loop closes a batch only when the next line does not fit, so the last one is still open
  // here.
  if (start < list.size()) batches.emplace_back(start, list.size());
  return batches;
}

// Lists each topic with its id, description and all its keywords. Topics found by several batches
// appear several times, since merging them is what the request is for.
std::string build_consolidation_prompt(const std::vector<Topic>& topics) {
  std::string out = "Consolidate these " + std::to_string(topics.size()) +
                    " topics discovered from separate conversation batches:\n\n";
  for (std::size_t i = 0; i < topics.size(); ++i) {
    const auto& t = topics[i];
    out += std::to_string(i + 1) + ". " + t.name + " (" + t.id + ")\n   " + t.description +
           "\n   Keywords: " + join(t.keywords, ", ") + "\n\n";
  }
  return out;
}

// A list that fits takes one request, or two if the first reply is unusable. A longer one is
// worked batch by batch, and a failed batch is logged and left out, so the result can rest on part
// of the conversations. It is an error only when no batch gave topics or the final merge fails.
std::expected<std::vector<Topic>, std::string> discover_topics(
    const chat::ChatEnv& env, std::string_view provider, std::string_view model,
    const std::vector<ConversationKeywords>& conversations) {
  const std::string list = format_conversation_list(conversations);
  // Only the formatted list is measured; the system prompt is not counted.
  if (list.size() <= TOPIC_BATCH_BYTES) {
    return topic_json_retry(env, provider, model, TOPIC_DISCOVERY_PROMPT, list);
  }
  const auto batches = split_conversation_batches(conversations, TOPIC_BATCH_BYTES);
  std::vector<Topic> collected;
  std::vector<std::string> failures;  // each different cause once, in the order met
  for (std::size_t k = 0; k < batches.size(); ++k) {
    // The batch is copied and formatted anew, so its numbers start at 1. That does no harm here,
    // because a discovery reply names topics and not conversation numbers.
    const std::vector<ConversationKeywords> batch(conversations.begin() + batches[k].first,
                                                  conversations.begin() + batches[k].second);
    auto topics = topic_json_retry(env, provider, model, TOPIC_DISCOVERY_PROMPT,
                                   format_conversation_list(batch));
    if (!topics) {
      say("Batch " + std::to_string(k + 1) + "/" + std::to_string(batches.size()) +
          " topic discovery failed: " + topics.error());
      if (std::find(failures.begin(), failures.end(), topics.error()) == failures.end()) {
        failures.push_back(topics.error());
      }
      continue;
    }
    collected.insert(collected.end(), topics->begin(), topics->end());
  }
  // The page shows this text: it names why, not only that.
  if (collected.empty()) return std::unexpected(ALL_BATCHES_FAILED + join(failures, "; "));
  // Past the size test above, a single batch means a single conversation longer than the limit, as
  // two or more would have been split. Its topics come from one reply and need no merging.
  if (batches.size() == 1) return collected;
  // This also runs when several batches were sent but only one succeeded. If the merge fails, its
  // error is returned and the collected topics are dropped.
  return topic_json_retry(env, provider, model, TOPIC_CONSOLIDATION_PROMPT,
                          build_consolidation_prompt(collected));
}

// Each topic is shown with its id because the reply has to use the ids as keys.
std::string format_classification_input(const std::vector<Topic>& topics,
                                        const std::vector<ConversationKeywords>& conversations) {
  std::string out = "Topics:\n";
  for (const auto& t : topics)
    out += "- " + t.name + " (id: " + t.id + "): " + t.description + "\n";
  out += "\nConversations:\n";
  // These numbers are what the reply refers to, so the same list, in the same order, has to be
  // used when the reply is read.
  out += format_conversation_list(conversations);
  return out;
}

// Anything unusable gives an empty map, which therefore looks the same as a valid reply without
// matches. The caller asks again in both cases.
std::unordered_map<std::string, std::vector<std::size_t>> parse_classification_response(
    std::string_view reply, std::size_t n) {
  auto parsed = json::parse(json_object_span(reply));
  if (!parsed || !parsed->is_object()) return {};
  // All values are checked before any is used: a single one that is not an array rejects the whole
  // reply, so half-read assignments never get through.
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_array()) return {};
  }
  return map_topic_assignments(*parsed, n);
}

// Sends the request as well as building it. An empty map leads to one more call, even if the first
// reply was a proper `{}`; the second answer stands even when it is empty too. Positions in the
// result refer to the list passed in, which for a batch is not the full list.
std::expected<std::unordered_map<std::string, std::vector<std::size_t>>, std::string>
build_classification_request(const chat::ChatEnv& env, std::string_view provider,
                             std::string_view model, const std::vector<Topic>& topics,
                             const std::vector<ConversationKeywords>& conversations) {
  const std::string user = format_classification_input(topics, conversations);
  auto reply = topic_llm_call(env, provider, model, TOPIC_CLASSIFICATION_PROMPT, user);
  if (!reply) return std::unexpected(reply.error());
  auto map = parse_classification_response(*reply, conversations.size());
  if (!map.empty()) return map;
  // topic_llm_call sends no earlier messages, so the topics and conversations have to be repeated
  // after the re-ask text.
  auto second = topic_llm_call(env, provider, model, TOPIC_CLASSIFICATION_PROMPT,
                               std::string(CLASSIFICATION_REASK) + user);
  if (!second) return std::unexpected(second.error());
  return parse_classification_response(*second, conversations.size());
}

// Both branches fill `merged` with positions in the full list, and the result is built from it in
// one place. They differ on failure: a single request returns its error, while a failed batch is
// logged and adds no assignments.
std::expected<std::vector<TopicAssignment>, std::string> classify_conversations(
    const chat::ChatEnv& env, std::string_view provider, std::string_view model,
    const std::vector<Topic>& topics, const std::vector<ConversationKeywords>& conversations) {
  std::unordered_map<std::string, std::vector<std::size_t>> merged;
  // An estimate made without formatting anything: 150 for each topic and 300 for each
  // conversation. For 20 topics and 100 conversations it is 3000 + 30000 = 33000.
  if (150 * topics.size() + 300 * conversations.size() <= TOPIC_BATCH_BYTES) {
    auto map = build_classification_request(env, provider, model, topics, conversations);
    if (!map) return std::unexpected(map.error());
    merged = std::move(*map);
  } else {
    for (const auto& [start, end] : split_conversation_batches(conversations, TOPIC_BATCH_BYTES)) {
      const std::vector<ConversationKeywords> batch(conversations.begin() + start,
                                                    conversations.begin() + end);
      // Every batch is sent with the complete topic list, so the same id can come back from
      // several batches.
      auto map = build_classification_request(env, provider, model, topics, batch);
      if (!map) {
        say("Classification batch failed: " + map.error());
        continue;
      }
      for (const auto& [id, positions] : *map) {
        // operator[] starts an empty list at the first batch that names the id; later batches
        // append to it instead of replacing it.
        auto& list = merged[id];
        // Positions count within the batch, so its start is added: position 2 in a batch that
        // starts at 40 becomes 42. Without this, later batches would point at the conversations of
        // the first.
        for (const std::size_t p : positions) list.push_back(start + p);
      }
    }
  }
  std::vector<TopicAssignment> out;
  for (const auto& [id, name, positions] : topic_conversation_numbers(topics, merged)) {
    out.push_back({id, name, positions});
  }
  return out;
}

}  // namespace nusk
