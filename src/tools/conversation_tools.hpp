// Helpers of the conversation tools shared with the graph family.
#pragma once

#include <string>
#include <string_view>

namespace nusk::tools {

// A full-text snippet as plain text: everything from "<" through the next ">" removed (a lone
// ">" too, an unclosed "<" takes the rest), and each backslash-n pair a space.
std::string clean_snippet(std::string_view snippet);

}  // namespace nusk::tools
