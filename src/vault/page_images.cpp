/*
 * Gives the page a reader that tries an image path against the vault first, then against the
 * running executable's folder, moving on only when the vault reader answers that the path lies
 * outside.
 */
#include "vault/page_images.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "config/paths.hpp"
#include "vault/vault_file.hpp"

namespace nusk {

shell::ImageFileReader page_image_reader() {
  return [](const std::string& path) -> std::expected<std::string, std::string> {
    auto vault = vault_dir();
    if (!vault) return std::unexpected(vault.error());
    // A failure of another kind is final and is returned as it is.
    auto bytes = read_vault_file(path, *vault, shell::MAX_IMAGE_FILE);
    if (bytes || bytes.error() != VAULT_FILE_OUTSIDE) return bytes;
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
      bytes = read_vault_file(path, program.parent_path(), shell::MAX_IMAGE_FILE);
      if (bytes || bytes.error() != VAULT_FILE_OUTSIDE) return bytes;
    }
    return std::unexpected(
        std::string("refused: the file lies outside the vault and the program's own folder"));
  };
}

}  // namespace nusk
