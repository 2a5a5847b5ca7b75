// Conversation titles: one non-streamed request with the fixed title instruction, the answer
// cleaned of surrounding white space and double quotes.
#pragma once

#include <expected>
#include <string>

#include "chat/provider.hpp"

namespace nusk {

struct TitleRequest;

namespace chat {

std::expected<std::string, std::string> generate_title(const ChatEnv& env,
                                                       const TitleRequest& request);

// Trims Unicode white space, then every '"' at both ends, then white space again.
std::string clean_title(std::string_view raw);

}  // namespace chat
}  // namespace nusk
