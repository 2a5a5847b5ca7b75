#include "vault/body.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct Heading {
  std::string label;
  std::optional<std::string> time;
};

// The label and time of a heading's text after its "### ": a label in double quotes with the
// front matter's escapes (the form the writer gives a label that holds the separator) is read
// whole; otherwise the label ends at the first separator. The time is what follows it.
Heading split_heading(std::string_view rest) {
  if (rest.starts_with('"')) {
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '\\') {
        ++i;
      } else if (rest[i] == '"') {
        const std::string_view after = rest.substr(i + 1);
        if (!after.empty() && !after.starts_with(kEmDashSeparator)) break;
        Heading h{decode_front_matter_value(rest.substr(0, i + 1)), std::nullopt};
        if (!after.empty()) h.time = std::string(after.substr(kEmDashSeparator.size()));
        return h;
      }
    }
  }
  const std::size_t sep = rest.find(kEmDashSeparator);
  if (sep == std::string_view::npos) return {std::string(rest), std::nullopt};
  return {std::string(rest.substr(0, sep)),
          std::string(rest.substr(sep + kEmDashSeparator.size()))};
}

// The heading of the older layout that `line` is, or none: "## " and the label "User", "You" or
// "Assistant", with or without a time.
std::optional<Heading> older_heading(std::string_view line) {
  if (!line.starts_with("## ")) return std::nullopt;
  Heading h = split_heading(line.substr(3));
  const std::string_view label = trim_unicode_whitespace(h.label);
  if (label != "User" && label != "You" && label != "Assistant") return std::nullopt;
  return h;
}

// True when a line of `body` begins with "### ": the file is of the current layout.
bool has_message_heading(std::string_view body) {
  bool found = false;
  vault_text::for_each_line(
      body, [&](std::string_view line) { found = found || line.starts_with("### "); });
  return found;
}

// The messages of a body of the older layout, which earlier versions saved into the downloads
// folder: "## User" and "## Assistant" headings (outside fenced code), the rest content.
std::vector<Message> parse_older_layout(std::string_view body) {
  std::vector<Message> out;
  Pending pending;
  std::optional<vault_text::Fence> fence;
  vault_text::for_each_line(body, [&](std::string_view line) {
    std::optional<Heading> heading;
    if (fence) {
      if (vault_text::closes_fence(line, *fence)) fence.reset();
    } else if (auto opened = vault_text::fence_of(line)) {
      fence = opened;
    } else {
      heading = older_heading(line);
    }
    if (!heading) {
      pending.buffer += line;
      pending.buffer += '\n';
      return;
    }
    pending.finish(out);
    pending.role = role_for(heading->label);
    pending.timestamp = std::move(heading->time);
  });
  pending.finish(out);
  return out;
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
  const std::string_view body = vault_body(text);
  if (!has_message_heading(body)) return parse_older_layout(body);
  std::vector<Message> out;
  Pending pending;
  vault_text::for_each_line(body, [&](std::string_view line) {
    if (!line.starts_with("### ")) {
      if (line.starts_with(' ') && heading_after_blanks(line)) line.remove_prefix(1);
      pending.buffer += line;
      pending.buffer += '\n';
      return;
    }
    pending.finish(out);
    Heading heading = split_heading(line.substr(4));
    pending.role = role_for(heading.label);
    pending.timestamp = std::move(heading.time);
  });
  pending.finish(out);
  return out;
}

std::size_t count_vault_message_headings(std::string_view text) {
  const std::string_view body = vault_body(text);
  std::size_t count = 0;
  vault_text::for_each_line(body,
                            [&](std::string_view line) { count += line.starts_with("### "); });
  if (count > 0) return count;
  std::optional<vault_text::Fence> fence;
  vault_text::for_each_line(body, [&](std::string_view line) {
    if (fence) {
      if (vault_text::closes_fence(line, *fence)) fence.reset();
    } else if (auto opened = vault_text::fence_of(line)) {
      fence = opened;
    } else if (line.starts_with("## ") && older_heading(line)) {
      ++count;
    }
  });
  return count;
}

std::optional<std::string> too_many_messages(std::string_view text) {
  const std::size_t count = count_vault_message_headings(text);
  if (count <= MAX_CONVERSATION_MESSAGES) return std::nullopt;
  return "the conversation holds " + std::to_string(count) + " messages, more than " +
         std::to_string(MAX_CONVERSATION_MESSAGES) + " (split it into smaller files to keep it)";
}

std::string heading_label(std::string_view label) {
  const std::string with_separator = std::string(label) + std::string(kEmDashSeparator);
  if (label.starts_with('"') || with_separator.find(kEmDashSeparator) < label.size()) {
    return quote_front_matter_value(label);
  }
  return std::string(label);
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
