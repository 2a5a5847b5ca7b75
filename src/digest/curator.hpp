// The project curator: a model with four conversation tools searches the vault for the
// conversations that belong to one project and names each find by calling
// "recommend_conversation", which the curator answers itself. The provider is chosen from the
// API keys (OpenAI "gpt-4o", else Anthropic "claude-sonnet-4-6", else OpenRouter
// "anthropic/claude-sonnet-4-6"; in restricted mode OpenRouter only, with zero data retention);
// at most 15 model requests per run.
//
// Only the four offered tools run: any other name a model sends answers "Unknown tool: " and the
// name. The OpenAI-compatible dialect waits 3 seconds between requests and retries a request up
// to three times (5, 10, 15 seconds) after rate limiting or a transport failure; the waits are
// on the given clock. Progress goes out as "suggest-progress" (stages "thinking", "tool_call",
// "done"; nothing when a run fails). KgState and DbState are held only to read the project's
// links and the titles, and at each tool phase only to take the connection; never both.
// Logs under nusk_lib::chat; the previews of replies and results only at debug level.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "chat/events.hpp"
#include "records/agent.hpp"
#include "records/digest.hpp"
#include "shell/app_handle.hpp"

namespace nusk {
struct DbState;
struct AppConfig;
namespace chat {
struct ChatEnv;
}
}  // namespace nusk

namespace nusk::digest {

class Clock;
class GraphSource;

inline constexpr std::uint32_t CURATOR_MAX_ITERATIONS = 15;
inline constexpr const char* CURATOR_FINISHED = "Finished analyzing conversations.";
extern const std::vector<std::string> CURATOR_OFFERED_TOOLS;

enum class CuratorDialect { Anthropic, OpenAiCompatible };

struct CuratorProvider {
  CuratorDialect dialect = CuratorDialect::OpenAiCompatible;
  bool openrouter = false;
  std::string model;
  std::string api_key;
  std::string url;
};

// What a run works with: the provider client and addresses, the clock of its waits, where its
// events go, and the window handed to the tools (none in tests).
struct CuratorEnv {
  const chat::ChatEnv* chat = nullptr;
  const Clock* clock = nullptr;
  chat::EventSink emit;
  std::optional<shell::AppHandle> app;
};

// The provider by the keys (an empty key counts as absent); none when no row applies.
std::optional<CuratorProvider> choose_curator_provider(const AppConfig& config,
                                                       const chat::ChatEnv& env);

// The system prompt for the project, with the titles of its linked conversations.
std::string curator_system_prompt(const std::string& name, const std::string& description,
                                  const std::vector<std::string>& linked_titles);

// One model turn as the loop reads it.
struct CuratorTurn {
  nlohmann::json message;  // OpenAI-compatible: the assistant message as received
  nlohmann::json blocks = nlohmann::json::array();  // Anthropic: the content blocks
  std::string text;                                 // Anthropic: the text blocks joined
  std::string stop_reason;                          // stop or finish reason
  std::vector<ToolCall> calls;
};

std::expected<CuratorTurn, std::string> send_curator_anthropic_turn(const CuratorEnv& env,
                                                                    const CuratorProvider& provider,
                                                                    const std::string& system,
                                                                    const nlohmann::json& messages,
                                                                    const nlohmann::json& tools);

// Retries and their notices carry `iteration`.
std::expected<CuratorTurn, std::string> send_curator_openai_turn(
    const CuratorEnv& env, const CuratorProvider& provider, const nlohmann::json& messages,
    const nlohmann::json& tools, std::uint32_t iteration, bool restricted);

// The run. Errors: the settings' load error, "KG lock: ...", "DB lock: ...", "No API key
// configured. Set a provider key in Settings.", "DB not initialized" (a tool phase with the
// index closed), and the turns' texts ("Request failed: ...", "API error (...): ...", ...).
std::expected<ProjectRecommendations, std::string> suggest_project_conversations_llm(
    const CuratorEnv& env, DbState& db, const GraphSource& graph, const std::string& project_id,
    const std::string& name, const std::string& description);

}  // namespace nusk::digest
