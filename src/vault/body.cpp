#include "vault/body.hpp"

#include "common/utf8.hpp"
#include "records/ingest.hpp"
#include "records/text.hpp"
#include "vault/front_matter.hpp"
#include "vault/lines.hpp"

namespace nusk {
namespace {

constexpr std::string_view kEmDashSeparator = " \xE2\x80\x94 ";

struct Pending {
  std::optional<std::string> role;
  std::optional<std::string> timestamp;
  std::string buffer;

  void finish(std::vector<Message>& out) {
    if (role) {
      // Separator lines are never content: strip them (and the blanks between them) until
      // none is left at the end, so a section of only blank and "---" lines gives nothing.
      std::string_view content = trim_unicode_whitespace(buffer);
      while (content.ends_with("---")) {
        while (content.ends_with("---")) content.remove_suffix(3);
        content = trim_unicode_whitespace(content);
      }
      if (!content.empty()) {
        Message m;
        m.role = std::move(*role);
        m.content = std::string(content);
        m.timestamp = std::move(timestamp);
        out.push_back(std::move(m));
      }
    }
    role.reset();
    timestamp.reset();
    buffer.clear();
  }
};

// True when `line`, after its leading blanks, begins as a message heading.
bool heading_after_blanks(std::string_view line) {
  const std::size_t first = line.find_first_not_of(' ');
  return first != std::string_view::npos && line.substr(first).starts_with("### ");
}

// True when `line` begins as one of the writer's block markers.
bool block_marker(std::string_view line) {
  return line.starts_with("<!-- nusk:") || line.starts_with("<!-- /nusk:");
}

std::string role_for(std::string_view label) {
  label = trim_unicode_whitespace(label);
  if (label == "You") return "user";
  if (label == "Assistant") return "assistant";
  return lowercase_text(label);
}

}  // namespace

std::optional<std::string> vault_body_title(std::string_view text) {
  std::optional<std::string> title;
  bool done = false;
  vault_text::for_each_line(vault_body(text), [&](std::string_view line) {
    if (done || line.size() < 2) return;
    if (line.starts_with("### ")) {
      done = true;
    } else if (line.starts_with("# ")) {
      std::string_view rest = trim_unicode_whitespace(line.substr(2));
      if (!rest.empty()) {
        title = std::string(rest);
        done = true;
      }
    }
  });
  return title;
}

std::vector<Message> parse_vault_messages(std::string_view text) {
  std::vector<Message> out;
  Pending pending;
  vault_text::for_each_line(vault_body(text), [&](std::string_view line) {
    if (!line.starts_with("### ")) {
      if (line.starts_with(' ') && heading_after_blanks(line)) line.remove_prefix(1);
      pending.buffer += line;
      pending.buffer += '\n';
      return;
    }
    pending.finish(out);
    std::string_view rest = line.substr(4);
    std::size_t sep = rest.find(kEmDashSeparator);
    if (sep == std::string_view::npos) {
      pending.role = role_for(rest);
    } else {
      pending.role = role_for(rest.substr(0, sep));
      pending.timestamp = std::string(rest.substr(sep + kEmDashSeparator.size()));
    }
  });
  pending.finish(out);
  return out;
}

std::string escape_message_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    const std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (heading_after_blanks(line) || block_marker(line)) out += ' ';
    out += line;
    if (lf == std::string_view::npos) return out;
    out += '\n';
    start = lf + 1;
  }
}

}  // namespace nusk
