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
#include "config/knowledge_roots.hpp"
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

// "[3 hidden entries not searched: ...]": how many entries below the knowledge-base folders were
// left out, why, and how to allow one.
std::string left_out_note(std::size_t count, const char* done) {
  return "[" + std::to_string(count) + " hidden " + (count == 1 ? "entry" : "entries") + " not " +
         done +
         ": names beginning with \".\" and Nusk's data folder are left out below a "
         "knowledge-base folder; to allow a hidden folder, add it to the knowledge base itself]";
}

std::vector<std::string> configured_paths(const AppConfig& config) {
  return config.kb_paths.value_or(std::vector<std::string>{});
}

// Calls `on_line(shown path, line number, line)` for each line of every readable UTF-8 file at
// or below a path until it returns false. The path itself is opened as given (a knowledge-base
// entry may be a link the user chose); below it every entry is opened from its folder's
// descriptor without following a link, so the walk never leaves the entry, whatever is swapped
// in meanwhile. Below the path, hidden entries (a name beginning with ".") and Nusk's data
// folder are left out and counted, as the filesystem tools leave them out; the path itself may
// lie inside them. Each file is read under the knowledge-base reader's rules: a regular file,
// not one of Nusk's private files, at most MAX_TOOL_READ_BYTES (a larger one is passed over and
// named in the answer). A configured entry refused as a root is not walked, and named.
class LineWalk {
 public:
  using OnLine = std::function<bool(const std::string&, std::size_t, std::string_view)>;
  explicit LineWalk(OnLine on_line) : on_line_(std::move(on_line)) {}

  // Walks the configured entry `entry`; false once the visitor asked to stop.
  bool walk_entry(const std::string& entry) {
    if (auto refusal = knowledge_root_refusal(entry)) {
      refused_.push_back(std::move(*refusal));
      return true;
    }
    const fs::path path(entry);
    auto opened = OpenedPath::open(path);
    return !opened || walk(*opened, path);
  }

  bool walk(const OpenedPath& opened, const fs::path& shown) {
    if (opened.is_regular_file()) return file(opened, shown);
    if (!opened.is_directory() || !entered_.insert(opened.real_path()).second) return true;
    auto entries = opened.list();
    if (!entries) return true;
    for (const auto& entry : *entries) {
      if (hidden_below(opened.real_path() / entry.name, opened.real_path(), Roots::KnowledgeBase)) {
        ++left_out_;
        continue;
      }
      auto child = opened.open_entry(entry.name);  // a link opens as itself: neither kind
      if (child && !walk(*child, shown / entry.name)) return false;
    }
    return true;
  }

  // The answer `text` of the walk, with closing lines naming what it passed over: the files too
  // large ("[Not searched, larger than 64 MiB: a, b]", the first ten), the count of hidden
  // entries left out, and each configured entry refused as a root.
  std::string answer(std::string text) const {
    std::vector<std::string> notes;
    if (!too_large_.empty()) {
      notes.push_back("[Not searched, larger than 64 MiB: " + join_first(too_large_, 10) + "]");
    }
    if (left_out_ > 0) notes.push_back(left_out_note(left_out_, "searched"));
    for (const auto& refusal : refused_) notes.push_back("[Not searched: " + refusal + "]");
    for (const auto& note : notes) {
      if (!text.empty()) text += "\n\n";
      text += note;
    }
    return text;
  }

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
  std::size_t left_out_ = 0;
  std::vector<std::string> refused_;
};

// The knowledge-base file `requested`, opened once: inside a knowledge path by its real place,
// and neither hidden nor in Nusk's data folder below it (entries that cannot be canonicalised
// are passed over). A path inside refused entries only, or hidden below every entry that holds
// it, is refused with the reason.
std::expected<OpenedPath, std::string> open_inside_knowledge_base(const std::string& requested,
                                                                  const AppConfig& config) {
  auto opened = OpenedPath::open(fs::path(requested));
  if (!opened) return std::unexpected("Cannot resolve path: " + opened.error());
  std::optional<std::string> why;
  for (const auto& entry : configured_paths(config)) {
    std::error_code error;
    const fs::path root = fs::canonical(fs::path(entry), error);
    if (error || !path_is_within(opened->real_path(), root)) continue;
    if (auto refusal = knowledge_root_refusal(entry)) {
      if (!why) why = "Path is not in the knowledge base: " + *refusal;
      continue;
    }
    if (auto hidden = hidden_below(opened->real_path(), root, Roots::KnowledgeBase)) {
      if (!why) why = "Path '" + requested + "' " + *hidden;
      continue;
    }
    return std::move(*opened);
  }
  return std::unexpected(why.value_or(OUTSIDE));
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
    if (auto refusal = knowledge_root_refusal(path)) return std::unexpected(*refusal);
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

std::expected<KnowledgeListing, std::string> kb_list_files() {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  KnowledgeListing listing;
  for (const auto& entry : configured_paths(*config)) {
    const fs::path path(entry);
    std::error_code error;
    if (!fs::exists(path, error) || error) continue;
    if (auto refusal = knowledge_root_refusal(entry)) {
      listing.refused.push_back(std::move(*refusal));
      continue;
    }
    const auto status = fs::status(path, error);
    if (error) return std::unexpected(error.message());
    if (fs::is_directory(status)) {
      const fs::path real = fs::canonical(path, error);
      if (error) continue;
      fs::directory_iterator it(path, error);
      if (error) continue;
      for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const fs::path name = it->path().filename();
        if (hidden_below(real / name, real, Roots::KnowledgeBase)) {
          ++listing.left_out;
          continue;
        }
        std::error_code child_error;
        const auto own = fs::symlink_status(it->path(), child_error);
        if (child_error) continue;
        std::uint64_t size = 0;
        if (fs::is_regular_file(own)) size = fs::file_size(it->path(), child_error);
        if (child_error) size = 0;
        listing.entries.push_back({utf8_lossy(name.native()), utf8_lossy((path / name).native()),
                                   size, fs::is_directory(own)});
      }
    } else if (fs::is_regular_file(status)) {
      const auto size = fs::file_size(path, error);
      listing.entries.push_back(
          {utf8_lossy(path.filename().native()), entry, error ? 0 : size, false});
    }
  }
  return listing;
}

std::string KnowledgeListing::notes() const {
  std::string out;
  if (left_out > 0) out = left_out_note(left_out, "listed");
  for (const auto& refusal : refused) {
    if (!out.empty()) out += '\n';
    out += "[Not listed: " + refusal + "]";
  }
  return out;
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
      if (!walk.walk_entry(entry)) break;
    }
  }
  return walk.answer(std::move(lines).text());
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
    if (!walk.walk_entry(entry)) break;
  }
  return walk.answer(std::move(lines).text());
}

}  // namespace nusk::tools
