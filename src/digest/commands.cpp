// The digest's and the projects' commands over the bodies of this folder: the graph is taken
// from KgState anew for each use, the clock is the system's and the providers' addresses are
// the process-wide ones.
#include "digest/commands.hpp"

#include "chat/provider.hpp"
#include "digest/cards.hpp"
#include "digest/clock.hpp"
#include "digest/curator.hpp"
#include "digest/generate.hpp"
#include "digest/graph.hpp"
#include "digest/idle_control.hpp"
#include "digest/projects.hpp"
#include "kg/locked.hpp"
#include "records/digest.hpp"
#include "state/states.hpp"

namespace nusk {
namespace {

using digest::system_clock;

// The index is the position of the graph parameter in the command's table row. Callers dereference
// the returned pointer inside the call expression, where the temporary keeps the source alive
// until the call returns; a reference kept from `*graph_of(...)` past that statement could dangle.
std::shared_ptr<const digest::GraphSource> graph_of(const Args& a, std::size_t i) {
  return digest::kg_state_source(a.shared_state<KgState>(i));
}

CommandResult cards_answer(const std::expected<std::vector<DigestItem>, std::string>& cards) {
  return answer::written(cards, digest_items_to_json);
}

// Gives the count as bare decimal digits, which is already a valid JSON number: 3 becomes `3`,
// without quotes. An error passes through unchanged.
CommandResult count_answer(const std::expected<std::uint64_t, std::string>& count) {
  if (!count) return std::unexpected(count.error());
  return std::to_string(*count);
}

CommandResult get_digest_items(const Args& a) {
  return cards_answer(digest::get_digest_items(a.state<DbState>(0), *graph_of(a, 1)));
}

CommandResult refresh_digest(const Args& a) {
  return cards_answer(digest::refresh_digest(a.state<DbState>(0), *graph_of(a, 1), system_clock()));
}

// Goes straight to the database function, with no graph or clock involved, and answers with the
// number it returns.
CommandResult mark_digest_items_seen(const Args& a) {
  auto marked = db_mark_digest_item_seen(a.state<DbState>(0), a.text_list(1));
  if (!marked) return std::unexpected(marked.error());
  return std::to_string(*marked);
}

// The action goes on as the text received, with no check here. An absent snoozeDays stays an empty
// optional, so the called function can tell it from zero.
CommandResult update_digest_item(const Args& a) {
  return answer::none(digest::update_digest_item(a.state<DbState>(0), a.text(1), a.text(2),
                                                 a.opt_signed(3), system_clock()));
}

// The same arguments as the single update, but with a list of ids in position 1, and the answer is
// a count instead of nothing.
CommandResult bulk_update_digest_items(const Args& a) {
  return count_answer(digest::bulk_update_digest_items(a.state<DbState>(0), a.text_list(1),
                                                       a.text(2), a.opt_signed(3), system_clock()));
}

CommandResult trigger_digest_auto_pass(const Args& a) {
  auto pass =
      digest::trigger_digest_auto_pass(a.state<DbState>(0), *graph_of(a, 1), system_clock());
  if (!pass) return std::unexpected(pass.error());
  // The answer is a JSON array read by position: whether the pass ran, how many items it promoted,
  // and a constant 0. With 4 promoted it ends in `,4,0]`, so the order and the length are part of
  // the contract with the caller.
  return "[" + answer::flag(pass->ran) + "," + std::to_string(pass->promoted) + ",0]";
}

// A missing forceRefresh counts as false, while a missing provider is handed on as absent and not
// replaced by a default here.
CommandResult generate_digest(const Args& a) {
  return answer::written(
      digest::generate_digest(a.state<DbState>(0), *graph_of(a, 1), chat::default_chat_env(),
                              system_clock(), a.opt_bool(2).value_or(false), a.opt_text(3)),
      digest_result_to_json);
}

CommandResult get_suggested_projects(const Args& a) {
  return answer::written(digest::get_suggested_projects(a.state<DbState>(0), *graph_of(a, 1)),
                         project_suggestions_to_json);
}

// This command takes no database, so the graph is argument 0 and the texts start at 1, unlike the
// digest commands above.
CommandResult create_project_from_digest(const Args& a) {
  return answer::text(digest::create_project_with_conversations(*graph_of(a, 0), a.text(1),
                                                                a.text(2), a.text_list(3)));
}

// Wraps the one id in a list and takes the same path as the command for several, so both create
// projects by the same rules.
CommandResult create_project_with_conversation(const Args& a) {
  return answer::text(digest::create_project_with_conversations(*graph_of(a, 0), a.text(1),
                                                                a.text(2), {a.text(3)}));
}

CommandResult link_conversation_to_project(const Args& a) {
  return answer::none(digest::link_conversation_to_project(*graph_of(a, 0), a.text(1), a.text(2)));
}

// The environment lives on this stack frame and is passed by reference, which is enough because
// the curator runs to its end within this call.
CommandResult suggest_project_conversations(const Args& a) {
  digest::CuratorEnv env;
  env.chat = &chat::default_chat_env();
  env.clock = &system_clock();
  env.app = a.app(0);
  // The closure keeps its own app handle and does not refer to `a`. The result of the emit is
  // dropped on purpose: progress is a courtesy, and a failed delivery must not end the run.
  env.emit = [app = a.app(0)](std::string_view event, std::string payload) {
    (void)app.emit(event, std::move(payload));
  };
  return answer::written(
      digest::suggest_project_conversations_llm(env, a.state<DbState>(1), *graph_of(a, 2),
                                                a.text(3), a.text(4), a.text(5)),
      project_recommendations_to_json);
}

CommandResult idle_summarizer_status(const Args& a) {
  return answer::written(digest::idle_summarizer_status(a.state<DbState>(0)),
                         digest::idle_summarizer_status_to_json);
}

// Answers in the same JSON form as the status command, so a caller can show the result of resuming
// without asking for the status again.
CommandResult resume_idle_summarizer(const Args& a) {
  return answer::written(digest::resume_idle_summarizer(a.state<DbState>(0)),
                         digest::idle_summarizer_status_to_json);
}

}  // namespace

// The order of parameters in a row is the index its handler reads: in cmd_generate_digest,
// "provider" is fourth and is fetched with `opt_text(3)`. Inserting or moving a parameter
// therefore means changing the handler too. The string names are what callers send, so renaming
// one breaks them even though this code still compiles.
const CommandTable& digest_commands() {
  using K = CommandKind;
  // Built once, on the first call, and shared from then on; the language makes that initialization
  // safe when several threads arrive together.
  static const CommandTable table = {
      {"cmd_get_digest_items",
       K::Async,
       {param::db(), param::kg(), param::opt_bool("withSummaries")},
       get_digest_items},
      {"cmd_refresh_digest",
       K::Async,
       {param::db(), param::kg(), param::opt_bool("withSummaries")},
       refresh_digest},
      {"cmd_mark_digest_items_seen",
       K::Async,
       {param::db(), param::text_list("conversationIds")},
       mark_digest_items_seen},
      {"cmd_update_digest_item",
       K::Async,
       {param::db(), param::text("conversationId"), param::text("action"),
        param::opt_s64("snoozeDays")},
       update_digest_item},
      {"cmd_bulk_update_digest_items",
       K::Async,
       {param::db(), param::text_list("conversationIds"), param::text("action"),
        param::opt_s64("snoozeDays")},
       bulk_update_digest_items},
      {"cmd_trigger_digest_auto_pass",
       K::Async,
       {param::db(), param::kg()},
       trigger_digest_auto_pass},
      {"cmd_generate_digest",
       K::Async,
       {param::db(), param::kg(), param::opt_bool("forceRefresh"), param::opt_text("provider")},
       generate_digest},
      // projects
      {"cmd_get_suggested_projects", K::Async, {param::db(), param::kg()}, get_suggested_projects},
      {"cmd_create_project_from_digest",
       K::Async,
       {param::kg(), param::text("name"), param::text("description"),
        param::text_list("conversationIds")},
       create_project_from_digest},
      {"cmd_create_project_with_conversation",
       K::Async,
       {param::kg(), param::text("name"), param::text("description"),
        param::text("conversationId")},
       create_project_with_conversation},
      {"cmd_link_conversation_to_project",
       K::Async,
       {param::kg(), param::text("projectId"), param::text("conversationId")},
       link_conversation_to_project},
      // The window's handle carries the curator's progress events; it is never refused.
      {"cmd_suggest_project_conversations",
       K::Async,
       {param::app("app"), param::db(), param::kg(), param::text("projectId"), param::text("name"),
        param::text("description")},
       suggest_project_conversations},
      // the idle summarizer
      {"cmd_idle_summarizer_status", K::Sync, {param::db()}, idle_summarizer_status},
      {"cmd_resume_idle_summarizer", K::Sync, {param::db()}, resume_idle_summarizer},
  };
  return table;
}

}  // namespace nusk
