// The window's own context menu, in place of the browser engine's: the engine's offers
// (download a linked file, open a link in the window, back, reload, inspect) would let a
// conversation's text make the program fetch addresses or navigate its own window. The page
// gets only these entries: Copy where text is selected, Cut, Copy and Paste in a text field, and
// on a link Copy Link and Open in Browser (through the opener, so only the addresses its scope
// admits leave the program).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk::shell {

enum class MenuAction { Cut, Copy, Paste, CopyLink, OpenLink };

struct MenuEntry {
  MenuAction action;
  std::string_view label;
  bool operator==(const MenuEntry&) const = default;
};

// What the pointer was on when the menu was asked for.
struct MenuTarget {
  bool selection = false;  // text is selected there
  bool editable = false;   // a text field
  std::optional<std::string> link;
};

// The entries, in menu order; none (no menu at all) where there is nothing to do.
std::vector<MenuEntry> context_menu_entries(const MenuTarget& target);

// True for an address that Open in Browser offers: http, https, mail and telephone addresses.
bool opens_in_browser(std::string_view url);

}  // namespace nusk::shell
