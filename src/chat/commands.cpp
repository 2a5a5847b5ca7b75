/*
 * Binds the chat's commands to the functions that do their work. The table gives a command its
 * name, its way of running, its parameters and a handler; the handler reads its arguments by
 * position in that parameter list, rebuilds the typed request, calls the chat function and turns
 * the result into text or an error. The handlers keep no state of their own: index, graph, consent
 * and cancellation arrive as arguments. The agent chat and its cancel command meet in
 * AgentCancelState, where a running conversation is found by its id.
 */
#include "chat/commands.hpp"

#include "chat/agent.hpp"
#include "chat/models.hpp"
#include "chat/titles.hpp"
#include "config/app_config.hpp"
#include "config/settings.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "http/status.hpp"
#include "json/writer.hpp"
#include "records/agent.hpp"
#include "records/events.hpp"
#include "records/ingest.hpp"
#include "records/models.hpp"
#include "state/states.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/save.hpp"

namespace nusk::chat {

std::expected<VaultWriteResult, std::string> save_nusk_chat(const IngestPayload& payload,
                                                            DbState& db) {
  std::shared_ptr<IndexDb> index;
  {
    // The lock covers just the copying of the shared pointer. The copy keeps the index alive
    // through the write below, even if the state lets go of it meanwhile.
    auto guard = db.db.lock();
    if (!guard) return std::unexpected(DB_LOCK_ERROR + guard.error());
    // With no index open, `index` stays null and the chat is written as a Markdown file without
    // rows.
    if (**guard) index = ***guard;
  }
  // With an index, the file and its rows go together, as an ingested conversation's do.
  auto written = index ? save_conversation(*index, payload, std::nullopt)
                       : write_conversation_markdown(payload, std::nullopt);
  return written;
}

std::expected<std::vector<ProviderStatus>, std::string> check_providers(const ChatEnv& env) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  // Stays false when the probe cannot connect, runs out of time or gets a status such as 500. None
  // of these is an error; the function fails only when the config cannot be loaded.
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

namespace nusk {

namespace {

// Parameters: app, db, kg, consent, cancelState, request.
CommandResult agent_chat_command(const Args& args) {
  // The numbers passed to `args` are positions in this command's parameter list in chat_commands,
  // so 5 is "request".
  auto request = agent_chat_request_from_value(args.record(5));
  if (!request) return std::unexpected(request.error());
  const shell::AppHandle app = args.app(0);
  chat::AgentStates states;
  states.events = [app](std::string_view name, std::string payload) {
    (void)app.emit(name, std::move(payload));  // a failed emit is ignored
  };
  states.app = app;
  // These are borrowed addresses, so the states must outlive run_agent; consent is taken with
  // shared ownership instead.
  states.db = &args.state<DbState>(1);
  states.kg = &args.state<KgState>(2);
  states.consent = args.shared_state<CodeConsentState>(3);
  states.cancel = &args.state<AgentCancelState>(4);
  auto result = chat::run_agent(chat::default_chat_env(), states, *request);
  if (!result) return std::unexpected(result.error());
  return agent_chat_result_to_json(*result);
}

// Fires the cancellation registered for the conversation; a poisoned lock and an unknown id
// are both ignored.
CommandResult agent_cancel_command(const Args& args) {
  auto& state = args.state<AgentCancelState>(0);
  if (auto running = state.running.lock()) {
    if (auto found = (*running)->find(args.text(1)); found != (*running)->end()) {
      // Signalled with the lock still held, so the entry cannot be erased by another holder of the
      // lock between the lookup and this call.
      found->second.request_stop();
    }
  }
  return std::string(answer::NONE);
}

CommandResult generate_title_command(const Args& args) {
  auto request = title_request_from_value(args.record(0));
  if (!request) return std::unexpected(request.error());
  return answer::text(chat::generate_title(chat::default_chat_env(), *request));
}

CommandResult list_models_command(const Args& args) {
  return answer::written(
      chat::list_models(chat::default_chat_env(), args.text(0), args.opt_text(1)),
      model_infos_to_json);
}

CommandResult check_providers_command(const Args&) {
  return answer::written(chat::check_providers(chat::default_chat_env()),
                         provider_statuses_to_json);
}

// The vault's pages hear of the saved chat as of a captured conversation.
CommandResult save_nusk_chat_command(const Args& args) {
  auto payload = ingest_payload_from_value(args.record(0));
  if (!payload) return std::unexpected(payload.error());
  auto written = chat::save_nusk_chat(*payload, args.state<DbState>(1));
  // Returning here keeps the event below for chats that were really written.
  if (!written) return std::unexpected(written.error());
  (void)args.app(2).emit(EVENT_CONVERSATION_INGESTED,
                         conversation_written_event(*payload, *written));
  return json::quote(written->file_path);
}

}  // namespace

const CommandTable& chat_commands() {
  using K = CommandKind;
  // Built on the first call and kept for the life of the program. The order of a command's
  // parameters is what its handler counts on: moving "payload" behind "dbState", for example,
  // would break save_nusk_chat_command, which reads the payload at 0, the index state at 1 and the
  // app at 2.
  static const CommandTable table = {
      {"cmd_agent_chat",
       K::Async,
       {param::app("app"), param::db(), param::kg(), param::consent("consent"),
        param::cancel("cancelState"), param::record("request", agent_chat_request_from_value)},
       agent_chat_command},
      {"cmd_agent_cancel",
       K::Sync,
       {param::cancel("state"), param::text("conversationId")},
       agent_cancel_command},
      {"cmd_generate_title",
       K::Async,
       {param::record("request", title_request_from_value)},
       generate_title_command},
      {"cmd_list_models",
       K::Async,
       {param::text("provider"), param::opt_text("apiKey")},
       list_models_command},
      {"cmd_check_providers", K::AsyncByWrapper, {}, check_providers_command},
      // the index state is `dbState` here, and read after the payload
      {"cmd_save_nusk_chat",
       K::Sync,
       {param::record("payload", ingest_payload_from_value), param::db("dbState"),
        param::app("app")},
       save_nusk_chat_command},
  };
  return table;
}

}  // namespace nusk
