/*
 * Reads tool calls out of a model's JSON, runs them side by side and gathers their texts.
 * parse_tool_calls_json yields the calls, one of the push functions turns each into a run in a
 * ToolBatch, and await_all starts the runs and waits for their results in the order they were
 * added. The runs and the waiting thread share one State, held by shared_ptr. The remaining
 * functions are independent helpers that sort JSON replies and rows into maps and sets.
 */
#include "records/tool_calls.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/annotations.hpp"
#include "common/thread.hpp"
#include "json/parse.hpp"

namespace nusk {

// Gives one ToolCall per array element, even for a malformed one, so results can be matched to the
// input by position. Fields of the wrong type are passed over and keep their defaults.
std::vector<ToolCall> parse_tool_calls_json(const nlohmann::json& tool_calls) {
  std::vector<ToolCall> out;
  if (!tool_calls.is_array()) return out;
  out.reserve(tool_calls.size());
  for (const auto& element : tool_calls) {
    ToolCall call;
    call.arguments = nlohmann::json::object();
    if (element.is_object()) {
      if (auto it = element.find("id"); it != element.end() && it->is_string()) {
        call.id = it->get<std::string>();
      }
      auto function = element.find("function");
      if (function != element.end() && function->is_object()) {
        if (auto it = function->find("name"); it != function->end() && it->is_string()) {
          call.name = it->get<std::string>();
        }
        if (auto it = function->find("arguments"); it != function->end()) {
          if (it->is_string()) {
            // Arguments usually arrive as JSON inside a string. Text that does not parse leaves
            // the empty object set above.
            if (auto parsed = json::parse(it->get_ref<const std::string&>())) {
              call.arguments = std::move(*parsed);
            }
          } else if (it->is_object()) {
            call.arguments = *it;  // sent as an object: kept, not lost
          }
        }
      }
    }
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<ToolCall> parse_curator_tool_calls_json(const nlohmann::json& tool_calls) {
  return parse_tool_calls_json(tool_calls);
}

struct ToolBatch::State {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> results GUARDED_BY(mutex);
  std::size_t remaining GUARDED_BY(mutex) = 0;
  std::stop_source stop;
};

ToolBatch::ToolBatch() = default;
ToolBatch::~ToolBatch() = default;
ToolBatch::ToolBatch(ToolBatch&&) noexcept = default;
ToolBatch& ToolBatch::operator=(ToolBatch&&) noexcept = default;

void ToolBatch::add(ToolRun run) { runs_.push_back(std::move(run)); }

std::size_t ToolBatch::size() const { return runs_.size(); }

std::vector<std::string> ToolBatch::await_all() {
  // A default stop_token can never be stopped, so this waits until every run has finished.
  auto results = await_all(std::stop_token{});
  return results ? std::move(*results) : std::vector<std::string>{};
}

// Returns nullopt if cancelled while runs are outstanding; results that are already complete are
// returned even if cancellation was requested too. An empty batch returns an empty list at once.
std::optional<std::vector<std::string>> ToolBatch::await_all(std::stop_token cancel) {
  auto state = std::make_shared<State>();
  // Sized before any run starts, so each run can write to its own index whatever the order of
  // finishing.
  state->results.resize(runs_.size());
  state->remaining = runs_.size();
  auto finish = [state](std::size_t index, std::string text) {
    std::lock_guard lock(state->mutex);
    state->results[index] = std::move(text);
    if (--state->remaining == 0) state->done.notify_all();
  };
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    // Captures the state by shared_ptr, so a run that outlasts a cancelled wait still has
    // somewhere to write.
    auto body = [state, finish, i, run = std::move(runs_[i])] {
      std::string text;
      try {
        text = run(state->stop.get_token());
      } catch (const std::exception& e) {
        text = std::string("Error: ") + e.what();
      } catch (...) {
        // Whatever a tool throws becomes its result text; otherwise finish would be skipped and
        // remaining would never reach zero.
        text = "Error: the tool failed";
      }
      finish(i, std::move(text));
    };
    if (auto started = spawn_detached(body); !started) {
      // A run that could not start is counted as finished here, or the wait below would not end.
      finish(i, "Error: failed to start the tool: " + started.error());
    }
  }
  // The runs have been moved out, so the batch is left empty and can be filled again.
  runs_.clear();
  // Must be created before the lock below is taken: if cancel is already stopped, the callback
  // runs right here and locks the same mutex. Being declared first, it is also destroyed after the
  // lock is released, so its destructor can wait for a callback still running on another thread.
  std::stop_callback on_cancel(cancel, [state] {
    // Taking the mutex keeps the notification from falling between the waiter's check of the
    // condition and its sleep, where it would be missed.
    std::lock_guard inner(state->mutex);
    state->done.notify_all();
  });
  std::unique_lock lock(state->mutex);
  state->done.wait(lock, [&] { return state->remaining == 0 || cancel.stop_requested(); });
  if (state->remaining != 0) {
    // Asks the unfinished runs to stop through their tokens but does not wait for them.
    state->stop.request_stop();
    return std::nullopt;
  }
  return std::move(state->results);
}

void push_tool_call_futures(ToolBatch& batch, const std::vector<ToolCall>& calls,
                            ToolExecutor executor) {
  // All runs call this one executor, so it must cope with overlapping calls. Name and arguments
  // are copied into each run, and the calls vector need not outlive this function.
  auto shared = std::make_shared<ToolExecutor>(std::move(executor));
  for (const auto& call : calls) {
    batch.add([shared, name = call.name, arguments = call.arguments](std::stop_token stop) {
      return (*shared)(name, arguments, stop);
    });
  }
}

void push_curator_tool_futures(ToolBatch& batch, const std::vector<ToolCall>& calls,
                               ToolExecutor recommend, ToolExecutor executor) {
  auto shared_recommend = std::make_shared<ToolExecutor>(std::move(recommend));
  auto shared = std::make_shared<ToolExecutor>(std::move(executor));
  for (const auto& call : calls) {
    // Only the exact name "recommend_conversation" goes to the recommend executor. Both kinds
    // share the batch, so results keep the order of the calls.
    auto target = call.name == "recommend_conversation" ? shared_recommend : shared;
    batch.add([target, name = call.name, arguments = call.arguments](std::stop_token stop) {
      return (*target)(name, arguments, stop);
    });
  }
}

// Turns the 1-based numbers in the reply into 0-based positions. With three conversations,
// {"a":[1,3,4,0,"2"]} gives "a" the positions 0 and 2: 4 and 0 are out of range and "2" is a text.
// Repeated numbers are kept.
std::unordered_map<std::string, std::vector<std::size_t>> map_topic_assignments(
    const nlohmann::json& reply, std::size_t conversation_count) {
  std::unordered_map<std::string, std::vector<std::size_t>> out;
  if (!reply.is_object()) return out;
  for (const auto& [key, value] : reply.items()) {
    if (!value.is_array()) continue;
    std::vector<std::size_t> positions;
    for (const auto& element : value) {
      if (!element.is_number_integer()) continue;  // floats and texts are not positions
      // is_number_integer also holds for unsigned values. They are read as such so that a number
      // above the signed range is not turned negative.
      if (element.is_number_unsigned()) {
        auto k = element.get<std::uint64_t>();
        if (k >= 1 && k <= conversation_count) positions.push_back(static_cast<std::size_t>(k - 1));
      } else {
        auto k = element.get<std::int64_t>();
        // The test for k >= 1 comes first, so a negative number never reaches the cast, where it
        // would become huge.
        if (k >= 1 && static_cast<std::uint64_t>(k) <= conversation_count) {
          positions.push_back(static_cast<std::size_t>(k - 1));
        }
      }
    }
    // A topic with no valid number left gets no entry at all.
    if (!positions.empty()) out.emplace(key, std::move(positions));
  }
  return out;
}

// Adds to ids without clearing it, so several lists can be gathered into one set.
void collect_model_ids(const nlohmann::json& elements, std::unordered_set<std::string>& ids) {
  if (!elements.is_array()) return;
  for (const auto& element : elements) {
    if (!element.is_object()) continue;
    if (auto it = element.find("model_id"); it != element.end() && it->is_string()) {
      ids.insert(it->get<std::string>());
    }
  }
}

std::unordered_map<std::string, SummaryTexts> summaries_by_conversation(
    const std::vector<SummaryRow>& rows) {
  std::unordered_map<std::string, SummaryTexts> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A later row with the same conv_id replaces the earlier one.
    out[row.conv_id] = SummaryTexts{row.summary, row.phase, row.key_decisions, row.key_topics};
  }
  return out;
}

std::vector<std::string> boxed_sql_params(const std::vector<std::string>& ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace nusk
