// list_knowledge_files, read_knowledge_file, search_knowledge_files and grep_knowledge_files:
// the knowledge-base commands' bodies, with the tools' own texts around them.
#include <nlohmann/json.hpp>

#include "tools/args.hpp"
#include "tools/knowledge_base.hpp"
#include "tools/registry.hpp"

namespace nusk::tools {

namespace {

// The answers of kb_search and kb_grep are capped (and say so) where they are gathered.
std::string capped_matches(const std::string& lines) {
  // Empty text here means the search ran and found nothing; a failed search has already been
  // answered by the caller's own error branch.
  return lines.empty() ? "No matches found." : lines;
}

std::string list_knowledge_files(const ToolContext&, const nlohmann::json&, std::stop_token) {
  auto listing = kb_list_files();
  if (!listing) return "Error listing files: " + listing.error();
  std::string out = file_entries_to_pretty_json(listing->entries);
  // Notes follow the JSON on a new line, so an answer with notes is no longer pure JSON; without
  // notes not even the line feed is added.
  if (const std::string notes = listing->notes(); !notes.empty()) out += "\n" + notes;
  return out;
}

// This body makes no judgement about the path: it hands the argument to kb_read_file and turns a
// refusal or a failed read into answer text.
std::string read_knowledge_file(const ToolContext&, const nlohmann::json& args, std::stop_token) {
  auto text = kb_read_file(text_arg(args, "path"));
  if (!text) return "Error reading file: " + text.error();
  // Moving out of the local result hands over the file's text without copying it.
  return std::move(*text);
}

std::string search_knowledge_files(const ToolContext&, const nlohmann::json& args,
                                   std::stop_token) {
  auto lines = kb_search(text_arg(args, "query"), unsigned_arg(args, "max_results"));
  if (!lines) return "Error searching: " + lines.error();
  return capped_matches(*lines);
}

std::string grep_knowledge_files(const ToolContext&, const nlohmann::json& args, std::stop_token) {
  // file_path is read with string_arg, which can report a missing argument, so kb_grep can tell an
  // unscoped search from one limited to a file.
  auto lines = kb_grep(text_arg(args, "pattern"), string_arg(args, "file_path"));
  if (!lines) return "Error: " + lines.error();
  return capped_matches(*lines);
}

}  // namespace

// Each entry holds a tool's name, description, parameters and the function that runs it. The last
// value of a parameter says whether it is required: true for query, false for max_results. The
// functions above are local to this file, so this table is what makes them reachable from outside.
std::vector<ToolDefinition> knowledge_tool_definitions() {
  using P = ParamType;
  return {
      {"list_knowledge_files",
       "List all files and directories in the user's knowledge base. Returns file names, paths, "
       "sizes, and whether each entry is a directory.",
       {},
       list_knowledge_files},
      {"read_knowledge_file",
       "Read the full text content of a file from the knowledge base. Use list_knowledge_files "
       "first to discover available files.",
       {{"path", "Full path to the file to read", P::String, true}},
       read_knowledge_file},
      {"search_knowledge_files",
       "Case-insensitive text search across all knowledge base files. Returns matching lines "
       "with file path, line number, and content.",
       {{"query", "Text to search for", P::String, true},
        {"max_results", "Maximum matching lines to return (default 50)", P::Integer, false}},
       search_knowledge_files},
      {"grep_knowledge_files",
       "Search knowledge base files using a regex pattern. Optionally scope to a single file. "
       "Returns matching lines with file path and line number.",
       {{"pattern", "Regex pattern to match", P::String, true},
        {"file_path", "Optional: scope search to this file path", P::String, false}},
       grep_knowledge_files},
  };
}

}  // namespace nusk::tools
