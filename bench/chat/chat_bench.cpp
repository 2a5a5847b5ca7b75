// The stream parsers on a recorded long answer (events per second), and the agent loop's cost
// per turn against a fake provider on loopback.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "chat/agent.hpp"
#include "chat/sse.hpp"
#include "chat/stream.hpp"
#include "config/app_config.hpp"
#include "config/data_dirs.hpp"
#include "config/settings.hpp"
#include "fake_provider.hpp"
#include "state/states.hpp"
#include "records/agent.hpp"

namespace {

using namespace nusk;
using nlohmann::json;

// Builds two synthetic provider streams in memory, replays each through decoding, line splitting
// and event parsing, and times whole agent turns over loopback HTTP. The two stream benchmarks
// share one path: a body made once outside the timed loop goes through replay into a parser that
// fills an accumulator, and the finished answer is then read from that accumulator. The agent
// benchmark goes through run_agent instead, with settings saved to disk beforehand. Event sinks
// only keep their payloads from being optimised away.
constexpr int EVENTS = 4000;

// A long streamed answer as it comes over the wire, with its event count.
std::string openai_body() {
  std::string body;
  for (int i = 0; i < EVENTS; ++i) {
    // Every fourth event is reasoning, so 4000 events give 1000 reasoning deltas and 3000 content
    // deltas, and both kinds of delta are exercised. The content text holds a two-byte UTF-8
    // character.
    const json delta = i % 4 == 0 ? json{{"reasoning", "thinking about part " + std::to_string(i)}}
                                  : json{{"content", "word " + std::to_string(i) + " \xC3\xA9 "}};
    // The extra brace level makes "choices" an array holding one object; with one level fewer it
    // would be an object itself.
    body += testing::sse_line({{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}});
  }
  return body + "data: [DONE]\n\n";
}

std::string anthropic_body() {
  std::string body = testing::sse_line(
      {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  // Starts at 1 because the block start above counts as the first event: 1 + 3999 deltas = EVENTS,
  // which the items figure relies on.
  for (int i = 1; i < EVENTS; ++i) {
    body += "event: content_block_delta\n" +
            testing::sse_line({{"type", "content_block_delta"},
                               {"index", 0},
                               {"delta", {{"type", "text_delta"}, {"text", "word " + std::to_string(i) + " "}}}});
  }
  return body;
}

// Feeds `body` in 1 KiB pieces through the decoder, the line reader and `parse`.
template <typename Parse>
void replay(const std::string& body, Parse&& parse) {
  chat::Utf8StreamDecoder decoder;
  std::string buffer;
  // The last piece may be shorter, since substr stops at the end of the body: 2500 bytes go in as
  // 1024, 1024 and 452.
  for (std::size_t at = 0; at < body.size(); at += 1024) {
    // The buffer outlives each piece, so a line cut at a piece boundary is completed by the next
    // one.
    buffer += decoder.feed(std::string_view(body).substr(at, 1024));
    for (const auto& payload : chat::drain_sse_data_lines(buffer)) parse(payload);
  }
  for (const auto& payload : chat::flush_sse_buffer(buffer)) parse(payload);
}

void BM_OpenAiStream(benchmark::State& state) {
  const std::string body = openai_body();
  chat::EventSink sink = [](std::string_view, std::string payload) { benchmark::DoNotOptimize(payload); };
  for (auto _ : state) {
    // Made anew in each iteration; a shared one would carry the previous replay's answer into the
    // next.
    chat::OpenAiStreamState accumulator;
    const chat::EmitContext emit{&sink, "agent-progress", "c", 1};
    replay(body, [&](const std::string& p) { (void)chat::parse_openai_agent_chunk(p, accumulator, emit); });
    // Inside the loop, so assembling the final response is part of the measured time.
    benchmark::DoNotOptimize(chat::parse_openai_response(accumulator));
  }
  // The closing [DONE] line is not counted as an event, though its bytes are in the byte figure.
  state.SetItemsProcessed(state.iterations() * EVENTS);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_OpenAiStream)->Unit(benchmark::kMillisecond);

void BM_AnthropicStream(benchmark::State& state) {
  const std::string body = anthropic_body();
  chat::EventSink sink = [](std::string_view, std::string payload) { benchmark::DoNotOptimize(payload); };
  for (auto _ : state) {
    chat::AnthropicStreamState accumulator;
    const chat::EmitContext emit{&sink, "agent-progress", "c", 1};
    replay(body, [&](const std::string& p) { (void)chat::parse_anthropic_sse_event(p, accumulator, emit); });
    benchmark::DoNotOptimize(chat::anthropic_content_blocks(accumulator));
  }
  state.SetItemsProcessed(state.iterations() * EVENTS);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_AnthropicStream)->Unit(benchmark::kMillisecond);

// One whole run of one turn (a short streamed answer) against the fake provider: settings, the
// request, the stream and the events.
void BM_AgentTurn(benchmark::State& state) {
  if (!ensure_data_dirs()) return state.SkipWithError("no data folder");
  AppConfig config;
  config.openai_api_key = "sk-bench";
  // Neither the environment, the states nor the request carries the key, so it has to be in the
  // saved settings before the first run.
  if (!save_config(config)) return state.SkipWithError("settings not saved");
  testing::FakeHttpServer server;
  server.script(testing::OPENAI_CHAT_PATH, {testing::openai_stream({"Hello", " there", "!"})});
  http::Client client;
  chat::ChatEnv env;
  env.client = &client;
  env.endpoints = http::Endpoints::all_at(server.base_url());
  // Hands back an empty tool box whatever the flag, which keeps tool work out of the turn.
  env.tools = [](bool) { return chat::ToolBox{}; };
  DbState db;
  KgState kg;
  AgentCancelState cancel;
  chat::AgentStates states;
  states.events = [](std::string_view, std::string payload) { benchmark::DoNotOptimize(payload); };
  // The states hold plain pointers to these locals, which must stay alive until the last run ends.
  states.db = &db;
  states.kg = &kg;
  states.cancel = &cancel;
  AgentChatRequest request;
  request.platform = "openai";
  request.model = "gpt-4o";
  request.messages = {{"user", "hi", std::nullopt, std::nullopt, std::nullopt}};
  request.conversation_id = "bench";
  // Server, client and states are set up once and reused, so their construction is not timed.
  for (auto _ : state) {
    auto result = chat::run_agent(env, states, request);
    if (!result) return state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result->content);
  }
}
BENCHMARK(BM_AgentTurn)->Unit(benchmark::kMillisecond);

}  // namespace
