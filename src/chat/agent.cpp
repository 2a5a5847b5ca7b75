/*
 * Drives one chat run against a model provider until the model stops asking for tools. Each pass
 * of the loop sends the whole message list, reads the reply in one piece or as a stream, and
 * appends it; then it either runs the requested tools and adds their results, or builds the final
 * answer. Anthropic, Ollama and OpenAI-compatible providers share this path and part ways where
 * their formats differ. A stop source registered under the conversation's key lets other code
 * cancel the run. A cancellation ends in a normal result, while failures come back as error
 * strings.
 */
#include "chat/agent.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chat/content.hpp"
#include "chat/json_access.hpp"
#include "chat/prompts.hpp"
#include "chat/sse.hpp"
#include "chat/stream.hpp"
#include "common/uuid.hpp"
#include "config/app_config.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "http/status.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "records/agent.hpp"
#include "records/events.hpp"
#include "records/tool_calls.hpp"
#include "state/states.hpp"

namespace nusk::chat {

namespace {

// Removes the run's entry when the run ends, unless a later run has taken the key over.
class CancelRegistration {
 public:
  // An entry of an earlier run under the same key is overwritten, not stopped. That run's
  // destructor then finds a foreign token and leaves the entry alone.
  CancelRegistration(AgentCancelState* state, std::string key, std::stop_source token)
      : state_(state), key_(std::move(key)), token_(std::move(token)) {
    if (!state_) return;
    if (auto running = state_->running.lock()) (**running)[key_] = token_;
  }
  // A copy's destructor would remove the entry while the run is still going.
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() {
    if (!state_) return;
    if (auto running = state_->running.lock()) {
      auto found = (*running)->find(key_);
      // Stop sources compare equal when they share one stop state, so this recognises the run's
      // own entry.
      if (found != (*running)->end() && found->second == token_) (*running)->erase(found);
    }
  }

 private:
  AgentCancelState* state_;
  std::string key_;
  std::stop_source token_;
};

// A missing directory, a missing file and a read error all give an empty text, and the prompt then
// has no tools section.
std::string read_tools_doc() {
  auto dir = data_dir();
  if (!dir) return "";
  std::ifstream file(*dir / "tools.md", std::ios::binary);
  if (!file) return "";
  std::ostringstream text;
  text << file.rdbuf();
  return file.bad() ? std::string() : text.str();
}

std::string system_text(bool restricted) {
  std::string text = std::string(AGENT_BASE_PROMPT) + "\n\n" + runtime_context_block(restricted);
  const std::string tools = read_tools_doc();
  if (!tools.empty()) text += "\n\n# Available Tools\n\n" + tools;
  return text;
}

// A turn as the loop uses it.
struct Turn {
  // Stays null for Anthropic, whose assistant message is made from `reply`.
  nlohmann::json message;  // appended to the conversation
  std::string finish;      // finish reason or stop reason
  nlohmann::json reply;    // the whole reply object
};

// The state of one run.
class Run {
 public:
  Run(const ChatEnv& env, const AgentStates& states, const AgentChatRequest& request)
      : env_(env), states_(states), request_(request) {}

  std::expected<AgentChatResult, std::string> go();

 private:
  // Retry means that a request option was switched off and the same turn should be sent again.
  // Failures travel as the error string instead.
  enum class Outcome { Reply, Retry, Cancelled };

  std::expected<Outcome, std::string> request_turn(Turn& turn);
  std::expected<Outcome, std::string> read_stream(http::Stream& stream, Turn& turn);
  std::expected<bool, std::string> tool_phase(const Turn& turn);
  std::vector<ToolCall> tool_calls_of(const Turn& turn) const;
  nlohmann::json body() const;
  void progress(const char* stage, std::optional<std::string> tool = std::nullopt,
                std::optional<nlohmann::json> arguments = std::nullopt) const;
  void update_accumulators(const Turn& turn);
  AgentChatResult cancelled();
  bool anthropic() const { return target_.kind == ProviderKind::Anthropic; }
  EmitContext emit_context() const {
    return {&states_.events, event_, request_.conversation_id, iteration_};
  }

