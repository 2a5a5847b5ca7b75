// Which image files the page may read (plugin:image|from_path): files of the vault and of the
// program's own folder (the Resource folder, beside the executable), each judged by the vault's
// one reader, so no page reads a picture from the user's other folders, a secret or a link.
#pragma once

#include "shell/core_ops/image.hpp"

namespace nusk {

// Reads up to shell::MAX_IMAGE_FILE bytes; "refused: the file lies outside the vault and the
// program's own folder" for any other place, otherwise the reader's own refusals.
shell::ImageFileReader page_image_reader();

}  // namespace nusk
