// The in-app agent chat: one run answers the conversation the front end sends, streaming the
// answer as progress events, running the tools the model asks for (the calls of one turn
// together) and asking again, until the model answers without tools, the user cancels, or 20
// iterations have been used ("Agent reached maximum iteration limit").
//
// Cancellation: the run registers a token under its conversation id (or a fresh "anon-" key)
// in AgentCancelState; cmd_agent_cancel fires it. The token is looked at before every
// iteration, after every reply, before each piece of a streamed reply and while tools run. At
// its end a run removes its entry only while the entry still holds its own token, so a later
// run of the same conversation stays cancellable.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "chat/events.hpp"
#include "chat/provider.hpp"

namespace nusk {

struct AgentChatRequest;
struct AgentChatResult;
struct AgentCancelState;
struct CodeConsentState;
struct DbState;
struct KgState;

namespace chat {

inline constexpr unsigned MAX_ITERATIONS = 20;
inline constexpr const char* ITERATION_LIMIT_TEXT = "Agent reached maximum iteration limit";

// The application's side of a run.
struct AgentStates {
  EventSink events;                     // every window; empty: events are dropped
  std::optional<shell::AppHandle> app;  // lent to the tools
  DbState* db = nullptr;
  KgState* kg = nullptr;
  std::shared_ptr<CodeConsentState> consent;
  AgentCancelState* cancel = nullptr;
};

// One run; a cancelled run succeeds with what had arrived.
std::expected<AgentChatResult, std::string> run_agent(const ChatEnv& env,
                                                      const AgentStates& states,
                                                      const AgentChatRequest& request);

}  // namespace chat
}  // namespace nusk
