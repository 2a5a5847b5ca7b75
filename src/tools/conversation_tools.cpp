// search_conversations, read_conversation, list_conversations and recommend_conversation.
#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/opened_path.hpp"
#include "common/path_within.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "records/conversation.hpp"
#include "records/tool_results.hpp"
#include "tools/args.hpp"
#include "tools/conversation_tools.hpp"
#include "tools/private_files.hpp"
#include "tools/registry.hpp"
#include "vault/vault_file.hpp"

namespace nusk::tools {

namespace {

namespace fs = std::filesystem;

// The number is repeated in the description of `limit` below, which must change with it.
constexpr std::int64_t DEFAULT_SEARCH_LIMIT = 20;
// Counted in bytes and applied to the text returned to the model; the far larger limit on reading
// the file is a separate one.
constexpr std::size_t CONVERSATION_READ_BYTES = 30000;
constexpr const char* NO_DATABASE = "Database not initialized";

std::string search_conversations(const ToolContext& context, const nlohmann::json& args,
                                 std::stop_token) {
  // An absent limit falls back to the default, while a given one is passed on to the search as it
  // is.
  const auto limit = signed_arg(args, "limit").value_or(DEFAULT_SEARCH_LIMIT);
  // A missing database becomes the same kind of error as a failed search, so one branch below
  // handles both.
  auto hits = context.db ? search_messages(*context.db, text_arg(args, "query"), limit,
                                           MatchRule::AnyWordOrPhrase)
                         : std::unexpected(std::string(NO_DATABASE));
  if (!hits) {
    // The hint fits a query the index refused, not an index under repair.
    if (is_repair_text(hits.error())) return "Search error: " + hits.error() + ".";
    return "Search error: " + hits.error() +
           ". Try simplifying your query \u2014 avoid special characters.";
  }
  if (hits->empty()) return "No conversations found matching that query.";
  // Snippets are cleaned before the JSON is built, so the markup removal cannot touch the JSON's
  // own characters.
  for (auto& hit : *hits) hit.snippet = clean_snippet(hit.snippet);
  return tool_text(search_hits_to_tool_json(*hits));
}

// Only a file inside the vault may be read: a Markdown file, or any file the index lists.
bool allowed_place(const ToolContext& context, const std::string& requested,
                   const fs::path& place) {
  // Without a known vault folder nothing can be shown to lie inside it, so the answer is no.
  auto vault = vault_dir();
  if (!vault) return false;
  std::error_code error;
  // Links in the vault's own path are resolved because `place` arrives resolved; comparing it with
  // an unresolved root would reject files that are inside. The root itself is refused too.
  const fs::path root = fs::weakly_canonical(*vault, error);
  if (error || place == root || !path_is_within(place, root)) return false;
  if (place.extension() == ".md") return true;
  if (!context.db) return false;
  // The lookup uses the path as the caller wrote it, not the resolved place, so a file without the
  // .md extension must be requested by the spelling the index holds.
  auto known = conversation_id_for_path(*context.db, requested);
  // Both a failed lookup and a lookup that finds nothing count as not allowed.
  return known && known->has_value();
}

// The file is read by the vault reader (vault/vault_file.hpp): judged by what was opened (a
// plain file of its own, its real place in the vault, not a secret) and read through the same
// descriptor.
std::string read_conversation(const ToolContext& context, const nlohmann::json& args,
                              std::stop_token) {
  const std::string path = text_arg(args, "file_path");
  const std::string prefix = "Error reading conversation: Failed to read file: ";
  const std::string denied = "Error reading conversation: Access denied: path outside vault";
  // Answered before any path is built, since an empty path names no file.
  if (path.empty()) return prefix + "No such file or directory";
  auto vault = vault_dir();
  if (!vault) return denied;
  auto file = open_vault_file(fs::path(path), *vault);
  if (!file) {
    if (file.error() == VAULT_FILE_OUTSIDE || file.error() == VAULT_FILE_PRIVATE) return denied;
    // The real reason is given only for a place that would have been allowed. Otherwise the reply
    // is the plain denial, so it does not reveal whether a path outside the vault exists.
    // weakly_canonical is used because the file may be missing.
    std::error_code error;
    const fs::path place = fs::weakly_canonical(fs::path(path), error);
    return !error && allowed_place(context, path, place) ? prefix + file.error() : denied;
  }
  // Checked again on the real path of the opened file, which is what will be read, rather than on
  // the text of the request.
  if (!allowed_place(context, path, file->real_path())) return denied;
  auto text = read_opened_vault_text(*file, MAX_TOOL_READ_BYTES);
  if (!text) return prefix + text.error();
  // The move avoids copying the whole text, because `*text` is not a local variable that would be
  // moved by itself.
  if (text->size() <= CONVERSATION_READ_BYTES) return std::move(*text);
  return std::string(utf8_prefix_bytes(*text, CONVERSATION_READ_BYTES)) +
         "\n\n[... truncated at 30000 characters]";
}

std::string list_conversations(const ToolContext& context, const nlohmann::json& args,
                               std::stop_token) {
  std::optional<std::string> platform = string_arg(args, "platform");
  // A model may send an empty string or `all` instead of leaving the filter out; both mean no
  // filter.
  if (platform && (platform->empty() || *platform == "all")) platform.reset();
  auto rows = context.db ? list_indexed_conversations(*context.db, platform)
                         : std::unexpected(std::string(NO_DATABASE));
  if (!rows) return "Error listing conversations: " + rows.error();
  // An empty result gets a sentence of its own, also when a platform filter is the cause.
  if (rows->empty()) return "No conversations found in the vault.";
  return tool_text(conversations_to_tool_json(*rows));
}

// Only the project curator handles this tool, before dispatch; elsewhere it records nothing.
std::string recommend_conversation(const ToolContext&, const nlohmann::json&, std::stop_token) {
  return "Error: recommend_conversation is only available while curating a project.";
}

}  // namespace

// Works in two passes: the first drops tags, the second turns each written-out `\n`, a backslash
// followed by the letter n, into one space. For example `see <b>cat</b>\nfood` becomes `see cat
// food`. Real line breaks are kept.
std::string clean_snippet(std::string_view snippet) {
  std::string stripped;
  // The flag is all the parsing there is: a `<` with no `>` after it drops the rest of the
  // snippet, and a stray `>` is dropped by itself.
  bool in_tag = false;
  for (char c : snippet) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      stripped += c;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    // The length test keeps a backslash at the very end from reading past the string; such a
    // backslash is copied as it is.
    if (stripped[i] == '\\' && i + 1 < stripped.size() && stripped[i + 1] == 'n') {
      out += ' ';
      // Skips the `n`, which would otherwise be copied after the space.
      ++i;
    } else {
      out += stripped[i];
    }
  }
  return out;
}

