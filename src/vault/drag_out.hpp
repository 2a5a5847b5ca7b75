// What may be dragged out of the window: files of the vault only (a conversation's Markdown
// file, its images), judged by the vault's one reader, so no page can offer a secret or a file
// from elsewhere.
#pragma once

#include <cstdint>

#include "shell/drag.hpp"

namespace nusk {

// Files are handed out by their real path once open_vault_file accepts them; an icon is read
// the same way, up to MAX_DRAG_ICON_BYTES.
shell::DragPolicy vault_drag_policy();

inline constexpr std::uint64_t MAX_DRAG_ICON_BYTES = 8u << 20;

}  // namespace nusk
