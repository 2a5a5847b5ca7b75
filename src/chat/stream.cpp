/*
 * Folds provider replies into accumulators keyed by index and builds reply objects from them. On
 * the streaming path the caller passes payloads one by one to parse_openai_agent_chunk or
 * parse_anthropic_sse_event, which update the state and emit the new text, and at the end calls
 * parse_openai_response or anthropic_content_blocks on that same state. On the whole-body path
 * read_sse_stream picks by content type between a plain JSON parse and parse_openai_sse_chunk,
 * which shares fold_openai_delta with the streaming path but emits nothing and keeps no reasoning.
 * The accumulators are ordered maps, so output follows the index and not the order of arrival.
 */
#include "chat/stream.hpp"

#include "chat/content.hpp"
#include "chat/json_access.hpp"
#include "chat/sse.hpp"
#include "common/utf8.hpp"
#include "http/client.hpp"
#include "json/parse.hpp"

namespace nusk::chat {

namespace {




// A negative, fractional or absent index gives none, which leaves the fallback to the caller: the
// next slot for tool calls and reasoning details, 0 for Anthropic blocks.
std::optional<std::uint64_t> index_member(const nlohmann::json& value) {
  const auto& m = member(value, "index");
  if (m.is_number_unsigned()) return m.get<std::uint64_t>();
  if (m.is_number_integer() && m.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(m.get<std::int64_t>());
  }
  return std::nullopt;
}

std::string chunk_error(std::string_view label, const std::string& message,
                        std::string_view payload) {
  return "Failed to parse " + std::string(label) + " SSE chunk as JSON: " + message +
         ". Chunk: " + cut_text(payload, 300);
}

// The reasoning text one "reasoning_details" item contributes, if any.
std::optional<std::string> detail_text(const nlohmann::json& item) {
  const auto type = string_member(item, "type");
  std::optional<std::string> text;
  // Encrypted reasoning has no text to show; its data still reaches the reply through
  // merge_reasoning_details.
  if (type == "reasoning.encrypted") {
    return std::nullopt;
  } else if (type == "reasoning.summary") {
    text = string_member(item, "summary");
  } else if (type == "reasoning.text") {
    text = string_member(item, "text");
  } else {
    // For other types the first of the three members that is a string is taken, even if it is
    // empty; an empty one then ends as no text below.
    text = string_member(item, "text");
    if (!text) text = string_member(item, "summary");
    if (!text) text = string_member(item, "content");
  }
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\0') text->pop_back();
  if (text->empty()) return std::nullopt;
  return text;
}

// Pieces of one detail arrive over several chunks under the same index and are joined into one
// object. An item without an index takes the current entry count as its key: after entries 0 and 1
// it becomes entry 2.
void merge_reasoning_details(const nlohmann::json& items, OpenAiStreamState& state) {
  for (const auto& item : items) {
    const std::uint64_t index = index_member(item).value_or(state.reasoning_details.size());
    auto [entry, inserted] = state.reasoning_details.try_emplace(index, nlohmann::json::object());
    // An item that is not an object has no fields to merge, but its slot has been taken by the
    // line above.
    if (!entry->second.is_object() || !item.is_object()) continue;
    for (const auto& [name, value] : item.items()) {
      // These three carry the streamed content and grow piece by piece, so "e1" then "e2" gives
      // "e1e2". Other fields, such as the type, are repeated whole, and appending them would
      // corrupt them; the latest value wins.
      if (name == "text" || name == "summary" || name == "data") {
        if (!value.is_string()) continue;
        auto& target = entry->second[name];
        // A field that is new in the entry is null at this point, so the joining starts from empty
        // text.
        target = (target.is_string() ? target.get<std::string>() : std::string()) +
                 value.get<std::string>();
      } else {
        entry->second[name] = value;
      }
    }
  }
}

// Steps common to the streamed and the whole-body folding: role, content, tool calls and the
// finish reason. The content piece, when there is one, is returned for the caller to emit.
std::optional<std::string> fold_openai_delta(const nlohmann::json& chunk,
                                             OpenAiStreamState& state) {
  const nlohmann::json& choice = first_choice(chunk);
  const auto& delta = member(choice, "delta");
  if (auto role = string_member(delta, "role")) state.role = *role;
  std::optional<std::string> piece = content_text(member(delta, "content"));
  if (piece) state.content += *piece;
  if (const auto& calls = member(delta, "tool_calls"); calls.is_array()) {
    for (const auto& item : calls) {
      // Without an index each item opens a new slot: after calls 0 and 1 the next one becomes 2,
      // even if it repeats an earlier id.
      const std::uint64_t index = index_member(item).value_or(state.tool_calls.size());
      auto& call = state.tool_calls[index];
      // The id replaces the earlier one, while name and arguments are appended: "fir" and "st"
      // give "first". A provider that repeated the whole name in each chunk would get it doubled
      // here.
      if (auto id = string_member(item, "id")) call.id = *id;
      const auto& function = member(item, "function");
      if (auto name = string_member(function, "name")) call.name += *name;
      if (auto arguments = string_member(function, "arguments")) call.arguments += *arguments;
    }
  }
  // Null, empty text and the word "null" all mean that the choice is still open, so they must not
  // overwrite a reason that came earlier.
  if (auto finish = string_member(choice, "finish_reason"); finish && !finish->empty() &&
                                                            *finish != "null") {
    state.finish_reason = *finish;
  }
  return piece;
}

// The arguments stay the text that arrived; nothing here checks that they are valid JSON.
nlohmann::json tool_calls_json(const OpenAiStreamState& state) {
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& [index, call] : state.tool_calls) {
    calls.push_back({{"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
  }
  return calls;
}

nlohmann::json reply(nlohmann::json message, std::string finish_reason) {
  return {{"choices", nlohmann::json::array({{{"message", std::move(message)},
                                              {"finish_reason", std::move(finish_reason)}}})}};
}

}  // namespace

// The cut never splits a character: with a limit of 300, 299 ASCII bytes followed by a two-byte
// character give 299 bytes.
std::string cut_text(std::string_view text, std::size_t max_bytes) {
  return std::string(utf8_prefix_bytes(text, max_bytes));
}

std::expected<void, std::string> parse_openai_agent_chunk(std::string_view payload,
                                                          OpenAiStreamState& state,
                                                          const EmitContext& emit) {
  // The end mark is not JSON, so it has to be taken out before the parse; it changes nothing in
  // the state.
  if (payload == "[DONE]") return {};
  auto chunk = json::parse(payload);
  if (!chunk) return std::unexpected(chunk_error("OpenAI-compatible", chunk.error(), payload));
  const nlohmann::json& choice = first_choice(*chunk);
  const auto& delta = member(choice, "delta");

  // Reasoning is read before folding so that the accumulator changes only on valid input;
  // its events follow the content's, as the fields are taken in that order.
  std::optional<std::string> reasoning;
  const auto& details = member(delta, "reasoning_details");
  // One source is used per chunk, so text that a provider sends in two fields is not counted
  // twice. The details array comes first, then "reasoning", then "reasoning_content". Being an
  // array is enough to win: the plain fields are not looked at even when its items give no text.
  if (details.is_array()) {
    std::string joined;
    for (const auto& item : details) {
      if (auto text = detail_text(item)) joined += *text;
    }
    if (!joined.empty()) reasoning = std::move(joined);
  } else if (auto text = string_member(delta, "reasoning"); text && !text->empty()) {
    reasoning = std::move(text);
  } else if (auto text = string_member(delta, "reasoning_content"); text && !text->empty()) {
    reasoning = std::move(text);
  }

  if (auto piece = fold_openai_delta(*chunk, state)) emit_message_delta(emit, *piece);
  if (reasoning) {
    state.reasoning += *reasoning;
    emit_reasoning_delta(emit, *reasoning);
  }
  // The items are merged as they came, so trailing NUL characters removed from the shown text are
  // still in the stored details.
  if (details.is_array()) merge_reasoning_details(details, state);
  return {};
}

std::expected<void, std::string> parse_anthropic_sse_event(std::string_view payload,
                                                           AnthropicStreamState& state,
                                                           const EmitContext& emit) {
  if (payload == "[DONE]") return {};
  auto event = json::parse(payload);
  if (!event) return std::unexpected(chunk_error("Anthropic", event.error(), payload));
  const auto type = string_member(*event, "type");
  if (!type) return {};
  // This event concerns the whole message and not a block, so it is handled before an index is
  // looked up.
  if (*type == "message_delta") {
    if (auto stop = string_member(member(*event, "delta"), "stop_reason")) {
      state.stop_reason = *stop;
    }
    return {};
  }
  const std::uint64_t index = index_member(*event).value_or(0);
  if (*type == "content_block_start") {
    const auto& block = member(*event, "content_block");
    const auto block_type = string_member(block, "type").value_or("");
    if (block_type == "text") {
      std::string text = string_member(block, "text").value_or("");
      emit_message_delta(emit, text);
      // The text is moved away here, so the event has to be emitted first. A start for an index
      // that is already held replaces that block.
      state.blocks[index] = TextBlock{std::move(text)};
    } else if (block_type == "thinking") {
      std::string thinking = string_member(block, "thinking").value_or("");
      emit_reasoning_delta(emit, thinking);
      state.blocks[index] = ThinkingBlock{std::move(thinking), string_member(block, "signature")};
    } else if (block_type == "redacted_thinking") {
      state.blocks[index] = RedactedThinkingBlock{string_member(block, "data").value_or("")};
    } else if (block_type == "tool_use") {
      // The input starts as empty text because the input_json_delta pieces are appended to it.
      state.blocks[index] = ToolUseBlock{string_member(block, "id").value_or(""),
                                         string_member(block, "name").value_or(""), ""};
    }
  } else if (*type == "content_block_delta") {
    const auto& delta = member(*event, "delta");
    const auto delta_type = string_member(delta, "type").value_or("");
    auto found = state.blocks.find(index);
    // Null when no start event came for this index. Text and reasoning deltas are then still
    // emitted but not stored, and the same goes for a delta whose type does not fit the block.
    AnthropicBlock* block = found == state.blocks.end() ? nullptr : &found->second;
    if (delta_type == "text_delta") {
      const std::string text = string_member(delta, "text").value_or("");
      if (block) {
        if (auto* t = std::get_if<TextBlock>(block)) t->text += text;
      }
      emit_message_delta(emit, text);
    } else if (delta_type == "thinking_delta") {
      const std::string text = string_member(delta, "thinking").value_or("");
      if (block) {
        if (auto* t = std::get_if<ThinkingBlock>(block)) t->thinking += text;
      }
      emit_reasoning_delta(emit, text);
    } else if (delta_type == "signature_delta") {
      if (block) {
        if (auto* t = std::get_if<ThinkingBlock>(block)) {
          // A signature is set whole and not appended, unlike the text around it.
          t->signature = string_member(delta, "signature");
        }
      }
    } else if (delta_type == "input_json_delta") {
      if (block) {
        if (auto* t = std::get_if<ToolUseBlock>(block)) {
          // One piece is seldom valid JSON by itself, so parsing waits for
          // anthropic_content_blocks.
          t->input_json += string_member(delta, "partial_json").value_or("");
        }
      }
    }
  }
  return {};
}

nlohmann::json parse_openai_response(const OpenAiStreamState& state) {
  nlohmann::json message = {{"role", state.role.empty() ? "assistant" : state.role},
                            {"content", state.content}};
  // The reply carries the structured details or the joined text, not both; the text is the
  // fallback for providers that send no details.
  if (!state.reasoning_details.empty()) {
    nlohmann::json details = nlohmann::json::array();
    for (const auto& [index, detail] : state.reasoning_details) details.push_back(detail);
    message["reasoning_details"] = std::move(details);
  } else if (!state.reasoning.empty()) {
    message["reasoning"] = state.reasoning;
  }
  if (!state.tool_calls.empty()) message["tool_calls"] = tool_calls_json(state);
  // A reason from the provider wins. Without one, a single collected tool call is enough for
  // "tool_calls", even when there is content too.
  std::string finish = state.finish_reason.value_or(state.tool_calls.empty() ? "stop"
                                                                             : "tool_calls");
  return reply(std::move(message), std::move(finish));
}

nlohmann::json anthropic_content_blocks(const AnthropicStreamState& state) {
  nlohmann::json blocks = nlohmann::json::array();
  for (const auto& [index, block] : state.blocks) {
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      blocks.push_back({{"type", "text"}, {"text", t->text}});
    } else if (const auto* t = std::get_if<ThinkingBlock>(&block)) {
      nlohmann::json out = {{"type", "thinking"}, {"thinking", t->thinking}};
      if (t->signature) out["signature"] = *t->signature;
      blocks.push_back(std::move(out));
    } else if (const auto* t = std::get_if<RedactedThinkingBlock>(&block)) {
      blocks.push_back({{"type", "redacted_thinking"}, {"data", t->data}});
    } else if (const auto* t = std::get_if<ToolUseBlock>(&block)) {
      // A tool called without arguments leaves empty text, which does not parse; it becomes an
      // empty object, as does text that is malformed or broken off.
      auto input = json::parse(t->input_json);
      blocks.push_back({{"type", "tool_use"},
                        {"id", t->id},
                        {"name", t->name},
                        {"input", input ? std::move(*input) : nlohmann::json::object()}});
    }
  }
  return {{"content", std::move(blocks)},
          {"stop_reason", state.stop_reason.empty() ? "end_turn" : state.stop_reason}};
}

std::expected<nlohmann::json, std::string> parse_openai_sse_chunk(std::string_view body,
                                                                  std::string_view label) {
  // The lines below are views into this copy, so it has to live as long as the loop.
  const std::string text = utf8_lossy(body);
  OpenAiStreamState state;
  state.role = "assistant";
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line feed is still read: the whole rest becomes the line and the loop
    // then ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto payload = sse_data_payload(line);
    // The end mark is skipped like an empty payload and does not stop the loop, so data lines
    // after it are folded too.
    if (!payload || payload->empty() || *payload == "[DONE]") continue;
    auto chunk = json::parse(*payload);
    if (!chunk) return std::unexpected(chunk_error(label, chunk.error(), *payload));
    fold_openai_delta(*chunk, state);
  }
  nlohmann::json message = {{"role", state.role}, {"content", state.content}};
  if (!state.tool_calls.empty()) message["tool_calls"] = tool_calls_json(state);
  // Here content decides as well: tool calls together with some text give "stop", where
  // parse_openai_response would give "tool_calls".
  std::string finish = state.finish_reason.value_or(
      state.content.empty() && !state.tool_calls.empty() ? "tool_calls" : "stop");
  return reply(std::move(message), std::move(finish));
}

std::expected<nlohmann::json, std::string> read_sse_stream(http::Stream& response,
                                                           std::string_view label) {
  const std::string content_type = response.head().printable_header("content-type");
  const std::string encoding = response.head().printable_header("content-encoding");
  // Both error texts below quote these headers, as a wrong type or an undecoded body often
  // explains the failure.
  const std::string headers = " (content-type: " + content_type +
                              ", content-encoding: " + encoding + "): ";
  auto body = response.read_all();
  if (!body) {
    return std::unexpected("Failed to read " + std::string(label) + " response body" + headers +
                           body.error());
  }
  // A search and not a comparison, because parameters may follow, as in "text/event-stream;
  // charset=utf-8".
  if (content_type.find("text/event-stream") != std::string::npos) {
    return parse_openai_sse_chunk(*body, label);
  }
  auto value = json::parse(*body);
  if (!value) {
    // The body may be no valid UTF-8 at all, so it is decoded first and the cut then falls between
    // characters.
    return std::unexpected("Failed to parse " + std::string(label) + " response as JSON" +
                           headers + value.error() + ". Body: " + cut_text(utf8_lossy(*body), 300));
  }
  // The document is returned as it is; its shape is not checked, so callers must expect members to
  // be absent.
  return std::move(*value);
}

}  // namespace nusk::chat
