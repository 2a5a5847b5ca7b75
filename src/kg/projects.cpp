// Projects and their conversations.
#include <algorithm>
#include <unordered_set>

#include "kg/database.hpp"
#include "kg/rows.hpp"
#include "kg/store.hpp"

namespace nusk {

namespace {

using kg_rows::integer;
using kg_rows::text;

// Links of all projects, keys only: enough to count conversations or to find a conversation's
// project.
constexpr const char* PROJECT_LINKS =
    "?[project_id, conv_id] := *kg_project_conv[project_id, conv_id, _, _]";

}  // namespace

// The id is the key, so putting a known id replaces that project's name, description and embedding
// together; a caller changing one of them must pass the others as well. The embedding is stored as
// JSON text. Values travel as parameters, so a quote in a name cannot change the script.
KgResult kg_put_project(const KgDatabase& db, const std::string& id, const std::string& name,
                        const std::string& description, const std::vector<double>& embedding) {
  auto put = db.mutate(
      "?[id, name, description, embedding] <- [[$id, $name, $desc, $emb]] :put kg_project { id "
      "=> name, description, embedding }",
      {{"id", kg_text(id)},
       {"name", kg_text(name)},
       {"desc", kg_text(description)},
       {"emb", kg_text(embedding_to_json_text(embedding))}});
  if (!put) return std::unexpected(put.error());
  return {};
}

// The links go first, in a mutation of their own. If the second one fails, the project is still
// listed, without conversations, and the deletion can be repeated; the other order could leave
// links to a project that is gone.
KgResult kg_delete_project(const KgDatabase& db, const std::string& id) {
  auto links = db.mutate(
      "?[project_id, conv_id] := *kg_project_conv[project_id, conv_id, _, _], project_id = $id "
      ":rm kg_project_conv { project_id, conv_id }",
      {{"id", kg_text(id)}});
  if (!links) return std::unexpected(links.error());
  auto project = db.mutate("?[id] <- [[$id]] :rm kg_project { id }", {{"id", kg_text(id)}});
  if (!project) return std::unexpected(project.error());
  return {};
}

// Project and conversation together are the key: linking the same pair again overwrites its phase
// and order hint, and a conversation may belong to several projects. Whether either of the two
// exists is not checked here.
KgResult kg_link_project_conversation(const KgDatabase& db, const std::string& project_id,
                                      const std::string& conv_id, const std::string& phase,
                                      std::int64_t order_hint) {
  auto put = db.mutate(
      "?[project_id, conv_id, phase, order_hint] <- [[$project_id, $conv_id, $phase, "
      "$order_hint]] :put kg_project_conv { project_id, conv_id => phase, order_hint }",
      {{"project_id", kg_text(project_id)},
       {"conv_id", kg_text(conv_id)},
       {"phase", kg_text(phase)},
       {"order_hint", kg_int(order_hint)}});
  if (!put) return std::unexpected(put.error());
  return {};
}

// Removal needs only the key pair; phase and order hint go with the row, and the project itself
// stays.
KgResult kg_unlink_project_conversation(const KgDatabase& db, const std::string& project_id,
                                        const std::string& conv_id) {
  auto removed = db.mutate(
      "?[project_id, conv_id] <- [[$project_id, $conv_id]] :rm kg_project_conv { project_id, "
      "conv_id }",
      {{"project_id", kg_text(project_id)}, {"conv_id", kg_text(conv_id)}});
  if (!removed) return std::unexpected(removed.error());
  return {};
}

// Reads projects and links separately and joins them here by project id. With projects p1 and p3
// and the links p1-a, p1-b and p2-c, p1 gets 2, p3 gets 0, and p2 does not appear, as only project
// rows make entries.
std::expected<std::vector<ProjectSummary>, std::string> kg_list_projects(const KgDatabase& db) {
  auto projects = db.query("?[id, name, description] := *kg_project[id, name, description, _]");
  if (!projects) return std::unexpected(projects.error());
  auto links = db.query(PROJECT_LINKS);
  if (!links) return std::unexpected(links.error());
  std::unordered_map<std::string, std::int64_t> counts;
  for (const auto& row : links->rows) {
    if (row.size() >= 2) ++counts[text(row, 0)];
  }
  std::vector<ProjectSummary> out;
  for (const auto& row : projects->rows) {
    // Columns are read by position, so a row with too few is skipped before text() touches it.
    if (row.size() < 3) continue;
    ProjectSummary project{text(row, 0), text(row, 1), text(row, 2), 0};
    if (auto it = counts.find(project.id); it != counts.end())
      project.conversation_count = it->second;
    out.push_back(std::move(project));
  }
  return out;
}

std::expected<std::vector<ProjectConversationLink>, std::string> kg_list_project_conversations(
    const KgDatabase& db, const std::string& project_id) {
  auto rows = db.query(
      "?[conv_id, phase, order_hint] := *kg_project_conv[$pid, conv_id, phase, order_hint]",
      {{"pid", kg_text(project_id)}});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProjectConversationLink> out;
  for (const auto& row : rows->rows) {
    if (row.size() < 3) continue;
    out.push_back({text(row, 0), text(row, 1), integer(row, 2)});
  }
  // Stable, so links with the same order hint stay as the query returned them: hints 2, 0, 2
  // become 0, 2, 2 with the two 2s in their former sequence.
  std::ranges::stable_sort(out, {}, &ProjectConversationLink::order);
  return out;
}

// Maps a conversation to its project's id and name. A conversation without a project has no entry,
// so callers must look it up rather than expect it. One with several projects gets the one whose
// link is read last, since a later link overwrites the entry.
std::expected<std::unordered_map<std::string, std::pair<std::string, std::string>>, std::string>
kg_conversation_projects(const KgDatabase& db, const std::vector<std::string>& conv_ids) {
  std::unordered_map<std::string, std::pair<std::string, std::string>> out;
  // Nothing asked for: answered without touching the database.
  if (conv_ids.empty()) return out;
  const std::unordered_set<std::string> wanted(conv_ids.begin(), conv_ids.end());
  auto projects = db.query("?[id, name] := *kg_project[id, name, _, _]");
  if (!projects) return std::unexpected(projects.error());
  std::unordered_map<std::string, std::string> names;
  for (const auto& row : projects->rows) {
    if (row.size() >= 2) names[text(row, 0)] = text(row, 1);
  }
  auto links = db.query(PROJECT_LINKS);
  if (!links) return std::unexpected(links.error());
  for (const auto& row : links->rows) {
    if (row.size() < 2) continue;
    const std::string conv = text(row, 1);
    if (!wanted.contains(conv)) continue;
    const std::string project = text(row, 0);
    // A link whose project has no row in kg_project is passed over, so an entry always has a name
    // from a stored project.
    if (auto name = names.find(project); name != names.end()) out[conv] = {project, name->second};
  }
  return out;
}

}  // namespace nusk
