// The agent's events: the progress event (under the run's event name) for its steps and for
// each piece of streamed text, and "agent-cancelled". Events are sent and forgotten: a sink
// that fails never changes the outcome of the work that emits.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nusk {

struct AgentChatResult;
struct AgentToolProgress;

namespace chat {

// Sends an event with its compact JSON payload text to every window.
using EventSink = std::function<void(std::string_view name, std::string payload_json)>;

// What the stream readers hand their delta events.
struct EmitContext {
  const EventSink* sink = nullptr;  // null: nothing is emitted
  std::string event;                // the progress event name
  std::optional<std::string> conversation_id;
  std::uint32_t iteration = 0;
};

// AgentProgress {stage "message_delta", iteration, content_delta, conversation_id}; nothing
// for an empty text.
void emit_message_delta(const EmitContext& context, std::string_view text);
// The same with stage "reasoning_delta" and reasoning_delta.
void emit_reasoning_delta(const EmitContext& context, std::string_view text);

// One AgentToolProgress under `event`.
void emit_tool_progress(const EventSink& sink, const std::string& event,
                        const AgentToolProgress& progress);

// A tool call requested by the model, as the cancellation payload lists it.
using RequestedCall = std::pair<std::string, nlohmann::json>;  // name, arguments

// Emits "agent-cancelled" and returns the cancelled run's result: the content, no tool
// executions, the iteration.
AgentChatResult emit_agent_cancelled(const EventSink& sink, std::string content,
                                     const std::string& reasoning,
                                     const std::vector<RequestedCall>& tool_calls,
                                     const std::optional<std::string>& conversation_id,
                                     std::uint32_t iteration);

}  // namespace chat
}  // namespace nusk