  // The three references must outlive the run; `run_agent` ensures it by finishing within the
  // caller's call.
  const ChatEnv& env_;
  const AgentStates& states_;
  const AgentChatRequest& request_;
  std::shared_ptr<const AppConfig> config_;
  bool restricted_ = false;
  // Copies share one stop state, so a stop requested through the registered copy is seen here.
  std::stop_source token_;
  std::string event_;
  std::string system_;
  std::shared_ptr<const ToolBox> tools_;
  ProviderTarget target_;
  nlohmann::json messages_ = nlohmann::json::array();
  // This flag and the next are cleared when the provider refuses the feature, and stay off for the
  // rest of the run.
  bool tools_enabled_ = true;
  bool thinking_enabled_ = false;
  std::uint32_t iteration_ = 0;
  std::vector<ToolExecution> executions_;
  // Text and reasoning kept for a cancelled result; a run that finishes normally takes its answer
  // from the last turn.
  std::string latest_content_;
  std::string latest_reasoning_;
  // Calls noted before they run, so a cancelled result can list those that never finished.
  // `executions_` holds only calls with a result.
  std::vector<RequestedCall> requested_;
};

std::expected<AgentChatResult, std::string> Run::go() {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  config_ = std::make_shared<const AppConfig>(std::move(*config));
  restricted_ = is_restricted(*config_);
  // A run without a conversation gets a key of its own, so that parallel anonymous runs do not
  // replace each other's entries.
  const std::string key =
      request_.conversation_id ? *request_.conversation_id : "anon-" + uuid_v4();
  // Lives until this function returns, so every exit below also removes the entry.
  CancelRegistration registration(states_.cancel, key, token_);
  system_ = system_text(restricted_);
  event_ = request_.event_channel.value_or(EVENT_AGENT_PROGRESS);
  tools_ = std::make_shared<const ToolBox>(env_.tool_box(restricted_));

  auto target = select_target(request_.platform, *config_, env_.endpoints);
  if (!target) return std::unexpected(target.error());
  target_ = std::move(*target);
  // Anthropic takes the system prompt as a separate member of the request, which `body` fills in.
  if (!anthropic()) messages_.push_back({{"role", "system"}, {"content", system_}});
  for (const auto& message : request_.messages) {
    messages_.push_back(anthropic() ? anthropic_message(message) : openai_message(message));
  }
  thinking_enabled_ = supports_extended_thinking(request_.model);

  for (;;) {
    // Counted before the check, so turns 1 to MAX_ITERATIONS are requested and the next one fails.
    // Cancellation is tested first and therefore wins over the limit.
    ++iteration_;
    if (token_.stop_requested()) return cancelled();
    if (iteration_ > MAX_ITERATIONS) return std::unexpected(ITERATION_LIMIT_TEXT);
    progress("thinking");
    Turn turn;
    auto outcome = request_turn(turn);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == Outcome::Cancelled) return cancelled();
    if (*outcome == Outcome::Retry) {
      // The repeated turn keeps its number. A retry clears the very flag that allowed it, so this
      // cannot go on forever.
      --iteration_;
      continue;
    }
    // The Anthropic content goes back with all its blocks, because each tool result must refer to
    // a "tool_use" block in the message before it.
    messages_.push_back(anthropic() ? nlohmann::json{{"role", "assistant"},
                                                     {"content", member(turn.reply, "content")}}
                                    : turn.message);
    // Must come before the stop check, or a cancelled result would lack the text of this turn.
    update_accumulators(turn);
    if (token_.stop_requested()) return cancelled();

    // Anthropic needs both the stop reason and at least one call. For the others the finish reason
    // is enough here, and `tool_phase` deals with a missing list. Once tools are switched off, a
    // reply is taken as the final answer even if it names calls.
    const bool wants_tools = anthropic() ? turn.finish == "tool_use" && !tool_calls_of(turn).empty()
                                         : tools_enabled_ && turn.finish == "tool_calls";
    if (wants_tools) {
      auto finished = tool_phase(turn);
      if (!finished) return std::unexpected(finished.error());
      if (!*finished) return cancelled();
      continue;
    }

    AgentChatResult result;
    if (anthropic()) {
      std::string text;
      // A flag rather than a test for empty text: an empty first block followed by "b" still gives
      // a newline and then "b".
      bool first = true;
      for (const auto& block : member(turn.reply, "content")) {
        if (string_or_empty(member(block, "type")) != "text") continue;
        if (!first) text += "\n";
        text += string_or_empty(member(block, "text"));
        first = false;
      }
      result.content = std::move(text);
    } else if (target_.is_ollama) {
      result.content = string_or_empty(member(turn.message, "content"));
    } else {
      result.content = content_text(member(turn.message, "content")).value_or("");
    }
    progress("done");
    result.tool_executions = std::move(executions_);
    result.iterations = iteration_;
    return result;
  }
}

// Built anew for each request from the full history and the current flags, which is how a retry
// leaves out the refused option.
nlohmann::json Run::body() const {
  nlohmann::json body = {{"model", request_.model}, {"messages", messages_}};
  if (anthropic()) {
    body["system"] = system_;
    // An empty tools array is refused by the provider: the member is left out then.
    if (!tools_->anthropic_tools.empty()) body["tools"] = tools_->anthropic_tools;
    // Thinking counts towards the provider's token limit and its budget must stay below it: 1024
    // of 8192 leaves 7168 for the answer.
    body["max_tokens"] = thinking_enabled_ ? 8192 : 4096;
    body["stream"] = true;
    if (thinking_enabled_) body["thinking"] = {{"type", "enabled"}, {"budget_tokens", 1024}};
    return body;
  }
  // Must agree with `request_turn`, which reads an Ollama reply as one JSON text.
  body["stream"] = !target_.is_ollama;
  if (tools_enabled_ && !tools_->openai_tools.empty()) body["tools"] = tools_->openai_tools;
  if (target_.is_openrouter) {
    body["reasoning"] = {{"enabled", true}, {"exclude", false}};
    privacy_routing_prefs(body, restricted_);
  }
  return body;
}

// Sends one request and brings the reply into the common form of `Turn`. The status is judged
// first: an error body leads to a retry, a cancellation or an error, and only a success is parsed
// as a reply.
std::expected<Run::Outcome, std::string> Run::request_turn(Turn& turn) {
  const bool streamed = !target_.is_ollama;
  auto request = provider_post(target_.kind, target_.url, target_.api_key, json::dump(body()),
                               streamed, env_.max_reply_bytes);
  auto stream = env_.http().open(request);
  if (!stream) {
    const char* prefix = anthropic()         ? "Anthropic request failed: "
                         : target_.is_ollama ? "Ollama request failed: "
                                             : "Request failed: ";
    return std::unexpected(prefix + stream.error());
  }
  const long status = stream->head().status;
  if (!http::is_success(status)) {
    const std::string text = error_body(*stream, token_.get_token());
    // Checked before the text is judged, since a stop during the read may have cut it short.
    if (token_.stop_requested()) return Outcome::Cancelled;
    if (anthropic()) {
      // Lowered for matching only; the error below shows the text as received. Only ASCII letters
      // change, whatever the locale.
      std::string lower = text;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // The match is broad, but a wrong guess costs just one more request: with thinking off, the
      // same refusal is returned as an error.
      if (thinking_enabled_ && (lower.find("thinking") != std::string::npos ||
                                lower.find("budget_tokens") != std::string::npos ||
                                lower.find("not supported") != std::string::npos ||
                                lower.find("unsupported") != std::string::npos)) {
        thinking_enabled_ = false;
        return Outcome::Retry;
      }
      return std::unexpected(
          status_error("Anthropic API error", status, text, 500, target_.api_key));
    }
    if (target_.is_ollama && tools_enabled_ &&
        text.find("does not support tools") != std::string::npos) {
      tools_enabled_ = false;
      return Outcome::Retry;
    }
    return std::unexpected(status_error("API error", status, text, 500, target_.api_key));
  }

  if (target_.is_ollama) {
    auto text = stream->read_all();
    if (!text) return std::unexpected("Failed to parse Ollama response: " + text.error());
    auto reply = json::parse(*text);
    if (!reply) return std::unexpected("Failed to parse Ollama response: " + reply.error());
    turn.reply = std::move(*reply);
    turn.message = member(turn.reply, "message");
    const auto& calls = member(turn.message, "tool_calls");
    // The finish reason is derived from the calls, so that `go` can test Ollama and
    // OpenAI-compatible turns alike.
    turn.finish = calls.is_array() && !calls.empty() ? "tool_calls" : "stop";
    return Outcome::Reply;
  }
  // A compatible server may answer a streaming request without an event stream. That reply is read
  // without the stop token, so a stop request takes effect only after the read, in `go`.
  if (!anthropic() && stream->head().printable_header("content-type").find("text/event-stream") ==
                          std::string::npos) {
    auto reply = read_sse_stream(*stream, "OpenAI-compatible");
    if (!reply) return std::unexpected(reply.error());
    turn.reply = std::move(*reply);
  } else {
    auto read = read_stream(*stream, turn);
    if (!read) return std::unexpected(read.error());
  }
  if (anthropic()) {
    turn.finish = string_or_empty(member(turn.reply, "stop_reason"));
    return Outcome::Reply;
  }
  const nlohmann::json& choice = first_choice(turn.reply);
  turn.message = member(choice, "message");
  turn.finish = string_or_empty(member(choice, "finish_reason"));
  return Outcome::Reply;
}

// Feeds each payload to the parser state of the current provider; the other state stays unused.
// The reply is assembled from that state once the stream ends or is cancelled.
std::expected<Run::Outcome, std::string> Run::read_stream(http::Stream& stream, Turn& turn) {
  const EmitContext emit = emit_context();
  OpenAiStreamState openai;
  AnthropicStreamState claude;
  auto parse = [&](const std::string& payload) {
    return anthropic() ? parse_anthropic_sse_event(payload, claude, emit)
                       : parse_openai_agent_chunk(payload, openai, emit);
  };
  // A piece can end inside a character or a line, so the decoder and the buffer must live across
  // pieces.
  Utf8StreamDecoder decoder;
  std::string buffer;
  for (;;) {
    auto piece = stream.next(token_.get_token());
    if (!piece) {
      return std::unexpected(std::string(anthropic()
                                             ? "Failed to read Anthropic stream: "
                                             : "Failed to read OpenAI-compatible stream: ") +
                             piece.error());
    }
    if (piece->event == http::Stream::Event::Cancelled) {
      // What arrived in whole lines makes the turn; a line cut off by the cancellation is
      // dropped, so the run ends as cancelled with the answer so far.
      buffer.clear();
      break;
    }
    if (piece->event == http::Stream::Event::End) {
      buffer += decoder.finish();
      // The last line may lack its line break, so the rest is flushed here instead of drained.
      for (const auto& payload : flush_sse_buffer(buffer)) {
        if (auto parsed = parse(payload); !parsed) return std::unexpected(parsed.error());
      }
      break;
    }
    buffer += decoder.feed(piece->bytes);
    for (const auto& payload : drain_sse_data_lines(buffer)) {
      if (auto parsed = parse(payload); !parsed) return std::unexpected(parsed.error());
    }
  }
  turn.reply = anthropic() ? anthropic_content_blocks(claude) : parse_openai_response(openai);
  // Also returned after a cancellation: `go` first stores the partial text and then sees the stop
  // request.
  return Outcome::Reply;
}

// Replaces the text of the turn before rather than adding to it. Anthropic reasoning is the
// exception: a turn without any keeps the earlier one, while for other providers an empty value
// overwrites it.
void Run::update_accumulators(const Turn& turn) {
  if (!anthropic()) {
    latest_content_ = string_or_empty(member(turn.message, "content"));
    latest_reasoning_ = string_or_empty(member(turn.message, "reasoning"));
    return;
  }
  std::string content;
  std::string thinking;
  bool first_thinking = true;
  for (const auto& block : member(turn.reply, "content")) {
    const auto type = string_or_empty(member(block, "type"));
    if (type == "text") {
      content += string_or_empty(member(block, "text"));
    } else if (type == "thinking") {
      if (!first_thinking) thinking += "\n";
      thinking += string_or_empty(member(block, "thinking"));
      first_thinking = false;
    }
  }
  latest_content_ = std::move(content);
  if (!thinking.empty()) latest_reasoning_ = std::move(thinking);
}

// Brings the providers' call formats into one list, in the order of the reply. Anthropic and
// Ollama give arguments as JSON values, the others as JSON text that has to be parsed.
std::vector<ToolCall> Run::tool_calls_of(const Turn& turn) const {
  std::vector<ToolCall> calls;
  if (anthropic()) {
    for (const auto& block : member(turn.reply, "content")) {
      if (string_or_empty(member(block, "type")) != "tool_use") continue;
      calls.push_back({string_or_empty(member(block, "id")), string_or_empty(member(block, "name")),
                       member(block, "input")});
    }
    return calls;
  }
  const auto& list = member(turn.message, "tool_calls");
  if (!list.is_array()) return calls;
  for (const auto& item : list) {
    const auto& function = member(item, "function");
    ToolCall call{string_or_empty(member(item, "id")), string_or_empty(member(function, "name")),
                  nullptr};
    const auto& arguments = member(function, "arguments");
    if (target_.is_ollama) {
      call.arguments = arguments;
    } else {
      // Arguments that are not a string or do not parse become an empty object, so the call keeps
      // its place and still gets a result.
      auto parsed = json::parse(arguments.is_string() ? arguments.get<std::string>() : "{}");
      call.arguments = parsed ? std::move(*parsed) : nlohmann::json::object();
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// False when the run was cancelled while its tools ran.
std::expected<bool, std::string> Run::tool_phase(const Turn& turn) {
  // A "tool_calls" finish without a "tool_calls" array runs no tool phase: ask again.
  if (!anthropic() && !member(turn.message, "tool_calls").is_array()) return true;
  const auto calls = tool_calls_of(turn);
  // All calls are recorded and announced before the first one starts.
  for (const auto& call : calls) {
    requested_.emplace_back(call.name, call.arguments);
    progress("tool_call", call.name, call.arguments);
  }

  ToolEnvironment environment;
  {
    // The database lock is taken before the graph lock. Both are released at the closing brace,
    // once the handles are copied, so the tools do not run under them.
    auto db = states_.db->db.lock();
    if (!db) return std::unexpected(DB_LOCK_ERROR + db.error());
    if (!**db || !***db) return std::unexpected(DATABASE_NOT_INITIALIZED);
    auto kg = states_.kg->kg.lock();
    if (!kg) return std::unexpected(KG_LOCK_ERROR + kg.error());
    auto graph = kg_held_or_reopened(*states_.kg, **kg);
    if (!graph) return std::unexpected(graph.error());
    environment.db = ***db;
    environment.kg = *graph;
  }
  environment.config = config_;
  environment.app = states_.app;
  environment.consent = states_.consent;
  environment.conversation_id = request_.conversation_id;

  ToolBatch batch;
  auto tools = tools_;
  push_tool_call_futures(
      batch, calls,
      [tools, environment](const std::string& name, const nlohmann::json& arguments,
                           std::stop_token stop) {
        return run_tool(*tools, name, arguments, environment, stop);
      });
  auto results = batch.await_all(token_.get_token());
  if (!results || token_.stop_requested()) return false;  // a cancellation wins

  nlohmann::json blocks = nlohmann::json::array();
  // Results are paired with calls by position, so the batch must return them in the order of
  // `calls`.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    const auto& result = (*results)[i];
    executions_.push_back({call.name, call.arguments, result});
    progress("tool_result", call.name);
    if (anthropic()) {
      blocks.push_back({{"type", "tool_result"}, {"tool_use_id", call.id}, {"content", result}});
    } else if (target_.is_ollama) {
      messages_.push_back({{"role", "tool"}, {"content", result}});
    } else {
      messages_.push_back({{"role", "tool"}, {"tool_call_id", call.id}, {"content", result}});
    }
  }
  // Two calls give Anthropic one user message with two result blocks, and the other providers two
  // "tool" messages.
  if (anthropic()) messages_.push_back({{"role", "user"}, {"content", std::move(blocks)}});
  return true;
}

// The current iteration goes into each event. A retried turn therefore reports "thinking" twice
// with the same number.
void Run::progress(const char* stage, std::optional<std::string> tool,
                   std::optional<nlohmann::json> arguments) const {
  AgentToolProgress payload;
  payload.stage = stage;
  payload.tool_name = std::move(tool);
  payload.tool_arguments = std::move(arguments);
  payload.iteration = iteration_;
  emit_tool_progress(states_.events, event_, payload);
}

// Moves the stored text out, so the run must end with this call.
AgentChatResult Run::cancelled() {
  return emit_agent_cancelled(states_.events, std::move(latest_content_), latest_reasoning_,
                              requested_, request_.conversation_id, iteration_);
}

}  // namespace

// Each request gets a fresh `Run`, because `go` does not reset the messages, counters and flags it
// leaves behind.
std::expected<AgentChatResult, std::string> run_agent(const ChatEnv& env, const AgentStates& states,
                                                      const AgentChatRequest& request) {
  Run run(env, states, request);
  return run.go();
}

}  // namespace nusk::chat
