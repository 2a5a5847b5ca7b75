/*
 * Chooses the context menu's entries from what lies under the pointer. Text entries come first,
 * then link entries, and a target with neither gives an empty list.
 */
#include "shell/context_menu.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace nusk::shell {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == lower;
         });
}

}  // namespace

bool opens_in_browser(std::string_view url) {
  static constexpr std::array<std::string_view, 4> SCHEMES = {"http://", "https://",
                                                              "mailto:", "tel:"};
  return std::ranges::any_of(SCHEMES, [&](auto scheme) { return starts_with_nocase(url, scheme); });
}

std::vector<MenuEntry> context_menu_entries(const MenuTarget& target) {
  std::vector<MenuEntry> entries;
  if (target.editable) {
    entries = {{MenuAction::Cut, "Cut"}, {MenuAction::Copy, "Copy"}, {MenuAction::Paste, "Paste"}};
  } else if (target.selection) {
    entries.push_back({MenuAction::Copy, "Copy"});
  }
  if (target.link && !target.link->empty()) {
    entries.push_back({MenuAction::CopyLink, "Copy Link"});
    if (opens_in_browser(*target.link))
      entries.push_back({MenuAction::OpenLink, "Open in Browser"});
  }
  return entries;
}

}  // namespace nusk::shell
