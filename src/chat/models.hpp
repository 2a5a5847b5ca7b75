// The model catalogue: the chat models a provider offers, as ModelInfo entries. OpenAI and
// Ollama lists are filtered and sorted by display name; OpenRouter's keep its popularity
// order and, in restricted privacy mode, only zero-data-retention models; Anthropic's is a
// fixed list. Nothing is cached.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "chat/provider.hpp"

namespace nusk {

struct ModelInfo;

namespace chat {

std::expected<std::vector<ModelInfo>, std::string> list_models(
    const ChatEnv& env, const std::string& provider, const std::optional<std::string>& api_key);

// The pure pieces of the catalogue.
bool is_chat_model_id(std::string_view id);
bool is_free_model_id(std::string_view id);
std::optional<std::string> model_display_label(const nlohmann::json& item);
bool openrouter_has_text_output(const nlohmann::json& record);
std::optional<ModelInfo> openrouter_model_info(const nlohmann::json& record);
void sort_model_infos(std::vector<ModelInfo>& models);

}  // namespace chat
}  // namespace nusk
