// Claude Code workspace records and the topics that topic discovery proposes.
// ClaudeScanConfig is read from and written to IPC; Topic and TopicResponse are read from a
// model's reply text and topics are written as lists; the scan results are written only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace nusk {

struct ClaudeScanConfig {
  std::vector<std::string> scan_paths;
  std::vector<std::string> pinned_projects;
};

struct Topic {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> keywords;
};

struct TopicResponse {
  std::vector<Topic> topics;
};

struct ClaudeProjectInfo {
  std::string name;
  std::string path;
  bool is_global = false;
  bool has_claude_md = false;
  bool has_dot_claude_md = false;
  bool has_settings = false;
  std::uint32_t skill_count = 0;
  std::uint32_t memory_file_count = 0;
};

struct ClaudeSkill {
  std::string filename;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::string content;
};

struct ClaudeMemoryFile {
  std::string name;
  std::string relative_path;
  std::string content;
  std::uint64_t size = 0;
  std::optional<std::string> modified;
};

struct ScannedSkill {
  std::string project_name;
  std::string project_path;
  ClaudeSkill skill;
};

struct ScannedMemoryFile {
  std::string project_name;
  std::string project_path;
  ClaudeMemoryFile file;
};

const json::RecordSpec& json_record(const ClaudeScanConfig*);
const json::RecordSpec& json_record(const Topic*);
const json::RecordSpec& json_record(const TopicResponse*);
const json::RecordSpec& json_record(const ClaudeProjectInfo*);
const json::RecordSpec& json_record(const ClaudeSkill*);
const json::RecordSpec& json_record(const ClaudeMemoryFile*);
const json::RecordSpec& json_record(const ScannedSkill*);
const json::RecordSpec& json_record(const ScannedMemoryFile*);

std::expected<ClaudeScanConfig, std::string> claude_scan_config_from_value(
    const nlohmann::json& value);
std::string claude_scan_config_to_json(const ClaudeScanConfig& config);

// A model's whole reply text (only white space around the object).
std::expected<TopicResponse, std::string> topic_response_from_json_text(std::string_view text);
std::expected<Topic, std::string> topic_from_json_text(std::string_view text);

std::string claude_projects_to_json(const std::vector<ClaudeProjectInfo>& projects);
std::string claude_skills_to_json(const std::vector<ClaudeSkill>& skills);
std::string claude_memory_files_to_json(const std::vector<ClaudeMemoryFile>& files);
std::string scanned_skills_to_json(const std::vector<ScannedSkill>& skills);
std::string scanned_memory_files_to_json(const std::vector<ScannedMemoryFile>& files);

}  // namespace nusk
