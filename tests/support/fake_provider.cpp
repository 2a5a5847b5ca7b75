/*
 * Builds canned model answers as Reply values, either event streams or whole JSON bodies, which a
 * test hands to the fake server's routes. The streaming builders collect wire text in a list of
 * pieces, wrap payloads with sse_line, and pass the list to Reply::events, so piece boundaries
 * decide what arrives together and where the gap falls. The whole-body builders assemble one JSON
 * value for Reply::json with status 200. Nothing is kept between calls.
 */
#include "fake_provider.hpp"

namespace nusk::testing {

namespace {

// A null finish marks a chunk as not the last; only the closing chunk of openai_stream passes a
// reason.
nlohmann::json openai_chunk(nlohmann::json delta, nlohmann::json finish = nullptr) {
  return {{"choices", nlohmann::json::array(
                          {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
}

// The arguments go in as a string holding JSON, not as a nested object, so a client has to parse
// them a second time.
nlohmann::json openai_tool_calls(const std::vector<FakeToolCall>& calls) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& call : calls) {
    list.push_back({{"id", call.id},
                    {"type", "function"},
                    {"function", {{"name", call.name}, {"arguments", call.arguments.dump()}}}});
  }
  return list;
}

}  // namespace

// dump() without an indent keeps the payload on one line and escapes newlines inside strings, so
// text containing a blank line cannot end the event early.
std::string sse_line(const nlohmann::json& payload) { return "data: " + payload.dump() + "\n\n"; }

Reply openai_stream(const std::vector<std::string>& text, const std::vector<std::string>& reasoning,
                    const std::vector<FakeToolCall>& calls, std::chrono::milliseconds gap) {
  // Each entry becomes one chunk with its own gap. One reasoning piece, two text pieces and one
  // call give 1 + 1 + 2 + 2 + 1 = 7 pieces; with all lists empty there are still two, so the reply
  // stays chunked.
  std::vector<std::string> pieces;
  // The comment line shares a piece with the first event, so a client must skip it without losing
  // the data behind it.
  pieces.push_back(": keep-alive comment\n\n" +
                   sse_line(openai_chunk({{"role", "assistant"}, {"content", ""}})));
  for (const auto& r : reasoning) pieces.push_back(sse_line(openai_chunk({{"reasoning", r}})));
  for (const auto& t : text) pieces.push_back(sse_line(openai_chunk({{"content", t}})));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string arguments = calls[i].arguments.dump();
    // Neither half need be valid JSON: {"a":1} is 7 bytes, so half is 3 and the parts are {"a and
    // ":1}. The client must join them before parsing.
    const auto half = arguments.size() / 2;
    pieces.push_back(sse_line(openai_chunk(
        {{"tool_calls",
          {{{"index", i},
            {"id", calls[i].id},
            {"type", "function"},
            {"function", {{"name", calls[i].name}, {"arguments", arguments.substr(0, half)}}}}}}})));
    // The second part carries no id or name; only the index ties it to its call.
    pieces.push_back(sse_line(openai_chunk(
        {{"tool_calls", {{{"index", i}, {"function", {{"arguments", arguments.substr(half)}}}}}}})));
  }
  pieces.push_back(
      sse_line(openai_chunk(nlohmann::json::object(), calls.empty() ? "stop" : "tool_calls")) +
      "data: [DONE]\n\n");
  return Reply::events(std::move(pieces), gap);
}

Reply anthropic_stream(const std::vector<std::string>& text,
                       const std::vector<std::string>& thinking,
                       const std::vector<FakeToolCall>& calls, std::chrono::milliseconds gap) {
  std::vector<std::string> pieces;
  // Only this event has an "event:" line; the later ones are told apart by the type inside their
  // data.
  pieces.push_back("event: message_start\n" +
                   sse_line({{"type", "message_start"}, {"message", {{"role", "assistant"}}}}));
  // Numbers the blocks without holes, whichever are present: thinking, text and two calls get 0 to
  // 3, while a lone call gets 0.
  int index = 0;
  if (!thinking.empty()) {
    pieces.push_back(sse_line({{"type", "content_block_start"},
                               {"index", index},
                               {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}));
    for (const auto& t : thinking) {
      pieces.push_back(sse_line({{"type", "content_block_delta"},
                                 {"index", index},
                                 {"delta", {{"type", "thinking_delta"}, {"thinking", t}}}}));
    }
    // The signature belongs to the thinking block, so it is sent before the index moves on.
    pieces.push_back(sse_line({{"type", "content_block_delta"},
                               {"index", index},
                               {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}));
    ++index;
  }
  if (!text.empty()) {
    pieces.push_back(sse_line({{"type", "content_block_start"},
                               {"index", index},
                               {"content_block", {{"type", "text"}, {"text", ""}}}}));
    for (const auto& t : text) {
      pieces.push_back(sse_line({{"type", "content_block_delta"},
                                 {"index", index},
                                 {"delta", {{"type", "text_delta"}, {"text", t}}}}));
    }
    ++index;
  }
  for (const auto& call : calls) {
    pieces.push_back(sse_line(
        {{"type", "content_block_start"},
         {"index", index},
         {"content_block",
          {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", nlohmann::json::object()}}}}));
    const std::string input = call.arguments.dump();
    pieces.push_back(sse_line({{"type", "content_block_delta"},
                               {"index", index},
                               {"delta", {{"type", "input_json_delta"}, {"partial_json", input}}}}));
    ++index;
  }
  pieces.push_back(sse_line({{"type", "message_delta"},
                             {"delta", {{"stop_reason", calls.empty() ? "end_turn" : "tool_use"}}}}) +
                   sse_line({{"type", "message_stop"}}));
  return Reply::events(std::move(pieces), gap);
}

// Here the arguments stay a JSON value, and the call's id is not sent.
Reply ollama_reply(const std::string& content, const std::vector<FakeToolCall>& calls) {
  nlohmann::json message = {{"role", "assistant"}, {"content", content}};
  if (!calls.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& call : calls) {
      list.push_back({{"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    message["tool_calls"] = std::move(list);
  }
  return Reply::json(200, {{"message", std::move(message)}, {"done", true}});
}

Reply anthropic_message(const std::string& text, const std::vector<FakeToolCall>& calls) {
  nlohmann::json content = nlohmann::json::array();
  // Empty text adds no block, so a reply with calls alone holds just tool_use entries.
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
  for (const auto& call : calls) {
    content.push_back(
        {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments}});
  }
  return Reply::json(200, {{"content", std::move(content)},
                           {"stop_reason", calls.empty() ? "end_turn" : "tool_use"}});
}

Reply openai_message(const std::string& text, const std::vector<FakeToolCall>& calls) {
  nlohmann::json message = {{"role", "assistant"}, {"content", text}};
  if (!calls.empty()) message["tool_calls"] = openai_tool_calls(calls);
  return Reply::json(
      200, {{"choices", nlohmann::json::array({{{"index", 0},
                                                {"message", std::move(message)},
                                                {"finish_reason",
                                                 calls.empty() ? "stop" : "tool_calls"}}})}});
}

}  // namespace nusk::testing
