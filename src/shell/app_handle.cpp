/*
 * Checks event names and hands events and window lookups to the backend. An event goes on to
 * deliver_event only after its name has passed the check, and a Window is built only for a label
 * the backend knows.
 */
#include "shell/app_handle.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace nusk::shell {

bool is_valid_event_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT moves i past the character it reads and sets c negative on a malformed sequence, so
    // the loop header has no step of its own.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;  // not UTF-8
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    const auto type = u_charType(c);
    const bool numeric =
        type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!numeric && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return false;
  }
  return true;
}

std::expected<void, std::string> AppHandle::emit(std::string_view event,
                                                 std::string payload_json) const {
  if (!is_valid_event_name(event)) {
    return std::unexpected(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` "
        "and `_`: " +
        std::string(event));
  }
  backend_->deliver_event(std::string(event), std::move(payload_json));
  return {};
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!backend_->has_window(label)) return std::nullopt;
  return Window(backend_, std::string(label));
}

}  // namespace nusk::shell
