#include "tools/path_guard.hpp"

#include <fmt/format.h>

#include "common/path_within.hpp"
#include "config/paths.hpp"
#include "tools/private_files.hpp"

namespace nusk::tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* NO_ROOTS =
    "No allowed filesystem paths configured. Add fs_allowed_paths to config.toml.\nAllowed "
    "paths:\n";

}  // namespace

std::expected<OpenedPath, std::string> resolve_allowed_path(std::string_view requested,
                                                            const AppConfig& config) {
  auto opened = OpenedPath::open(fs::path(with_home_expanded(std::string(requested))));
  if (!opened) {
    return std::unexpected(fmt::format("Cannot resolve path '{}': {}", requested, opened.error()));
  }
  const auto& roots = config.fs_allowed_paths;
  if (!roots || roots->empty()) return std::unexpected(NO_ROOTS + format_allowed_paths(config));
  for (const auto& entry : *roots) {
    std::error_code error;
    const fs::path root = fs::canonical(fs::path(entry), error);
    if (error || !path_is_within(opened->real_path(), root)) continue;
    if (is_private_file(*opened)) {
      return std::unexpected(
          fmt::format("Path '{}' is one of Nusk's private files and cannot be read.", requested));
    }
    return std::move(*opened);
  }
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

std::string format_file_size(std::uint64_t bytes) {
  constexpr double KB = 1024.0, MB = KB * 1024, GB = MB * 1024;
  const auto n = static_cast<double>(bytes);
  if (n < KB) return fmt::format("{} B", bytes);
  if (n < MB) return fmt::format("{:.1f} KB", n / KB);
  if (n < GB) return fmt::format("{:.1f} MB", n / MB);
  return fmt::format("{:.1f} GB", n / GB);
}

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
