// Readers of a vault file's body (the text after its front matter): the title heading and the
// messages, split at their "### " headings. Every reader of a file's messages goes through
// parse_vault_messages.
//
// A line of message text that would read as a message heading ("### ", after any blanks) is
// written with one more leading blank, which Markdown still renders as the same heading, and
// the reader takes that blank off again, so the text reads back exactly and never opens a
// message of its own.
//
// The writer's reasoning and tool-call blocks open and close with marker lines that begin
// "<!-- nusk:" or "<!-- /nusk:", and a reader takes a block only from such lines at the start of
// a line. A line of message text or reasoning that begins so is written with one blank before
// it and read back with that blank: a file written before this rule may hold such a blank of
// the message's own, so taking it off would change what that file reads. The blank keeps the
// line text (raw HTML is shown as text) and tells it apart from the writer's own markers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk {

struct Message;

// The text of the body's first "# " heading (trimmed, not empty) before any "### " line, or
// none. Never fails.
std::optional<std::string> vault_body_title(std::string_view text);

// The messages of a whole vault file, in order: each "### <label>[ — <time>]" line opens one;
// "You" gives the role "user", "Assistant" "assistant", any other label its lower case. A label
// in double quotes is read whole (heading_label), the time after the separator that follows it.
// The content is the following lines, trimmed, without trailing "---" separators, with escaped
// heading lines restored; an empty one yields no message. A body without any "### " line is of
// the older layout: "## User", "## You" and "## Assistant" lines outside fenced code open the
// messages instead. Only role, content and timestamp are filled. Never fails.
std::vector<Message> parse_vault_messages(std::string_view text);

// A conversation of more messages than this is neither indexed, saved nor opened: reading a
// file of millions of tiny messages would cost minutes and many times its size in memory.
inline constexpr std::size_t MAX_CONVERSATION_MESSAGES = 20000;

// The number of message headings of a whole vault file, as parse_vault_messages finds them
// (an empty message among them), counted without building any message: the cost of a pass over
// the text.
std::size_t count_vault_message_headings(std::string_view text);

// The refusal of a file or capture over MAX_CONVERSATION_MESSAGES: "the conversation holds {n}
// messages, more than 20000 (split it into smaller files to keep it)"; none when within it.
std::optional<std::string> too_many_messages(std::string_view text);

// The label as the writer puts it into a message heading: unchanged, or in double quotes with
// the front matter's escapes when it begins with a double quote or holds the separator " — "
// (or ends so that the separator after it would be found early), so that it reads back whole.
std::string heading_label(std::string_view label);

// `text` with one blank put before every line that begins with "### " after any blanks and
// every line that begins with a block marker ("<!-- nusk:", "<!-- /nusk:"): the form in which
// the writer puts message text and reasoning into a file.
std::string escape_message_lines(std::string_view text);

}  // namespace nusk
