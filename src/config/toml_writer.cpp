/*
 * Writes the settings record as TOML text. `app_config_to_toml` checks the texts for valid UTF-8
 * before it writes anything, then appends the plain lines and after them the sections to one
 * `Writer`, whose buffer `take` hands out at the end. That order is forced by TOML: a key line
 * below a section header belongs to that section, so top-level keys must be out before the first
 * header. `toml_string` and `toml_key` choose the quoting, and fall back on `basic_string`, whose
 * escapes can carry any valid text.
 */
#include "config/toml_writer.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "config/app_config.hpp"

namespace nusk {
namespace {

// Takes an unsigned char so that the bytes of multi-byte UTF-8 characters, 0x80 and up, count as
// large numbers and not as negative ones below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A literal string holds no escapes, so it can carry a text only when every control
// character in it is a tab or a line feed, it has no run of three single quotes and (for the
// multi-line form) does not end in a single quote.
bool literal_allowed(std::string_view text) {
  for (unsigned char c : text) {
    if (is_control(c) && c != '\t' && c != '\n') return false;
  }
  return text.find("'''") == std::string_view::npos && (text.empty() || text.back() != '\'');
}

// A basic string; one holding a line feed spans lines unless `single_line` (keys must not).
std::string basic_string(std::string_view text, bool single_line = false) {
  bool multi_line = !single_line && text.find('\n') != std::string_view::npos;
  std::string out = multi_line ? "\"\"\"\n" : "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        // Each double quote is escaped, in the multi-line form too, so a run of three in the text
        // cannot close the string early.
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        // TOML allows a raw carriage return only as part of a line ending, and a reader may
        // normalise it there, so it is written as an escape even before a line feed.
        out += "\\r";
        break;
      case '\n':
        out += multi_line ? "\n" : "\\n";
        break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += multi_line ? "\"\"\"" : "\"";
  return out;
}

class Writer {
 public:
  // The value is written as given, so texts must already have passed through `toml_string`.
  void plain(std::string_view key, std::string_view value) {
    fmt::format_to(std::back_inserter(out_), "{} = {}\n", key, value);
  }
  void section(std::string_view header) {
    if (!out_.empty()) out_ += '\n';
    out_ += header;
    out_ += '\n';
  }
  // Leaves the writer's buffer moved from, so this must be the last call.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// TOML allows line feeds and a trailing comma inside an array, so the last value needs no special
// treatment.
std::string string_list(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + toml_string(items[0]) + "]";
  std::string out = "[\n";
  for (const auto& item : items) out += "    " + toml_string(item) + ",\n";
  out += "]";
  return out;
}

// Checks every text of the record, since TOML documents are UTF-8 only.
bool all_texts_valid(const AppConfig& c) {
  // An absent text passes, since it is never written.
  auto ok = [](const std::optional<std::string>& s) { return !s || is_valid_utf8(*s); };
  auto ok_list = [](const std::optional<std::vector<std::string>>& list) {
    if (!list) return true;
    for (const auto& s : *list) {
      if (!is_valid_utf8(s)) return false;
    }
    return true;
  };
  // A text field added to the record must be added here as well, or its invalid bytes would reach
  // the output unnoticed.
  if (!(ok(c.openai_api_key) && ok(c.anthropic_api_key) && ok(c.openrouter_api_key) &&
        ok(c.ollama_model) && ok(c.ollama_embed_model) && ok(c.privacy_mode) &&
        ok(c.primary_provider) && ok(c.last_digest_auto_run) && ok(c.obsidian_vault_path) &&
        ok(c.obsidian_last_sync_at) && ok(c.idle_summarizer_halted_at) &&
        ok_list(c.claude_scan_paths) && ok_list(c.claude_pinned_projects) && ok_list(c.kb_paths) &&
        ok_list(c.fs_allowed_paths))) {
    return false;
  }
  if (c.claude_templates) {
    for (const auto& t : *c.claude_templates) {
      if (!is_valid_utf8(t.name)) return false;
      for (const auto& e : t.entries) {
        if (!is_valid_utf8(e.source_project) || !is_valid_utf8(e.relative_path)) return false;
      }
    }
  }
  if (c.model_assignments) {
    for (const auto& [role, entries] : *c.model_assignments) {
      // Roles are checked like values because they are written as keys.
      if (!is_valid_utf8(role)) return false;
      for (const auto& e : entries) {
        if (!is_valid_utf8(e.provider) || !is_valid_utf8(e.model)) return false;
      }
    }
  }
  return true;
}

}  // namespace

// Uses a literal form only for a text with a backslash: `D:\notes` becomes `'D:\notes'`, with
// nothing doubled. Texts that no literal can hold go to `basic_string`, so `C:\x'` becomes
// `"C:\\x'"`.
std::string toml_string(std::string_view text) {
  if (text.find('\\') == std::string_view::npos || !literal_allowed(text)) {
    return basic_string(text);
  }
  // From here on the text holds at least one backslash, so it is not empty and `front` below is
  // valid.
  bool multi_line = text.find('\n') != std::string_view::npos;
  if (!multi_line && text.find('\'') == std::string_view::npos) {
    return "'" + std::string(text) + "'";
  }
  // A line feed right after the opening quotes is dropped by readers, so one written there
  // keeps a text that itself begins with a line feed or a quote intact.
  bool lead = multi_line || text.front() == '\'';
  return std::string(lead ? "'''\n" : "'''") + std::string(text) + "'''";
}

// The ranges are spelled out in ASCII, so an accented letter leads to quotes. An empty key is
// quoted too, as TOML has no empty bare key.
std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (unsigned char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) bare = false;
  }
  return bare ? std::string(key) : basic_string(key, true);
}

