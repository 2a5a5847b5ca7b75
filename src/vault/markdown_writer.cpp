#include "vault/markdown_writer.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "common/opened_path.hpp"
#include "common/sha256.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "json/writer.hpp"
#include "records/ingest.hpp"
#include "records/text.hpp"
#include "vault/body.hpp"
#include "vault/front_matter.hpp"
#include "vault/lines.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_folder.hpp"

namespace nusk {
namespace {

constexpr std::size_t kSlugMaxChars = 80;
constexpr std::size_t kSlugMaxBytes = 200;
constexpr std::size_t kHeadBytes = 8192;  // enough for the front matter of a generated file

std::mutex g_hook_mutex;
std::function<void()> g_write_hook;  // GUARDED_BY(g_hook_mutex)

// `s` with line breaks turned into blanks, for texts that must stay on one line of the file.
std::string one_line(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

// `s` without trailing Unicode white space.
std::string_view trim_end(std::string_view s) {
  std::string_view trimmed = trim_unicode_whitespace(s);
  if (trimmed.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

std::string role_label(const std::string& role) {
  if (role == "user") return "You";
  if (role == "assistant") return "Assistant";
  return heading_label(one_line(role));
}

void append_tool_call(std::string& out, const ToolCallRecord& call) {
  out += "- ";
  out += one_line(call.name);
  out += '(';
  if (call.arguments.is_object()) {
    std::vector<std::string> keys;
    for (auto it = call.arguments.begin(); it != call.arguments.end(); ++it) {
      keys.push_back(it.key());
    }
    std::sort(keys.begin(), keys.end());
    bool first = true;
    for (const auto& key : keys) {
      if (!first) out += ", ";
      first = false;
      out += one_line(key);
      out += '=';
      out += json::dump(call.arguments.at(key));
    }
  }
  out += ")\n";
}

void append_message(std::string& out, const Message& m) {
  out += "### ";
  out += role_label(m.role);
  if (m.timestamp) {
    out += " \xE2\x80\x94 ";
    out += one_line(*m.timestamp);
  }
  out += "\n\n";
  if (m.reasoning) {
    std::string_view reasoning = trim_end(*m.reasoning);
    if (!reasoning.empty()) {
      out += "<!-- nusk:thinking -->\n";
      out += escape_message_lines(reasoning);
      out += "\n<!-- /nusk:thinking -->\n\n";
    }
  }
  if (m.tool_calls && !m.tool_calls->empty()) {
    out += "<!-- nusk:tools -->\n";
    for (const auto& call : *m.tool_calls) append_tool_call(out, call);
    out += "<!-- /nusk:tools -->\n\n";
  }
  out += escape_message_lines(m.content);
  out += "\n\n---\n\n";
}

std::string today_utc() {
  auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::chrono::year_month_day ymd{now};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

bool is_separator(char c) { return c == '-' || c == '_'; }

// What stands at a candidate path of the writer.
struct Existing {
  bool present = false;
  bool same_text = false;  // its hash equals the new text's
  std::optional<std::string> id;
  bool unusable = false;  // something the writer cannot read or replace: passed over
};

// What stands at `name` in the opened platform folder `folder`, read by the vault reader
// (`path` is its path as shown). Only a file of the new text's size can hold the same text, so
// only such a file is read whole and hashed; of the others the head is enough for the
// front-matter id, unless the front matter runs past it. A folder, a FIFO, a link, a private,
// hard-linked, oversized or unreadable file at the name is unusable: the writer takes the next
// name. A file that is not UTF-8 is an error.
std::expected<Existing, std::string> inspect(const OpenedPath& folder, const std::string& name,
                                             const std::filesystem::path& path,
                                             std::string_view text, const std::string& hash) {
  constexpr std::string_view kReadError = "Failed to read existing file: ";
  const auto pass_over = [&](const std::string& why) -> std::expected<Existing, std::string> {
    // A text file that is not UTF-8 is refused, not passed over (it may be this conversation's
    // own, edited elsewhere). Only an entry that is there is passed over: a folder that cannot
    // be searched fails every name alike, and is an error.
    if (why == VAULT_FILE_NOT_UTF8) return std::unexpected(std::string(kReadError) + why);
    struct stat status {};
    if (::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(std::string(kReadError) + why);
    }
    logger("nusk_lib::vault")->warn("Passing over {}: {}", utf8_lossy(path.string()), why);
    return Existing{true, false, std::nullopt, true};
  };
  auto file = open_vault_entry(folder, name);
  if (!file) {
    if (file.error() == std::strerror(ENOENT)) return Existing{};
    return pass_over(file.error());
  }
  Existing found{true, false, std::nullopt, false};
  if (file->size() == text.size()) {
    auto whole = read_opened_vault_text(*file);
    if (!whole) return pass_over(whole.error());
    found.same_text = compute_content_hash(*whole) == hash;
    found.id = parse_front_matter(*whole).id;
    return found;
  }
  auto head = file->read_head(kHeadBytes + 1);
  if (!head) return pass_over(head.error());
  const bool complete = head->size() <= kHeadBytes;
  // The head's cut may fall inside a character: only whole characters are checked and read.
  if (!complete) head->resize(utf8_whole_chars(head->substr(0, kHeadBytes)).size());
  if (!is_valid_utf8(*head)) return pass_over(VAULT_FILE_NOT_UTF8);
  if (!complete && head->starts_with("---\n") && vault_body(*head).size() == head->size()) {
    head = read_opened_vault_text(*file);  // a front matter longer than the head
    if (!head) return pass_over(head.error());
  }
  found.id = parse_front_matter(*head).id;
  return found;
}

}  // namespace

std::string convert_body_math_delimiters(std::string_view text) {
  const auto [front, body] = split_front_matter(text);
  return std::string(front) + convert_math_delimiters(body);
}

std::string compute_content_hash(std::string_view bytes) { return sha256_hex(bytes); }

namespace {

// The offset of the next run of exactly `length` backticks in `s` from `from`, or npos.
std::size_t backtick_run(std::string_view s, std::size_t from, std::size_t length) {
  for (std::size_t at = s.find('`', from); at != std::string_view::npos; at = s.find('`', at)) {
    const std::size_t end = std::min(s.find_first_not_of('`', at), s.size());
    if (end - at == length) return at;
    at = end;
  }
  return std::string_view::npos;
}

// Converts the math delimiters of `s`, a stretch of text outside fenced code, into `out`; an
// inline code span (a run of backticks up to the next run of the same length) is copied as it
// is, and so is a backtick after a backslash.
void convert_outside_code(std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '`') {
      const std::size_t run_end = std::min(s.find_first_not_of('`', i), s.size());
      const std::size_t close = backtick_run(s, run_end, run_end - i);
      const std::size_t end = close == std::string_view::npos ? run_end : close + (run_end - i);
      out += s.substr(i, end - i);
      i = end;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '`') {
      out += s.substr(i, 2);
      i += 2;
    } else if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == '[')) {
      const bool inline_math = s[i + 1] == '(';
      const std::string_view marker = inline_math ? "$" : "$$";
      const std::string_view closing = inline_math ? "\\)" : "\\]";
      out += marker;
      const std::size_t end = s.find(closing, i + 2);
      if (end == std::string_view::npos) {
        out += s.substr(i + 2);
        return;
      }
      out += s.substr(i + 2, end - (i + 2));
      out += marker;
      i = end + 2;
    } else {
      out += s[i];
      ++i;
    }
  }
}

}  // namespace

std::string convert_math_delimiters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t prose = 0;  // where the text outside fenced code began
  std::optional<vault_text::Fence> fence;
  for (std::size_t start = 0; start < s.size();) {
    const std::size_t lf = s.find('\n', start);
    const std::size_t next = lf == std::string_view::npos ? s.size() : lf + 1;
    std::string_view line = s.substr(start, next - start);
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    if (fence) {
      if (vault_text::closes_fence(line, *fence)) {
        out += s.substr(prose, next - prose);  // the block, copied as it is
        fence.reset();
        prose = next;
      }
    } else if (auto opened = vault_text::fence_of(line)) {
      convert_outside_code(s.substr(prose, start - prose), out);
      fence = opened;
      prose = start;
    }
    start = next;
  }
  if (fence) {
    out += s.substr(prose);  // a block left open runs to the end
  } else {
    convert_outside_code(s.substr(prose), out);
  }
  return out;
}

