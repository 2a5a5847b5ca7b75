/*
 * Builds a provider's model list, from a fixed table for Anthropic and from the provider's HTTP
 * catalogue for the others. list_models loads the config, picks the key, fetches and parses the
 * reply, then reduces each record to a ModelInfo with the helpers above it. A record that does not
 * fit is skipped, while a catalogue request that fails, returns a bad status or holds invalid JSON
 * ends the call with an error text. The helpers keep no state and work on references into the
 * parsed reply, which therefore has to stay alive while the list is built.
 */
#include "chat/models.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "chat/json_access.hpp"
#include "common/utf8.hpp"
#include "config/app_config.hpp"
#include "config/settings.hpp"
#include "http/status.hpp"
#include "json/parse.hpp"
#include "records/models.hpp"
#include "records/tool_calls.hpp"

namespace nusk::chat {

namespace {

const nlohmann::json NO_MODELS;  // no model list

// The first member of `keys` that is a string not empty after trimming, trimmed.
std::optional<std::string> first_nonempty_string(const nlohmann::json& item,
                                                 std::initializer_list<const char*> keys) {
  // Keys are tried in order of preference, and a blank or non-string value falls through to the
  // next: with display_name "  " and name "Foo" the result is "Foo".
  for (const char* key : keys) {
    const auto& value = member(item, key);
    if (!value.is_string()) continue;
    const auto trimmed = trim_unicode_whitespace(value.get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> trimmed_nonempty(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto trimmed = trim_unicode_whitespace(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through intact and the
// result does not depend on the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A GET with the bearer key (none for Ollama), read whole.
struct Fetched {
  long status = 0;
  std::string body;
};
// Succeeds for any HTTP status, so callers must check the status before parsing the body. An error
// means that the request could not be opened or that the body of a successful reply could not be
// read.
std::expected<Fetched, std::string> fetch(const ChatEnv& env, const std::string& url,
                                          const std::optional<std::string>& key) {
  http::Request request;
  request.url = url;
  request.max_body_bytes = env.max_reply_bytes;
  if (key) {
    request.headers = {{"Authorization", "Bearer " + *key}};
    // Set together with the Authorization header, so a request without a key is not marked.
    request.carries_secret = true;
  }
  auto stream = env.http().open(request);
  if (!stream) return std::unexpected(stream.error());
  Fetched fetched{stream->head().status, {}};
  auto body = stream->read_all();
  if (body) {
    fetched.body = std::move(*body);
  } else if (http::is_success(fetched.status)) {
    // Only a successful reply needs its body. With a failing status a read error is dropped and
    // the body stays empty, so the caller can still report the status.
    return std::unexpected(body.error());
  }
  return fetched;
}

// The array size must match the number of rows: a row too few would leave null pointers, which
// cannot be turned into strings.
std::vector<ModelInfo> anthropic_models() {
  const std::array<std::pair<const char*, const char*>, 4> fixed = {{
      {"claude-sonnet-4-6", "Sonnet 4.6"},
      {"claude-sonnet-4-5", "Sonnet 4.5"},
      {"claude-haiku-3-5", "Haiku 3.5"},
      {"claude-opus-4", "Opus 4"},
  }};
  std::vector<ModelInfo> models;
  for (const auto& [id, name] : fixed) models.push_back({id, "anthropic", name, "anthropic"});
  return models;
}

}  // namespace

// Case and surrounding whitespace do not matter: " Foo/Bar:Free " counts as free, while "foo/free"
// does not.
bool is_free_model_id(std::string_view id) {
  const std::string key = lower_ascii(trim_unicode_whitespace(id));
  return key.size() >= 5 && key.ends_with(":free");
}

// Works by exclusion, so an id that matches nothing here is kept as a chat model. Prefixes and
// parts complement each other: "tts-1" is caught by the prefix "tts-", "gpt-4o-mini-tts" by the
// part "-tts". The comparison is case-sensitive.
bool is_chat_model_id(std::string_view id) {
  static const char* const prefixes[] = {
      "text-embedding-", "dall-e-",       "gpt-image-", "chatgpt-image-", "tts-",  "whisper-",
      "gpt-oss-",        "computer-use-", "babbage-",   "davinci-",       "sora-", "codex-"};
  static const char* const parts[] = {"-tts",          "-transcribe",    "-realtime",
                                      "moderation",    "-audio-preview", "-codex",
                                      "-deep-research"};
  for (const char* prefix : prefixes) {
    if (id.starts_with(prefix)) return false;
  }
  for (const char* part : parts) {
    if (id.find(part) != std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> model_display_label(const nlohmann::json& item) {
  return first_nonempty_string(item, {"display_name", "name", "label", "title"});
}

bool openrouter_has_text_output(const nlohmann::json& record) {
  // Only a true flag settles the question; a false one still leaves the decision to the modality
  // lists below.
  if (const auto& flag = member(record, "has_text_output"); flag.is_boolean() && flag.get<bool>()) {
    return true;
  }
  const nlohmann::json* modalities = nullptr;
  // The first candidate that is an array decides, even when it is empty, which then means no text
  // output. The addresses stay valid because member returns references into the record or to a
  // static null, not temporaries.
  for (const auto* candidate : {&member(record, "output_modalities"),
                                &member(member(record, "architecture"), "output_modalities"),
                                &member(member(record, "endpoint"), "output_modalities")}) {
    if (candidate->is_array()) {
      modalities = candidate;
      break;
    }
  }
  // A record that lists no modalities at all gets the benefit of the doubt.
  if (!modalities) return true;
  return std::any_of(modalities->begin(), modalities->end(),
                     [](const nlohmann::json& m) { return m.is_string() && m == "text"; });
}

std::optional<ModelInfo> openrouter_model_info(const nlohmann::json& record) {
  std::optional<std::string> id;
  // The variant slugs come first because they can carry the ":free" suffix. With variant slug
  // "a/b:free" and slug "a/b" the id is "a/b:free" and the record is dropped below; taking the
  // slug first would list it as a paid model. The first string found ends the search, even if it
  // is blank.
  for (const auto* candidate :
       {&member(member(record, "endpoint"), "model_variant_slug"),
        &member(record, "model_variant_slug"), &member(record, "canonical_slug"),
        &member(record, "slug"), &member(record, "id")}) {
    if (candidate->is_string()) {
      id = std::string(trim_unicode_whitespace(candidate->get_ref<const std::string&>()));
      break;
    }
  }
  if (!id || id->empty() || is_free_model_id(*id)) return std::nullopt;
  ModelInfo info{*id, "openrouter", std::nullopt, std::nullopt};
  info.display_name =
      first_nonempty_string(record, {"short_name", "name", "display_name", "label"});
  info.owned_by =
      first_nonempty_string(record, {"author_display_name", "author", "provider_name", "owner"});
  // The lookup above accepts "author" only as a string. Here it may be an object, whose slug is
  // preferred to its name; for any other type both tests fail and the owner stays unset.
  if (!info.owned_by) {
    const auto& author = member(record, "author");
    if (member(author, "slug").is_string()) {
      info.owned_by = trimmed_nonempty(member(author, "slug"));
    } else if (member(author, "name").is_string()) {
      info.owned_by = trimmed_nonempty(member(author, "name"));
    }
  }
  return info;
}

// Orders by the label without regard to ASCII case, using the id where there is no label, so
// "alpha" comes before "Beta". Equal labels are ordered by exact id, which keeps the result
// independent of the order in the reply unless ids repeat.
void sort_model_infos(std::vector<ModelInfo>& models) {
  std::stable_sort(models.begin(), models.end(), [](const ModelInfo& a, const ModelInfo& b) {
    const std::string ka = lower_ascii(a.display_name.value_or(a.id));
    const std::string kb = lower_ascii(b.display_name.value_or(b.id));
    if (ka != kb) return ka < kb;
    return a.id < b.id;
  });
}

std::expected<std::vector<ModelInfo>, std::string> list_models(
    const ChatEnv& env, const std::string& provider, const std::optional<std::string>& api_key) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  const auto kind = provider_kind(provider);
  if (!kind) return std::unexpected("Unknown provider: " + provider);
  std::vector<ModelInfo> models;

  switch (*kind) {
    case ProviderKind::Anthropic:
      return anthropic_models();

    case ProviderKind::OpenAi: {
      const auto key = configured_key(config->openai_api_key);
      if (!key) return std::unexpected("OpenAI API key not configured");
      auto fetched = fetch(env, env.endpoints.openai + "/v1/models", key);
      if (!fetched) return std::unexpected("OpenAI models request failed: " + fetched.error());
      if (!http::is_success(fetched->status)) {
        return std::unexpected(status_error("OpenAI API error", fetched->status,
                                            utf8_lossy(fetched->body), 200, *key));
      }
      auto reply = json::parse(fetched->body);
      if (!reply)
        return std::unexpected("Failed to parse OpenAI models response: " + reply.error());
      // A reply without a "data" array gives an empty list, not an error.
      for (const auto& item : array_or_empty(member(*reply, "data"))) {
        const auto& id = member(item, "id");
        if (!id.is_string()) continue;
        const std::string text = id.get<std::string>();
        if (!is_chat_model_id(text) || is_free_model_id(text)) continue;
        models.push_back({text, provider, model_display_label(item),
                          trimmed_nonempty(member(item, "owned_by"))});
      }
      sort_model_infos(models);
      return models;
    }

    case ProviderKind::Ollama: {
      auto fetched = fetch(env, env.endpoints.ollama_numeric + "/api/tags", std::nullopt);
      if (!fetched) {
        return std::unexpected("Ollama request failed (is it running?): " + fetched.error());
      }
      // Neither the status nor the body goes into this message, unlike for the providers that use
      // a key.
      if (!http::is_success(fetched->status)) return std::unexpected("Ollama API error");
      auto reply = json::parse(fetched->body);
      if (!reply) return std::unexpected("Failed to parse Ollama response: " + reply.error());
      for (const auto& item : array_or_empty(member(*reply, "models"))) {
        const auto& name = member(item, "name");
        // The chat-model filter is not applied here, so installed models are listed whatever their
        // name says about their purpose.
        if (!name.is_string() || is_free_model_id(name.get<std::string>())) continue;
        models.push_back(
            {name.get<std::string>(), provider, model_display_label(item), std::nullopt});
      }
      sort_model_infos(models);
      return models;
    }

    case ProviderKind::OpenRouter: {
      std::optional<std::string> key;
      // A key given by the caller wins over the configured one, unless it is blank after trimming.
      // This is the only provider that looks at api_key. The JSON wrapper merely lets
      // trimmed_nonempty be reused.
      if (api_key) {
        if (auto trimmed = trimmed_nonempty(nlohmann::json(*api_key))) key = trimmed;
      }
      if (!key) key = configured_key(config->openrouter_api_key);
      if (!key) return std::unexpected("OpenRouter API key not configured");
      auto fetched =
          fetch(env, env.endpoints.openrouter + "/api/frontend/models/find?order=top-weekly", key);
      if (!fetched) return std::unexpected("OpenRouter models request failed: " + fetched.error());
      if (!http::is_success(fetched->status)) {
        return std::unexpected(status_error("OpenRouter API error", fetched->status,
                                            utf8_lossy(fetched->body), 200, *key));
      }
      auto reply = json::parse(fetched->body);
      if (!reply) {
        return std::unexpected("Failed to parse OpenRouter models response: " + reply.error());
      }
      std::optional<std::unordered_set<std::string>> permitted;
      if (is_restricted(*config)) {
        auto zdr = fetch(env, env.endpoints.openrouter + "/api/v1/endpoints/zdr", key);
        if (zdr && http::is_success(zdr->status)) {
          if (auto list = json::parse(zdr->body)) {
            permitted.emplace();
            if (const auto& data = member(*list, "data"); data.is_array()) {
              collect_model_ids(data, *permitted);
            }
          }
        }
      }
      // Accepts three reply shapes: models inside "data", a top-level "models", or "data" as the
      // array itself. When "data" is an array, looking up "models" in it yields null, so the
      // search moves on to the later candidates.
      const nlohmann::json* records = &NO_MODELS;
      for (const auto* candidate : {&member(member(*reply, "data"), "models"),
                                    &member(*reply, "models"), &member(*reply, "data")}) {
        if (candidate->is_array()) {
          records = candidate;
          break;
        }
      }
      for (const auto& record : *records) {
        if (!openrouter_has_text_output(record)) continue;
        auto info = openrouter_model_info(record);
        if (!info) continue;
        if (permitted && !permitted->contains(info->id)) continue;
        models.push_back(std::move(*info));
      }
      return models;
    }
  }
  // Each case above returns, so only a kind without a case would get here, with an empty list.
  return models;
}

}  // namespace nusk::chat
