// Payloads and small file helpers shared by the vault's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "records/ingest.hpp"

namespace nusk::testing {

// Without a timestamp the field stays empty, which lets a test cover messages that carry no time.
inline Message message(std::string role, std::string content,
                       std::optional<std::string> timestamp = std::nullopt) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.timestamp = std::move(timestamp);
  return m;
}

// Sets just the three identifying fields; the rest keep their defaults, and callers such as
// full_payload add to the result.
inline IngestPayload payload(std::string id, std::string platform, std::string title) {
  IngestPayload p;
  p.conversation_id = std::move(id);
  p.platform = std::move(platform);
  p.title = std::move(title);
  return p;
}

// A conversation with every part the writer renders: model, dates, reasoning, tool calls,
// timestamps, a system message and a title that needs escaping.
inline IngestPayload full_payload() {
  // In memory the title is Trip "plan" C:\temp, with two quotes and one backslash.
  IngestPayload p = payload("conv-1", "claude", "Trip \"plan\" C:\\temp");
  p.model = "claude-3-opus";
  p.created_at = "2024-01-15T10:20:30Z";
  p.updated_at = "2024-01-16T08:00:00Z";
  p.messages.push_back(message("system", "Be brief."));
  p.messages.push_back(message("user", "Where should we go? \\(x^2\\)", "10:01"));
  Message a = message("assistant", "Lisbon.\nThen Porto.", "10:02");
  // The space in front and the newlines behind show how the writer treats whitespace around
  // reasoning.
  a.reasoning = " The user wants a trip.\n\n";
  ToolCallRecord search;
  search.name = "search";
  // nlohmann::json keeps object keys sorted, so these come out as limit, page, q and not in the
  // order written here.
  search.arguments = nlohmann::json{{"page", 2}, {"limit", 5}, {"q", "a \"b\""}};
  ToolCallRecord raw;
  raw.name = "raw";
  // Arguments that are a bare string, not an object.
  raw.arguments = "just text";
  a.tool_calls = std::vector<ToolCallRecord>{search, raw};
  p.messages.push_back(a);
  Message blank = message("user", "Thanks");
  // Reasoning of whitespace alone and an empty list of calls are both set yet hold nothing to
  // show, unlike fields that were never set.
  blank.reasoning = "  \n ";
  blank.tool_calls = std::vector<ToolCallRecord>{};
  p.messages.push_back(blank);
  return p;
}

// A file that cannot be opened yields an empty string, the same as an empty file.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content. The stream is a temporary, so the file is closed when the
// statement ends and can be read back at once.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace nusk::testing
