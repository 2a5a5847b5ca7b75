// Readers of a vault file's body (the text after its front matter): the title heading and the
// messages, split at their "### " headings.
#pragma once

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
// "You" gives the role "user", "Assistant" "assistant", any other label its lower case. The
// content is the following lines, trimmed, without trailing "---" separators; an empty one
// yields no message. Only role, content and timestamp are filled. Never fails.
std::vector<Message> parse_vault_messages(std::string_view text);

}  // namespace nusk
