/*
 * Checks the path from raw stream bytes to the finished reply object. The first test drives the
 * decoder and the line reader with awkwardly split pieces; the next ones feed JSON chunks to the
 * stream parsers, with a Recorder catching the emitted events, and compare the object built from
 * the state at the end. The last test covers whole bodies, first as plain text and then through a
 * local fake server, so that the choice by content type and the quoted headers are exercised too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/sse.hpp"
#include "chat/stream.hpp"
#include "common/utf8.hpp"
#include "fake_http.hpp"
#include "http/client.hpp"

namespace nusk::chat {
namespace {

using nlohmann::json;

// Records the events the parsers emit.
struct Recorder {
  std::vector<std::pair<std::string, std::string>> events;
  // The sink holds a pointer to this very object, so a copied Recorder would still write into the
  // original's list.
  EventSink sink = [this](std::string_view name, std::string payload) {
    events.emplace_back(std::string(name), std::move(payload));
  };
  // The context points at the sink, so the Recorder has to outlive its use. The id "c1" and the
  // iteration 2 come back in the expected payloads.
  EmitContext context() { return {&sink, "agent-progress", "c1", 2}; }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) out.push_back(payload);
    return out;
  }
};

// The first piece has no line feed and gives nothing. The second completes {"a":1} and leaves
// "data: caf" in the buffer, with \xC3 held by the decoder. The third completes the character,
// skips the blank and white-space payloads, and strips the doubled prefix down to [DONE].
TEST(SseReader, LinesAndPayloads) {
  std::string buffer;
  std::vector<std::string> all;
  Utf8StreamDecoder decoder;
  // A data line split between pieces, a character split between pieces, CRLF endings, comments
  // and event lines, a payload of white space only.
  const std::vector<std::string> pieces = {"data: {\"a\"", ":1}\r\n: comment\nevent: x\ndata: caf\xC3",
                                           "\xA9\n\ndata:   \ndata:data: [DONE]\ndata: tail"};
  for (const auto& piece : pieces) {
    buffer += decoder.feed(piece);
    for (auto& p : drain_sse_data_lines(buffer)) all.push_back(p);
  }
  EXPECT_EQ(all, (std::vector<std::string>{"{\"a\":1}", "caf\xC3\xA9", "[DONE]"}));
  EXPECT_EQ(buffer, "data: tail");
  // The decoder's remainder must join the buffer before the flush, or it would be missing from the
  // last payload; here it is empty.
  buffer += decoder.finish();
  EXPECT_EQ(flush_sse_buffer(buffer), std::vector<std::string>{"tail"});
  EXPECT_EQ(buffer, "");
  std::string blank = "  \n ";
  EXPECT_TRUE(flush_sse_buffer(blank).empty());
  // A buffer of white space alone gives no payload and is left as it was, while the flush above
  // emptied its buffer.
  EXPECT_EQ(blank, "  \n ");
  EXPECT_EQ(sse_data_payload("Data: x"), std::nullopt);
  EXPECT_EQ(sse_data_payload("data:x"), "x");

  Utf8StreamDecoder broken;
  EXPECT_EQ(broken.feed("a\xE2\x82"), "a");
  // The two held bytes turn out to be a broken character once "!" follows, and splitting the input
  // must not change how that decodes.
  EXPECT_EQ(broken.feed("!"), utf8_lossy("\xE2\x82!"));  // as the whole text decodes
}

TEST(OpenAiStream, FoldsDeltasToolCallsAndReasoning) {
  Recorder r;
  OpenAiStreamState state;
  // Call 1 arrives before call 0, and both are completed by a later chunk in the other order. The
  // "third" call has no index and repeats the id "a". The finish reason goes from null through the
  // word "null" to a real one, and the last chunk has no choice at all.
  const std::vector<json> chunks = {
      {{"choices", {{{"delta", {{"role", "assistant"}, {"content", ""}}}, {"finish_reason", nullptr}}}}},
      {{"choices", {{{"delta", {{"reasoning", "think"}}}}}}},
      {{"choices", {{{"delta", {{"content", "Hel"}}}}}}},
      {{"choices", {{{"delta", {{"content", "lo"}}}}}}},
      {{"choices",
        {{{"delta",
           {{"tool_calls",
             {{{"index", 1}, {"id", "b"}, {"function", {{"name", "second"}, {"arguments", "{\"y\""}}}},
              {{"index", 0}, {"id", "a"}, {"function", {{"name", "fir"}, {"arguments", "{"}}}}}}}}}}}},
      {{"choices",
        {{{"delta",
           {{"tool_calls",
             {{{"index", 0}, {"function", {{"name", "st"}, {"arguments", "}"}}}},
              {{"index", 1}, {"function", {{"arguments", ":2}"}}}}}}}},
          {"finish_reason", "null"}}}}},
      {{"choices", {{{"delta", {{"tool_calls", {{{"id", "a"}, {"function", {{"name", "third"}}}}}}}}}}}},
      {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}},
      {{"choices", json::array()}},
  };
  for (const auto& chunk : chunks) {
    ASSERT_TRUE(parse_openai_agent_chunk(chunk.dump(), state, r.context()));
  }
  ASSERT_TRUE(parse_openai_agent_chunk("[DONE]", state, r.context()));
  // Three events for nine chunks: the empty content of the first chunk, the tool call pieces and
  // the finish reason emit nothing.
  EXPECT_EQ(r.payloads(),
            (std::vector<std::string>{
                R"({"stage":"reasoning_delta","iteration":2,"reasoning_delta":"think","conversation_id":"c1"})",
                R"({"stage":"message_delta","iteration":2,"content_delta":"Hel","conversation_id":"c1"})",
                R"({"stage":"message_delta","iteration":2,"content_delta":"lo","conversation_id":"c1"})"}));
  const json reply = parse_openai_response(state);
  // Calls stand in index order with their pieces joined. "third" took slot 2, since two calls were
  // held, and its repeated id did not merge it into the first.
  EXPECT_EQ(reply, json::parse(R"({"choices":[{"finish_reason":"tool_calls","message":{
      "content":"Hello","reasoning":"think","role":"assistant","tool_calls":[
      {"function":{"arguments":"{}","name":"first"},"id":"a","type":"function"},
      {"function":{"arguments":"{\"y\":2}","name":"second"},"id":"b","type":"function"},
      {"function":{"arguments":"","name":"third"},"id":"a","type":"function"}]}}]})"));

  // A state that saw no chunk still gives a complete reply, with the default role and finish
  // reason.
  OpenAiStreamState empty;
  EXPECT_EQ(parse_openai_response(empty)["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(parse_openai_response(empty)["choices"][0]["message"]["role"], "assistant");
}

TEST(OpenAiStream, ReasoningDetailsWinAndMerge) {
  Recorder r;
  OpenAiStreamState state;
  const json chunk1 = {{"choices",
                        {{{"delta",
                           {{"reasoning", "ignored"},
                            {"reasoning_details",
                             {{{"type", "reasoning.text"}, {"index", 0}, {"text", "a"}},
                              {{"type", "reasoning.encrypted"}, {"index", 1}, {"data", "e1"}}}}}}}}}};
  // The length 3 is given because a string built from the bare literal would end at the first NUL.
  const json chunk2 = {{"choices",
                        {{{"delta",
                           {{"reasoning_details",
                             {{{"type", "reasoning.text"}, {"index", 0}, {"text", std::string("b\0\0", 3)}},
                              {{"type", "reasoning.encrypted"}, {"index", 1}, {"data", "e2"}}}}}}}}}};
  ASSERT_TRUE(parse_openai_agent_chunk(chunk1.dump(), state, r.context()));
  ASSERT_TRUE(parse_openai_agent_chunk(chunk2.dump(), state, r.context()));
  // "a" plus "b" without its NULs; the encrypted items add no text, and the plain "reasoning"
  // loses to the details array.
  EXPECT_EQ(state.reasoning, "ab");
  const json message = parse_openai_response(state)["choices"][0]["message"];
  EXPECT_FALSE(message.contains("reasoning"));
  // The stored details keep the NULs and join "e1" and "e2", while index and type appear once,
  // since they are overwritten and not appended.
  EXPECT_EQ(message["reasoning_details"],
            json::parse(R"([{"index":0,"text":"ab\u0000\u0000","type":"reasoning.text"},
                            {"data":"e1e2","index":1,"type":"reasoning.encrypted"}])"));
}

TEST(OpenAiStream, BadChunksQuoteAtMost300Bytes) {
  Recorder r;
  OpenAiStreamState state;
  // 299 ASCII bytes then a two-byte character across byte 300.
  const std::string chunk = "{" + std::string(298, 'x') + "\xC3\xA9" + std::string(700, 'y');
  auto result = parse_openai_agent_chunk(chunk, state, r.context());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to parse OpenAI-compatible SSE chunk as JSON: "));
  // The brace and 298 letters make 299 bytes. Byte 300 is only the first half of the next
  // character, so the quote ends before it.
  EXPECT_TRUE(result.error().ends_with(". Chunk: {" + std::string(298, 'x'))) << result.error();
  EXPECT_TRUE(r.events.empty());
}

TEST(AnthropicStream, AssemblesBlocks) {
  Recorder r;
  AnthropicStreamState state;
  // Block 3 starts before block 2, to show that output follows the index. The signature sent to
  // text block 1 has no place there and must be dropped, and tool call "t2" gets no input piece.
  const std::vector<json> events = {
      {{"type", "message_start"}},
      {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", "hm"}}}},
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "m"}}}},
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "S"}}}},
      {{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}, {"text", ""}}}},
      {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}, {"text", "Hi"}}}},
      {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "signature_delta"}, {"signature", "X"}}}},
      {{"type", "content_block_start"}, {"index", 3}, {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "look"}, {"input", json::object()}}}},
      {{"type", "content_block_delta"}, {"index", 3}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"q\":"}}}},
      {{"type", "content_block_delta"}, {"index", 3}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "\"x\"}"}}}},
      {{"type", "content_block_start"}, {"index", 4}, {"content_block", {{"type", "tool_use"}, {"id", "t2"}, {"name", "none"}}}},
      {{"type", "content_block_start"}, {"index", 2}, {"content_block", {{"type", "redacted_thinking"}, {"data", "R"}}}},
      {{"type", "error"}, {"error", {{"message", "overloaded"}}}},
      {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}},
  };
  for (const auto& event : events) ASSERT_TRUE(parse_anthropic_sse_event(event.dump(), state, r.context()));
  // "hm" and "m" join to "hmm", and the two halves of the input parse only once joined. "t2" ends
  // with an empty object as its input.
  EXPECT_EQ(anthropic_content_blocks(state), json::parse(R"({"content":[
      {"signature":"S","thinking":"hmm","type":"thinking"},
      {"text":"Hi","type":"text"},
      {"data":"R","type":"redacted_thinking"},
      {"id":"t1","input":{"q":"x"},"name":"look","type":"tool_use"},
      {"id":"t2","input":{},"name":"none","type":"tool_use"}],"stop_reason":"tool_use"})"));
  EXPECT_EQ(r.events.size(), 3u);  // "hm", "m", "Hi"; the empty start text emits nothing
  EXPECT_EQ(anthropic_content_blocks(AnthropicStreamState{})["stop_reason"], "end_turn");
  auto bad = parse_anthropic_sse_event("{nope", state, r.context());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse Anthropic SSE chunk as JSON: "));
  EXPECT_TRUE(bad.error().ends_with(". Chunk: {nope"));
}

TEST(WholeBodies, EventStreamsAndJsonBodies) {
  // Line endings are mixed, one data line follows [DONE], and the last line has no line feed. No
  // finish reason is given, so the empty content with one tool call leads to "tool_calls".
  const std::string body =
      "event: x\r\ndata: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"a\",\"function\":"
      "{\"name\":\"n\",\"arguments\":\"{}\"}}]}}]}\r\n\r\ndata: [DONE]\n"
      "data: {\"choices\":[{\"delta\":{\"reasoning\":\"r\"},\"finish_reason\":null}]}";
  auto reply = parse_openai_sse_chunk(body, "OpenRouter");
  ASSERT_TRUE(reply) << reply.error();
  // The reasoning "r" is absent, as the whole-body folding leaves it out.
  EXPECT_EQ(*reply, json::parse(R"({"choices":[{"finish_reason":"tool_calls","message":{
      "content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"n"},
      "id":"a","type":"function"}]}}]})"));
  auto bad = parse_openai_sse_chunk("data: {x\n", "OpenRouter");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse OpenRouter SSE chunk as JSON: "));

  testing::FakeHttpServer server;
  // The charset parameter checks that the type is recognised when it is not the whole header
  // value.
  server.script("/sse", {testing::Reply::text(
                            200, "data: {\"choices\":[{\"delta\":{\"content\":\"T\"}}]}\n",
                            "text/event-stream; charset=utf-8")});
  server.script("/json", {testing::Reply::text(200, R"({"ok":1})", "application/json; charset=utf-8")});
  // \xFF can never occur in UTF-8, so the quoted body must show U+FFFD, the bytes EF BF BD, in its
  // place.
  testing::Reply not_json = testing::Reply::text(200, "<html>\xFF</html>", "text/html");
  // Added so that the error text has an encoding to quote.
  not_json.headers.push_back({"Content-Encoding", "identity"});
  server.script("/bad", {not_json});
  http::Client client;
  auto read = [&](const std::string& path) {
    auto stream = client.open({.url = server.base_url() + path});
    EXPECT_TRUE(stream);
    return read_sse_stream(*stream, "OpenRouter");
  };
  EXPECT_EQ((*read("/sse"))["choices"][0]["message"]["content"], "T");
  // A JSON body comes back unchanged, even though it has none of the members of a chat reply.
  EXPECT_EQ(*read("/json"), json({{"ok", 1}}));
  auto failed = read("/bad");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(
      "Failed to parse OpenRouter response as JSON (content-type: text/html, "
      "content-encoding: identity): "))
      << failed.error();
  EXPECT_TRUE(failed.error().ends_with(". Body: <html>\xEF\xBF\xBD</html>")) << failed.error();
}

}  // namespace
}  // namespace nusk::chat
