// The project routes: list the knowledge graph's projects, create one, link a conversation to
// one. The token lock is held across the graph call, so these calls never overlap.
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "json/writer.hpp"
#include "records/stored.hpp"
#include "server/checks.hpp"
#include "server/routes.hpp"

namespace nusk::server {

namespace {

constexpr std::size_t MAX_PROJECT_NAME_BYTES = 200;

// The string member `key` of an object body; none when absent, not a string or not an object.
std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The token guard, then the graph's presence; `work` runs with the lock held.
Response with_graph(const ServerState& state, const Request& request,
                    const std::function<Response(ProjectGraph&)>& work) {
  return with_token(*state.token, request, [&] {
    if (!state.kg || !state.kg->available()) {
      return text_answer(503, state.kg ? state.kg->unavailable_text()
                                       : std::string("Knowledge graph not available"));
    }
    return work(*state.kg);
  });
}

}  // namespace

Response handle_list_projects(const ServerState& state, const Request& request) {
  return with_graph(state, request, [](ProjectGraph& kg) {
    auto projects = kg.list_projects();
    if (!projects) return text_answer(500, "KG error: " + projects.error());
    return json_answer(json::dump({{"projects", project_summaries_to_json(*projects)}}));
  });
}

Response handle_create_project(const ServerState& state, const Request& request) {
  auto body = read_json_value(request.body);
  if (!body) return std::move(body.error());
  return with_graph(state, request, [&](ProjectGraph& kg) {
    const auto name = string_member(*body, "name");
    if (!name) return text_answer(400, "Missing 'name' field");
    if (name->size() > MAX_PROJECT_NAME_BYTES || trim_unicode_whitespace(*name).empty()) {
      return text_answer(400, "Invalid project name");
    }
    const auto description = string_member(*body, "description").value_or("");
    const auto id = uuid_v4();
    if (auto put = kg.put_project(id, *name, description); !put) {
      return text_answer(500, "KG error: " + put.error());
    }
    return json_answer(json::dump({{"id", id}, {"name", *name}}));
  });
}

Response handle_link_project(const ServerState& state, const Request& request) {
  auto body = read_json_value(request.body);
  if (!body) return std::move(body.error());
  return with_graph(state, request, [&](ProjectGraph& kg) {
    const auto conversation_id = string_member(*body, "conversation_id");
    if (!conversation_id) return text_answer(400, "Missing 'conversation_id' field");
    const auto phase = string_member(*body, "phase").value_or("general");
    auto linked = kg.link_project_conversation(request.params.at(0), *conversation_id, phase, 0);
    if (!linked) return text_answer(500, "KG error: " + linked.error());
    return json_answer(R"({"status":"ok"})");
  });
}

}  // namespace nusk::server
