/*
 * Joins the chat commands to the functions that do the work. Each body takes its arguments by
 * position, calls into chat and returns either the result as JSON text or the error text
 * unchanged. The positions and types must match the command's parameter table, since std::get
 * throws when a value holds another type.
 */
#include "lib/chat_bodies.hpp"

#include "chat/agent.hpp"
#include "chat/commands.hpp"
#include "chat/models.hpp"
#include "chat/titles.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "state/states.hpp"
#include "records/agent.hpp"
#include "records/ingest.hpp"
#include "records/models.hpp"

namespace nusk::lib {

namespace {

// Shares ownership, where Args::state gives only a reference. The cast from void is unchecked, so
// T must be the type that was stored.
template <typename T>
std::shared_ptr<T> shared_state(const Args& args, std::size_t i) {
  return std::static_pointer_cast<T>(std::get<std::shared_ptr<void>>(args.values[i]));
}

}  // namespace

// Parameters: app, db, kg, consent, cancelState, request.
CommandResult body_agent_chat(const Args& args) {
  // The request is converted first, so a malformed one is refused before the agent starts.
  auto request = agent_chat_request_from_value(args.record(5));
  if (!request) return std::unexpected(request.error());
  const shell::AppHandle app = args.app(0);
  chat::AgentStates states;
  // The callback holds its own copy of the handle and does not depend on this function's locals.
  states.events = [app](std::string_view name, std::string payload) {
    (void)app.emit(name, std::move(payload));  // a failed emit is ignored
  };
  states.app = app;
  // The plain pointers here own nothing; the shared pointers in args keep the states alive while
  // run_agent runs.
  states.db = &args.state<DbState>(1);
  states.kg = &args.state<KgState>(2);
  states.consent = shared_state<CodeConsentState>(args, 3);
  states.cancel = &args.state<AgentCancelState>(4);
  auto result = chat::run_agent(chat::default_chat_env(), states, *request);
  if (!result) return std::unexpected(result.error());
  return agent_chat_result_to_json(*result);
}

CommandResult body_generate_title(const Args& args) {
  auto request = title_request_from_value(args.record(0));
  if (!request) return std::unexpected(request.error());
  auto title = chat::generate_title(chat::default_chat_env(), *request);
  if (!title) return std::unexpected(title.error());
  return json::quote(*title);
}

CommandResult body_list_models(const Args& args) {
  auto models = chat::list_models(chat::default_chat_env(), args.text(0), args.opt_text(1));
  if (!models) return std::unexpected(models.error());
  return model_infos_to_json(*models);
}

CommandResult body_check_providers(const Args&) {
  auto statuses = chat::check_providers(chat::default_chat_env());
  if (!statuses) return std::unexpected(statuses.error());
  return provider_statuses_to_json(*statuses);
}

CommandResult body_save_nusk_chat(const Args& args) {
  // A payload that cannot be read returns here, before anything is saved.
  auto payload = ingest_payload_from_value(args.record(0));
  if (!payload) return std::unexpected(payload.error());
  auto path = chat::save_nusk_chat(*payload, args.state<DbState>(1));
  if (!path) return std::unexpected(path.error());
  return json::quote(*path);
}

}  // namespace nusk::lib
