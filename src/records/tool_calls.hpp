// Converters from model and store replies into the shapes the chat loops, the knowledge graph,
// the digest and the index use, and the tool batch that runs the calls of one model turn.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/agent.hpp"

namespace nusk {

// One ToolCall per element of a reply's "tool_calls" array, in order, none skipped: "id" and
// the function's "name" when they are texts (else empty); the function's "arguments" text read
// as one whole JSON value of any kind, an object given as such kept, and anything else (a
// missing member, a text that does not read) the empty object.
std::vector<ToolCall> parse_tool_calls_json(const nlohmann::json& tool_calls);
// The project curator's reading: the same rules.
std::vector<ToolCall> parse_curator_tool_calls_json(const nlohmann::json& tool_calls);

// A tool's run: yields the result text; `stop` fires when the batch is dropped.
using ToolRun = std::function<std::string(std::stop_token stop)>;

// The executions of one model turn. All start together (each on its own thread) when the
// batch is awaited, and the results come back in the order the runs were added, whatever order
// they finish in. A run that throws yields "Error: " and the exception's text, so the batch
// never fails. Each run must own (or share) what it reads: a dropped batch leaves unfinished
// runs to end on their own.
class ToolBatch {
 public:
  ToolBatch();
  ~ToolBatch();
  ToolBatch(ToolBatch&&) noexcept;
  ToolBatch& operator=(ToolBatch&&) noexcept;

  void add(ToolRun run);
  std::size_t size() const;

  // Runs every execution and waits for all of them: the results in order.
  std::vector<std::string> await_all();
  // As await_all, but gives up as soon as `cancel` fires: no value then, and the unfinished
  // runs are asked to stop through their stop token.
  std::optional<std::vector<std::string>> await_all(std::stop_token cancel);

 private:
  struct State;
  std::vector<ToolRun> runs_;
};

// Executes a named tool with its arguments: the tool registry's entry point.
using ToolExecutor = std::function<std::string(
    const std::string& name, const nlohmann::json& arguments, std::stop_token stop)>;

// Adds one run per call, in call order; each run holds its own copy of the call.
void push_tool_call_futures(ToolBatch& batch, const std::vector<ToolCall>& calls,
                            ToolExecutor executor);

// The curator's batch: "recommend_conversation" goes to `recommend`, every other name to
// `executor`.
void push_curator_tool_futures(ToolBatch& batch, const std::vector<ToolCall>& calls,
                               ToolExecutor recommend, ToolExecutor executor);

// Topic key to the zero-based positions of the conversations the classifier assigned to it:
// integers k with 1 <= k <= `conversation_count` become k - 1, in order with repetitions;
// other elements are dropped, and a key without positions is left out.
std::unordered_map<std::string, std::vector<std::size_t>> map_topic_assignments(
    const nlohmann::json& reply, std::size_t conversation_count);

// Adds the "model_id" text of every element that has one.
void collect_model_ids(const nlohmann::json& elements, std::unordered_set<std::string>& ids);

// One row of the graph's conversation summaries.
struct SummaryRow {
  std::string conv_id;
  std::string summary;
  std::string project_hint;
  std::string phase;
  std::string key_decisions;
  std::string key_topics;
};

struct SummaryTexts {
  std::string summary;
  std::string phase;
  std::string key_decisions;
  std::string key_topics;
};

// By conversation id; a later row with the same id replaces an earlier one.
std::unordered_map<std::string, SummaryTexts> summaries_by_conversation(
    const std::vector<SummaryRow>& rows);

// One owned text parameter per identifier, in order, for an SQL IN list.
std::vector<std::string> boxed_sql_params(const std::vector<std::string>& ids);

}  // namespace nusk
