/*
 * Maps scan settings, topics and the projects, skills and memory files of a workspace to JSON
 * keys, then reads or writes them through those maps. Scan settings go both ways, topics are read
 * from text, and the project, skill and memory lists are written. The readers return
 * std::expected, so a failure arrives as an error text that the caller must check before using the
 * value. Each spec is a static built once, on the first call of its json_record overload.
 */
#include "records/workspace.hpp"

#include "json/declare.hpp"

namespace nusk {

// Used for reading as well as writing, so a renamed key changes what is accepted along with what
// is produced.
const json::RecordSpec& json_record(const ClaudeScanConfig*) {
  using R = ClaudeScanConfig;
  static const auto spec =
      json::record<R>("ClaudeScanConfig", json::field("scan_paths", &R::scan_paths),
                      json::field("pinned_projects", &R::pinned_projects));
  return spec;
}

const json::RecordSpec& json_record(const Topic*) {
  using R = Topic;
  static const auto spec = json::record<R>(
      "Topic", json::field("id", &R::id), json::field("name", &R::name),
      json::field("description", &R::description), json::field("keywords", &R::keywords));
  return spec;
}

const json::RecordSpec& json_record(const TopicResponse*) {
  using R = TopicResponse;
  static const auto spec = json::record<R>("TopicResponse", json::field("topics", &R::topics));
  return spec;
}

// The compiler does not check a key against its member pointer. The near twins has_claude_md and
// has_dot_claude_md are the easiest to cross.
const json::RecordSpec& json_record(const ClaudeProjectInfo*) {
  using R = ClaudeProjectInfo;
  static const auto spec = json::record<R>(
      "ClaudeProjectInfo", json::field("name", &R::name), json::field("path", &R::path),
      json::field("is_global", &R::is_global), json::field("has_claude_md", &R::has_claude_md),
      json::field("has_dot_claude_md", &R::has_dot_claude_md),
      json::field("has_settings", &R::has_settings), json::field("skill_count", &R::skill_count),
      json::field("memory_file_count", &R::memory_file_count));
  return spec;
}

const json::RecordSpec& json_record(const ClaudeSkill*) {
  using R = ClaudeSkill;
  static const auto spec = json::record<R>(
      "ClaudeSkill", json::field("filename", &R::filename), json::field("name", &R::name),
      json::field("description", &R::description), json::field("content", &R::content));
  return spec;
}

const json::RecordSpec& json_record(const ClaudeMemoryFile*) {
  using R = ClaudeMemoryFile;
  static const auto spec = json::record<R>(
      "ClaudeMemoryFile", json::field("name", &R::name),
      json::field("relative_path", &R::relative_path), json::field("content", &R::content),
      json::field("size", &R::size), json::field("modified", &R::modified));
  return spec;
}

// The skill sits under its own key beside the project's name and path, so its "name" cannot
// collide with "project_name".
const json::RecordSpec& json_record(const ScannedSkill*) {
  using R = ScannedSkill;
  static const auto spec = json::record<R>(
      "ScannedSkill", json::field("project_name", &R::project_name),
      json::field("project_path", &R::project_path), json::field("skill", &R::skill));
  return spec;
}

const json::RecordSpec& json_record(const ScannedMemoryFile*) {
  using R = ScannedMemoryFile;
  static const auto spec =
      json::record<R>("ScannedMemoryFile", json::field("project_name", &R::project_name),
                      json::field("project_path", &R::project_path), json::field("file", &R::file));
  return spec;
}

// Takes a value that is already parsed, unlike the two topic readers, which start from raw text.
std::expected<ClaudeScanConfig, std::string> claude_scan_config_from_value(
    const nlohmann::json& value) {
  return json::from_value<ClaudeScanConfig>(value);
}

std::string claude_scan_config_to_json(const ClaudeScanConfig& config) {
  return json::to_json(config);
}

// Expects the wrapping object with its "topics" member; a single topic's text belongs to
// topic_from_json_text.
std::expected<TopicResponse, std::string> topic_response_from_json_text(std::string_view text) {
  return json::from_text<TopicResponse>(text);
}

std::expected<Topic, std::string> topic_from_json_text(std::string_view text) {
  return json::from_text<Topic>(text);
}

std::string claude_projects_to_json(const std::vector<ClaudeProjectInfo>& projects) {
  return json::write_as(projects);
}

std::string claude_skills_to_json(const std::vector<ClaudeSkill>& skills) {
  return json::write_as(skills);
}

std::string claude_memory_files_to_json(const std::vector<ClaudeMemoryFile>& files) {
  return json::write_as(files);
}

// Writes entries that carry their project with them, whereas claude_skills_to_json writes bare
// skills and leaves the project to the caller.
std::string scanned_skills_to_json(const std::vector<ScannedSkill>& skills) {
  return json::write_as(skills);
}

std::string scanned_memory_files_to_json(const std::vector<ScannedMemoryFile>& files) {
  return json::write_as(files);
}

}  // namespace nusk