std::string render_conversation_markdown(const IngestPayload& p, std::string_view synced) {
  std::string out = "---\n";
  out += "id: " + quote_front_matter_value(p.conversation_id) + "\n";
  out += "platform: " + quote_front_matter_value(p.platform) + "\n";
  out += "title: " + quote_front_matter_value(p.title) + "\n";
  out += "synced: ";
  out += synced;
  out += "\n";
  if (p.created_at) out += "created_at: " + plain_front_matter_value(*p.created_at) + "\n";
  if (p.updated_at) out += "updated_at: " + plain_front_matter_value(*p.updated_at) + "\n";
  out += "messages: " + std::to_string(p.messages.size()) + "\n";
  if (p.model) out += "model: " + quote_front_matter_value(*p.model) + "\n";
  out += "tags:\n  - " + quote_front_matter_value("nusk/" + p.platform) + "\n";
  out += "---\n\n# " + one_line(p.title) + "\n\n";
  for (const auto& m : p.messages) append_message(out, m);
  return out;
}

std::string title_slug(std::string_view title) {
  std::string sanitized = sanitize_file_name(title);
  std::string collapsed;
  bool in_run = false;
  for (char c : sanitized) {
    if (is_separator(c)) {
      if (collapsed.empty() || in_run) continue;
      in_run = true;
    } else {
      in_run = false;
    }
    collapsed += c;
  }
  while (!collapsed.empty() && is_separator(collapsed.back())) collapsed.pop_back();
  std::string lower = lowercase_text(collapsed);
  std::string_view cut = utf8_prefix_chars(lower, kSlugMaxChars);
  return std::string(utf8_prefix_bytes(cut, kSlugMaxBytes));
}

