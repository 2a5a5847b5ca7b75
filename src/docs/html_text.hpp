// HTML as plain text for reading (gumbo parses, we render): block elements on lines of their
// own with a blank line between paragraphs, headings marked with "#", list items with "* " or
// their number, table cells separated by " | ", preformatted text kept as written, words
// wrapped at `width` columns. Scripts, styles and the document head are left out. The tree is
// walked without recursion, so deep nesting cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nusk::docs {

// At most about `max_bytes` of text: once the text passes them the walk stops (the text may
// then end inside a character).
std::string html_to_plain_text(std::string_view html, std::size_t width,
                               std::size_t max_bytes = SIZE_MAX);

}  // namespace nusk::docs
