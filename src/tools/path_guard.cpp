/*
 * Decides whether a requested path may be read, and formats file sizes and text lines. A request
 * is opened first, then the real path of the opened file is compared with each configured root in
 * turn; a private file ends the search at once, while a hidden one lets later roots still accept
 * it. The opened object itself is returned, so callers must read through it and not open the path
 * again.
 */
#include "tools/path_guard.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "common/path_within.hpp"
#include "common/utf8.hpp"
#include "config/knowledge_roots.hpp"
#include "config/paths.hpp"
#include "tools/private_files.hpp"

namespace nusk::tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* NO_ROOTS =
    "No allowed filesystem paths configured. Add fs_allowed_paths to config.toml.\nAllowed "
    "paths:\n";

}  // namespace

// Only the parts below root are examined, so a root that is itself hidden can still be used. With
// root /home/u/docs and real /home/u/docs/.k/a/b, the walk stops at /home/u/docs/.k, and that
// shortest hidden path is what the text suggests adding.
std::optional<std::string> hidden_below(const fs::path& real, const fs::path& root, Roots roots) {
  const bool kb = roots == Roots::KnowledgeBase;
  const char* root_kind = kb ? "knowledge-base folder" : "allowed folder";
  fs::path reached = root;
  for (const auto& part : real.lexically_relative(root)) {
    reached /= part;
    const std::string name = part.string();
    // When real equals root the relative path is ".", which must not count as a hidden name.
    if (!name.empty() && name.front() == '.' && name != "." && name != "..") {
      const std::string hidden = utf8_lossy(reached.native());
      return fmt::format(
          "is hidden: '{}' below the {} '{}' begins with \".\", and hidden files and folders "
          "(where keys and tokens are kept) are not read{}. To allow it, add '{}' to {}.",
          hidden, root_kind, utf8_lossy(root.native()), kb ? " or searched" : "", hidden,
          kb ? "the knowledge base" : "the folders the agent may read");
    }
  }
  // A root inside the data folder is exempt, since listing it was an explicit choice; a wider root
  // that merely contains the data folder is not.
  if (auto data = real_data_folder();
      data && path_is_within(real, *data) && !path_is_within(root, *data)) {
    const std::string shown = utf8_lossy(data->native());
    if (kb) {
      return fmt::format(
          "lies in Nusk's data folder '{}', which is never read or searched as part of the "
          "knowledge base.",
          shown);
    }
    return fmt::format(
        "lies in Nusk's data folder '{}', which is not read below an allowed folder. To allow "
        "it, add '{}' to the folders the agent may read.",
        shown, shown);
  }
  return std::nullopt;
}

std::expected<OpenedPath, std::string> resolve_allowed_path(std::string_view requested,
                                                            const AppConfig& config) {
  auto opened = OpenedPath::open(fs::path(with_home_expanded(std::string(requested))));
  if (!opened) {
    return std::unexpected(fmt::format("Cannot resolve path '{}': {}", requested, opened.error()));
  }
  const auto& roots = config.fs_allowed_paths;
  if (!roots || roots->empty()) return std::unexpected(NO_ROOTS + format_allowed_paths(config));
  std::optional<std::string> hidden;
  for (const auto& entry : *roots) {
    std::error_code error;
    // The error_code form keeps a root that doesn't exist from throwing; it is skipped and the
    // others still count.
    const fs::path root = fs::canonical(fs::path(entry), error);
    if (error || !path_is_within(opened->real_path(), root)) continue;
    if (is_private_file(*opened)) {
      return std::unexpected(
          fmt::format("Path '{}' is one of Nusk's private files and cannot be read.", requested));
    }
    // Judged by where the path really lies: a link to a hidden folder is as hidden.
    if (auto why = hidden_below(opened->real_path(), root)) {
      // The first reason is kept and the search goes on: with roots /home/u and /home/u/.k, the
      // file /home/u/.k/a is refused under the first and accepted under the second.
      if (!hidden) hidden = fmt::format("Path '{}' {}", requested, *why);
      continue;
    }
    return std::move(*opened);
  }
  if (hidden) return std::unexpected(*hidden);
  return std::unexpected(
      fmt::format("Path '{}' is not within any allowed directory.\nAllowed paths:\n{}", requested,
                  format_allowed_paths(config)));
}

std::string format_allowed_paths(const AppConfig& config) {
  const auto& roots = config.fs_allowed_paths;
  if (!roots || roots->empty()) return "  (none configured)";
  std::string out;
  for (const auto& entry : *roots) {
    if (!out.empty()) out += '\n';
    out += "  - " + entry;
  }
  return out;
}

// The largest unit is GB, so 2048 GB is shown as "2048.0 GB".
std::string format_file_size(std::uint64_t bytes) {
  constexpr double KB = 1024.0, MB = KB * 1024, GB = MB * 1024;
  const auto n = static_cast<double>(bytes);
  if (n < KB) return fmt::format("{} B", bytes);
  if (n < MB) return fmt::format("{:.1f} KB", n / KB);
  if (n < GB) return fmt::format("{:.1f} MB", n / MB);
  return fmt::format("{:.1f} GB", n / GB);
}

// The lines are views into text, which must outlive them. "a\r\n\nb\r" gives "a", "" and "b\r":
// the last "\r" stays because no "\n" follows it.
std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

}  // namespace nusk::tools
