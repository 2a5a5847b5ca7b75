#include "chat/commands.hpp"

#include "config/app_config.hpp"
#include "config/settings.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "http/status.hpp"
#include "state/states.hpp"
#include "records/ingest.hpp"
#include "records/models.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/save.hpp"

namespace nusk::chat {

std::expected<std::string, std::string> save_nusk_chat(const IngestPayload& payload, DbState& db) {
  std::shared_ptr<IndexDb> index;
  {
    auto guard = db.db.lock();
    if (!guard) return std::unexpected(DB_LOCK_ERROR + guard.error());
    if (**guard) index = ***guard;
  }
  // With an index, the file and its rows go together, as an ingested conversation's do.
  auto written = index ? save_conversation(*index, payload, std::nullopt)
                       : write_conversation_markdown(payload, std::nullopt);
  if (!written) return std::unexpected(written.error());
  return written->file_path;
}

std::expected<std::vector<ProviderStatus>, std::string> check_providers(const ChatEnv& env) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  bool ollama = false;
  {
    const http::Client probe(env.probe);  // a client of its own, dropped after the probe
    http::Request request;
    request.url = env.endpoints.ollama_numeric + "/api/tags";
    if (auto stream = probe.open(request)) ollama = http::is_success(stream->head().status);
  }
  return std::vector<ProviderStatus>{
      {"openai", configured_key(config->openai_api_key).has_value()},
      {"anthropic", configured_key(config->anthropic_api_key).has_value()},
      {"openrouter", configured_key(config->openrouter_api_key).has_value()},
      {"ollama", ollama},
  };
}

}  // namespace nusk::chat