std::expected<std::string, std::string> app_config_to_toml(const AppConfig& c) {
  if (!all_texts_valid(c)) return std::unexpected(std::string("text is not valid UTF-8"));
  Writer w;
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) w.plain(key, toml_string(*v));
  };
  auto boolean = [&](const char* key, const std::optional<bool>& v) {
    // The first test asks whether the field is present, not whether it is true, so a stored false
    // is still written.
    if (v) w.plain(key, *v ? "true" : "false");
  };
  auto integer = [&](const char* key, const std::optional<std::int64_t>& v) {
    if (v) w.plain(key, std::to_string(*v));
  };
  auto list = [&](const char* key, const std::optional<std::vector<std::string>>& v) {
    if (v) w.plain(key, string_list(*v));
  };

  text("openai_api_key", c.openai_api_key);
  text("anthropic_api_key", c.anthropic_api_key);
  boolean("auto_launch", c.auto_launch);
  boolean("dark_mode", c.dark_mode);
  text("openrouter_api_key", c.openrouter_api_key);
  text("ollama_model", c.ollama_model);
  text("ollama_embed_model", c.ollama_embed_model);
  text("privacy_mode", c.privacy_mode);
  list("claude_scan_paths", c.claude_scan_paths);
  list("claude_pinned_projects", c.claude_pinned_projects);
  // Sections cannot express an empty list, so this line keeps it apart from an absent one. It has
  // to stand among the plain lines, before any header.
  if (c.claude_templates && c.claude_templates->empty()) w.plain("claude_templates", "[]");
  text("primary_provider", c.primary_provider);
  list("kb_paths", c.kb_paths);
  list("fs_allowed_paths", c.fs_allowed_paths);
  boolean("digest_auto_summarize", c.digest_auto_summarize);
  text("last_digest_auto_run", c.last_digest_auto_run);
  integer("digest_auto_run_interval_minutes", c.digest_auto_run_interval_minutes);
  text("obsidian_vault_path", c.obsidian_vault_path);
  boolean("obsidian_auto_sync", c.obsidian_auto_sync);
  text("obsidian_last_sync_at", c.obsidian_last_sync_at);
  boolean("idle_summarizer_halted", c.idle_summarizer_halted);
  text("idle_summarizer_halted_at", c.idle_summarizer_halted_at);
  integer("idle_summarizer_auto_halt_days", c.idle_summarizer_auto_halt_days);

  if (c.claude_templates) {
    for (const auto& t : *c.claude_templates) {
      // This header opens a new template, and the entry sections that follow attach to the latest
      // one opened. Each template's entries must therefore be written before the next template
      // starts.
      w.section("[[claude_templates]]");
      w.plain("name", toml_string(t.name));
      if (t.entries.empty()) w.plain("entries", "[]");
      for (const auto& e : t.entries) {
        w.section("[[claude_templates.entries]]");
        w.plain("source_project", toml_string(e.source_project));
        w.plain("relative_path", toml_string(e.relative_path));
      }
    }
  }

  if (c.model_assignments) {
    const auto& map = *c.model_assignments;
    // An empty map and an empty role list have no entry section to show they exist. For `chat`
    // with two entries and `empty` with none, the output is `[model_assignments]`, `empty = []`,
    // then two `chat` sections.
    bool any_empty = map.empty();
    for (const auto& [role, entries] : map) any_empty = any_empty || entries.empty();
    if (any_empty) {
      w.section("[model_assignments]");
      for (const auto& [role, entries] : map) {
        if (entries.empty()) w.plain(toml_key(role), "[]");
      }
    }
    for (const auto& [role, entries] : map) {
      for (const auto& e : entries) {
        // Repeating the same header appends another element to that role's array, so the order of
        // the entries and any equal ones are kept.
        w.section("[[model_assignments." + toml_key(role) + "]]");
        w.plain("provider", toml_string(e.provider));
        w.plain("model", toml_string(e.model));
      }
    }
  }
  return w.take();
}

}  // namespace nusk
