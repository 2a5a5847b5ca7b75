#include "tools/knowledge_base.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/listing.hpp"
#include "common/opened_path.hpp"
#include "common/path_within.hpp"
#include "common/utf8.hpp"
#include "config/settings.hpp"
#include "docs/document_text.hpp"
#include "records/text.hpp"
#include "tools/path_guard.hpp"
#include "tools/private_files.hpp"

namespace nusk::tools {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t GREP_LINES = 100;
constexpr std::uint64_t DEFAULT_SEARCH_LINES = 50;
constexpr std::size_t KB_READ_RESULT_BYTES = 524288;
constexpr std::size_t KB_SEARCH_RESULT_BYTES = 524288;
constexpr const char* OUTSIDE = "File is not within any knowledge base path";

std::vector<std::string> configured_paths(const AppConfig& config) {
  return config.kb_paths.value_or(std::vector<std::string>{});
}

// True when canonical `path` lies inside one of the entries (each canonicalised; entries that
// cannot be are passed over).
bool inside_knowledge_base(const fs::path& path, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    std::error_code error;
    const fs::path root = fs::canonical(fs::path(entry), error);
    if (!error && path_is_within(path, root)) return true;
  }
  return false;
}

// Calls `on_line(shown path, line number, line)` for each line of every readable UTF-8 file at
// or below a path until it returns false. The path itself is opened as given (a knowledge-base
// entry may be a link the user chose); below it every entry is opened from its folder's
// descriptor without following a link, so the walk never leaves the entry, whatever is swapped
// in meanwhile. Each file is read under the knowledge-base reader's rules: a regular file, not
// one of Nusk's private files, at most MAX_TOOL_READ_BYTES (a larger one is passed over and
// named by too_large()).
class LineWalk {
 public:
  using OnLine = std::function<bool(const std::string&, std::size_t, std::string_view)>;
  explicit LineWalk(OnLine on_line) : on_line_(std::move(on_line)) {}

  // False once the visitor asked to stop.
  bool walk(const fs::path& path) {
    auto opened = OpenedPath::open(path);
    return !opened || walk(*opened, path);
  }

  bool walk(const OpenedPath& opened, const fs::path& shown) {
    if (opened.is_regular_file()) return file(opened, shown);
    if (!opened.is_directory() || !entered_.insert(opened.real_path()).second) return true;
    auto entries = opened.list();
    if (!entries) return true;
    for (const auto& entry : *entries) {
      auto child = opened.open_entry(entry.name);  // a link opens as itself: neither kind
      if (child && !walk(*child, shown / entry.name)) return false;
    }
    return true;
  }

  // The files passed over for their size, as shown.
  const std::vector<std::string>& too_large() const { return too_large_; }

 private:
  bool file(const OpenedPath& opened, const fs::path& shown) {
    if (is_private_file(opened)) return true;
    if (opened.size() > MAX_TOOL_READ_BYTES) {
      too_large_.push_back(shown.string());
      return true;
    }
    auto text = opened.read_all(MAX_TOOL_READ_BYTES);
    if (!text || !is_valid_utf8(*text)) return true;
    const std::string shown_text = shown.string();
    std::size_t number = 0;
    for (auto line : split_text_lines(*text)) {
      if (!on_line_(shown_text, ++number, line)) return false;
    }
    return true;
  }

  OnLine on_line_;
  std::set<fs::path> entered_;
  std::vector<std::string> too_large_;
};

// The answer `text` of a search, with a closing line naming the files it passed over for their
// size: "[Not searched, larger than 64 MiB: a, b]" (the first ten).
std::string with_skipped(std::string text, const std::vector<std::string>& too_large) {
  if (too_large.empty()) return text;
  if (!text.empty()) text += "\n\n";
  text += "[Not searched, larger than 64 MiB: " + join_first(too_large, 10) + "]";
  return text;
}

// The knowledge-base file `requested`, opened once: inside a knowledge path by its real place.
std::expected<OpenedPath, std::string> open_inside_knowledge_base(const std::string& requested,
                                                                  const AppConfig& config) {
  auto opened = OpenedPath::open(fs::path(requested));
  if (!opened) return std::unexpected("Cannot resolve path: " + opened.error());
  if (!inside_knowledge_base(opened->real_path(), configured_paths(config))) {
    return std::unexpected(std::string(OUTSIDE));
  }
  return opened;
}

// Matching lines as "{path}:{n}: {line}" joined with line feeds, at most `max_lines` of them
// and at most KB_SEARCH_RESULT_BYTES of text: a longer answer is cut on a character and says so.
// Nothing beyond the cap is ever copied, whatever the length of a line.
class Matches {
 public:
  explicit Matches(std::uint64_t max_lines) : max_lines_(max_lines) {}

  // False once no further line is wanted: the count reached or the text cut.
  bool add(const std::string& path, std::size_t number, std::string_view line) {
    if (full()) return false;
    std::string piece = out_.empty() ? std::string() : std::string("\n");
    piece += path + ":" + std::to_string(number) + ": ";
    const std::size_t room = KB_SEARCH_RESULT_BYTES - out_.size();
    if (piece.size() + line.size() > room) {
      if (piece.size() < room) {
        out_ += piece;
        out_ += utf8_prefix_bytes(line, room - piece.size());
      } else {
        out_ += utf8_prefix_bytes(piece, room);
      }
      cut_ = true;
      return false;
    }
    out_ += piece;
    out_ += line;
    ++lines_;
    return !full();
  }
  bool full() const { return cut_ || lines_ >= max_lines_; }
  std::string text() && {
    if (cut_) out_ += "\n\n[Truncated: results exceed 512KB]";
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint64_t lines_ = 0, max_lines_;
  bool cut_ = false;
};

}  // namespace

