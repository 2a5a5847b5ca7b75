/*
 * Turns progress and cancellation records into JSON text and hands them to the run's sink. The
 * delta, tool and cancellation functions differ in the payload they build, but all go out through
 * send, the one place that copes with an absent or throwing sink. Nothing is stored or queued
 * here, so the sink is called on the emitting thread, in the order of the calls.
 */
#include "chat/events.hpp"

#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "records/agent.hpp"
#include "records/events.hpp"

namespace nusk::chat {

namespace {

// The payload is already built when this is called, so the catch covers the sink alone and an
// exception from building the JSON still reaches the emitter.
void send(const EventSink* sink, std::string_view name, std::string payload) {
  if (!sink || !*sink) return;
  try {
    (*sink)(name, std::move(payload));
  } catch (...) {
    // A failed emission is ignored.
  }
}

void emit_delta(const EmitContext& context, std::string_view text, bool reasoning) {
  if (text.empty()) return;
  AgentProgress progress;
  // The flag picks both the stage and the field that receives the text; the two must stay in step.
  progress.stage = reasoning ? "reasoning_delta" : "message_delta";
  progress.iteration = context.iteration;
  (reasoning ? progress.reasoning_delta : progress.content_delta) = std::string(text);
  progress.conversation_id = context.conversation_id;
  send(context.sink, context.event, agent_progress_to_json(progress));
}

}  // namespace

void emit_message_delta(const EmitContext& context, std::string_view text) {
  emit_delta(context, text, false);
}

void emit_reasoning_delta(const EmitContext& context, std::string_view text) {
  emit_delta(context, text, true);
}

void emit_tool_progress(const EventSink& sink, const std::string& event,
                        const AgentToolProgress& progress) {
  send(&sink, event, agent_tool_progress_to_json(progress));
}

AgentChatResult emit_agent_cancelled(const EventSink& sink, std::string content,
                                     const std::string& reasoning,
                                     const std::vector<RequestedCall>& tool_calls,
                                     const std::optional<std::string>& conversation_id,
                                     std::uint32_t iteration) {
  send(&sink, EVENT_AGENT_CANCELLED,
       json::dump(cancellation_payload(content, conversation_id, iteration, reasoning,
                                       tool_calls)));
  AgentChatResult result;
  // Moved only after the payload above has read it; an earlier move would send an emptied text.
  result.content = std::move(content);
  result.iterations = iteration;
  return result;
}

}  // namespace nusk::chat