std::string date_prefix(const std::optional<std::string>& created_at, std::string_view today) {
  if (created_at && created_at->size() >= 10 && utf8_is_boundary(*created_at, 10)) {
    return sanitize_file_name(std::string_view(*created_at).substr(0, 10));
  }
  return sanitize_file_name(today);
}

std::string conversation_file_stem(const IngestPayload& payload) {
  return date_prefix(payload.created_at, today_utc()) + "_" + title_slug(payload.title);
}

bool is_plain_folder_name(std::string_view name) {
  // A NUL byte would end the name early at the system call, so it is refused too.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string conversation_file_text(const IngestPayload& payload, std::string_view synced) {
  return convert_body_math_delimiters(
      payload.markdown ? with_front_matter_id(*payload.markdown, payload.conversation_id)
                       : render_conversation_markdown(payload, synced));
}

std::string conversation_file_id(const IngestPayload& payload, std::string_view text) {
  return parse_front_matter(text).id.value_or(payload.conversation_id);
}

std::expected<PlannedFile, std::string> plan_conversation_file(
    const IngestPayload& payload, std::string_view text,
    const std::optional<std::filesystem::path>& target_dir, const std::filesystem::path& vault_root,
    const std::optional<IndexedFile>& indexed,
    const std::function<std::optional<std::string>(const std::string& file_path)>& held_by) {
  const std::string id = conversation_file_id(payload, text);
  std::string hash = compute_content_hash(text);
  const std::string stem = conversation_file_stem(payload);
  const std::filesystem::path root = target_dir ? *target_dir : vault_root;
  auto opened = open_capture_folder(root, payload.platform, target_dir.has_value());
  if (!opened) return std::unexpected(opened.error());
  const auto platform = std::make_shared<const OpenedPath>(std::move(*opened));
  const std::filesystem::path folder = root / payload.platform;

  std::optional<std::string> ours;
  if (indexed && std::filesystem::path(indexed->file_path).parent_path() == folder) {
    ours = indexed->file_path;
    struct stat status {};
    const std::string name = std::filesystem::path(*ours).filename().string();
    if (indexed->content_hash == hash &&
        ::fstatat(platform->descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      return PlannedFile{platform, name, *ours, *ours, hash, true};
    }
  }
  for (std::uint64_t n = 1;; ++n) {
    std::string name = n == 1 ? stem + ".md" : stem + "_" + std::to_string(n) + ".md";
    std::filesystem::path path = folder / name;
    auto existing = inspect(*platform, name, path, text, hash);
    if (!existing) return std::unexpected(existing.error());
    if (existing->unusable) continue;
    std::string shown = utf8_lossy(path.string());
    const auto planned = [&](bool skipped) {
      return PlannedFile{platform, name, path, shown, hash, skipped};
    };
    if (!existing->present) return planned(false);
    if (existing->same_text) return planned(true);
    if (shown == ours) return planned(false);
    if (existing->id == id) {
      const auto holder = held_by ? held_by(shown) : std::nullopt;
      if (!holder || *holder == id) return planned(false);
    }
  }
}

void conversation_file_written(const std::string& file_path) {
  logger("nusk_lib::vault")->info("Saved conversation to {}", file_path);
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_write_hook;
  }
  if (hook) hook();
}

std::expected<VaultWriteResult, std::string> write_conversation_markdown(
    const IngestPayload& payload, const std::optional<std::filesystem::path>& target_dir,
    const std::filesystem::path& vault_root, const std::optional<IndexedFile>& indexed) {
  const std::string text = conversation_file_text(payload, rfc3339_now());
  auto planned = plan_conversation_file(payload, text, target_dir, vault_root, indexed);
  if (!planned) return std::unexpected(planned.error());
  if (!planned->skipped) {
    if (auto r = write_file_atomic_at(planned->folder->descriptor(), planned->name, text, 0644);
        !r) {
      return std::unexpected("Failed to write file: " + r.error());
    }
    conversation_file_written(planned->file_path);
  }
  return VaultWriteResult{planned->file_path, planned->content_hash, planned->skipped};
}

std::expected<VaultWriteResult, std::string> write_conversation_markdown(
    const IngestPayload& payload, const std::optional<std::filesystem::path>& target_dir) {
  if (target_dir) return write_conversation_markdown(payload, target_dir, {});
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  return write_conversation_markdown(payload, target_dir, *vault);
}

void set_vault_write_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_write_hook = std::move(hook);
}

}  // namespace nusk