std::expected<std::vector<std::string>, std::string> kb_add_paths(
    const std::vector<std::string>& paths) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  auto list = configured_paths(*config);
  std::vector<std::string> added;
  for (const auto& path : paths) {
    std::error_code error;
    if (!fs::exists(fs::path(path), error) || error) continue;
    const fs::path canonical = fs::canonical(fs::path(path), error);
    if (error) return std::unexpected(error.message());
    std::string text = utf8_lossy(canonical.native());
    if (std::find(list.begin(), list.end(), text) != list.end()) continue;
    list.push_back(text);
    added.push_back(std::move(text));
  }
  config->kb_paths = std::move(list);
  if (auto saved = save_config(*config); !saved) return std::unexpected(saved.error());
  return added;
}

std::expected<void, std::string> kb_remove_path(const std::string& path) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  auto list = configured_paths(*config);
  std::erase(list, path);
  config->kb_paths = std::move(list);
  return save_config(*config);
}

std::expected<std::vector<FileEntry>, std::string> kb_list_files() {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  std::vector<FileEntry> entries;
  for (const auto& entry : configured_paths(*config)) {
    const fs::path path(entry);
    std::error_code error;
    if (!fs::exists(path, error) || error) continue;
    const auto status = fs::status(path, error);
    if (error) return std::unexpected(error.message());
    if (fs::is_directory(status)) {
      fs::directory_iterator it(path, error);
      if (error) continue;
      for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const fs::path name = it->path().filename();
        std::error_code child_error;
        const auto own = fs::symlink_status(it->path(), child_error);
        if (child_error) continue;
        std::uint64_t size = 0;
        if (fs::is_regular_file(own)) size = fs::file_size(it->path(), child_error);
        if (child_error) size = 0;
        entries.push_back({utf8_lossy(name.native()), utf8_lossy((path / name).native()), size,
                           fs::is_directory(own)});
      }
    } else if (fs::is_regular_file(status)) {
      const auto size = fs::file_size(path, error);
      entries.push_back({utf8_lossy(path.filename().native()), entry, error ? 0 : size, false});
    }
  }
  return entries;
}

std::expected<std::string, std::string> kb_read_file(const std::string& requested) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  auto file = open_inside_knowledge_base(requested, *config);
  if (!file) return std::unexpected(file.error());
  if (!file->is_regular_file()) return std::unexpected(std::string("Path is not a file"));
  if (is_private_file(*file)) {
    return std::unexpected(std::string("Path is one of Nusk's private files and cannot be read"));
  }
  if (file->size() > MAX_TOOL_READ_BYTES) {
    return std::unexpected(std::string("File is larger than 64 MiB"));
  }
  auto bytes = file->read_all(MAX_TOOL_READ_BYTES);
  if (!bytes) return std::unexpected(bytes.error());
  // Enough text for the cut below whatever the width of its characters.
  auto text = docs::extract_document_text(*bytes, docs::lowered_extension(file->real_path()),
                                          4 * KB_READ_RESULT_BYTES + 4);
  if (!text) return std::unexpected(text.error());
  if (text->size() <= KB_READ_RESULT_BYTES) return text;
  return std::string(utf8_prefix_chars(*text, KB_READ_RESULT_BYTES)) +
         "\n\n[Truncated: file exceeds 512KB]";
}

std::expected<std::string, std::string> kb_grep(const std::string& pattern,
                                                const std::optional<std::string>& file_path) {
  RE2 expression(pattern, RE2::Quiet);
  if (!expression.ok()) return std::unexpected("Invalid regex: " + expression.error());
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  Matches lines(GREP_LINES);
  LineWalk walk([&](const std::string& path, std::size_t number, std::string_view line) {
    if (lines.full()) return false;
    return !RE2::PartialMatch(line, expression) || lines.add(path, number, line);
  });
  if (file_path) {
    auto opened = open_inside_knowledge_base(*file_path, *config);
    if (!opened) return std::unexpected(opened.error());
    walk.walk(*opened, opened->real_path());
  } else {
    for (const auto& entry : configured_paths(*config)) {
      if (!walk.walk(fs::path(entry))) break;
    }
  }
  return with_skipped(std::move(lines).text(), walk.too_large());
}

std::expected<std::string, std::string> kb_search(const std::string& query,
                                                  std::optional<std::uint64_t> max_results) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  const std::uint64_t limit = max_results.value_or(DEFAULT_SEARCH_LINES);
  const std::string needle = lowercase_text(query);
  if (limit == 0) return std::string();
  Matches lines(limit);
  LineWalk walk([&](const std::string& path, std::size_t number, std::string_view line) {
    return lowercase_text(line).find(needle) == std::string::npos || lines.add(path, number, line);
  });
  for (const auto& entry : configured_paths(*config)) {
    if (!walk.walk(fs::path(entry))) break;
  }
  return with_skipped(std::move(lines).text(), walk.too_large());
}

}  // namespace nusk::tools