// Each entry joins the text shown to the model with the function that runs. The last value of a
// parameter marks it as required, and the names must match the keys the functions read, such as
// `file_path`.
std::vector<ToolDefinition> conversation_tool_definitions() {
  using P = ParamType;
  return {
      {"search_conversations",
       "Full-text search across all archived conversations. Returns matching conversation "
       "titles, snippets, and file paths. Use FTS5 query syntax: simple words are OR'd by "
       "default, use quotes for phrases.",
       {{"query", "The search query (FTS5 syntax)", P::String, true},
        {"limit", "Maximum number of results (default 20)", P::Integer, false}},
       search_conversations},
      {"read_conversation",
       "Read the full markdown content of a specific conversation by its file path. Use this "
       "after searching to read conversations in detail.",
       {{"file_path", "The file path of the conversation to read", P::String, true}},
       read_conversation},
      {"list_conversations",
       "List all archived conversations with metadata (title, platform, model, date, message "
       "count). Optionally filter by platform.",
       {{"platform",
         "Optional: filter by 'chatgpt', 'claude', or 'gemini'. Leave empty or omit to list ALL "
         "conversations.",
         P::String, false}},
       list_conversations},
      {"recommend_conversation",
       "Recommend a conversation to link to the project. Call this for each relevant "
       "conversation you find.",
       {{"file_path", "File path of the conversation", P::String, true},
        {"title", "Title of the conversation", P::String, true},
        {"reason", "Brief reason why this conversation is relevant", P::String, true}},
       recommend_conversation},
  };
}

}  // namespace nusk::tools
