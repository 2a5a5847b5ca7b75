/*
 * Opens and reads vault files through handles, so that the checks apply to the very object that is
 * later read. Calls that take a path go through open_vault_file, which opens the parent folder,
 * lets open_vault_entry open and judge the last component, and then requires the folder to lie
 * within the root. Text reads add a UTF-8 check, and failures come back as message strings.
 */
#include "vault/vault_file.hpp"

#include <cerrno>
#include <system_error>

#include "common/opened_path.hpp"
#include "common/path_within.hpp"
#include "common/utf8.hpp"
#include "config/private_files.hpp"

namespace nusk {

std::expected<OpenedPath, std::string> open_vault_file(const std::filesystem::path& path,
                                                       const std::filesystem::path& root) {
  // A path with a trailing slash, such as claude/, has an empty filename and is refused here,
  // before anything is opened.
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::string(VAULT_FILE_NOT_REGULAR));
  }
  auto folder = OpenedPath::open(path.parent_path());
  if (!folder) return std::unexpected(folder.error());
  auto file = open_vault_entry(*folder, name.string());
  // A private file outside the vault (the token in the data folder) is refused as outside: the
  // place decides before what the file is.
  if (!file && file.error() != VAULT_FILE_PRIVATE) return file;
  std::error_code error;
  // Resolves links in the root, so that it can be compared with the folder's real path; a root
  // reached through a link would otherwise not match its own files.
  const std::filesystem::path real_root = std::filesystem::weakly_canonical(root, error);
  if (error || root.empty() || !path_is_within(folder->real_path(), real_root)) {
    return std::unexpected(std::string(VAULT_FILE_OUTSIDE));
  }
  // May still hold the private-file error kept from above: a private file inside the root is
  // reported as private, one elsewhere as outside.
  return file;
}

// The checks run on the opened entry, and their order picks the message: a directory first, then
// anything else that is not a regular file, a link included, and last a private file.
std::expected<OpenedPath, std::string> open_vault_entry(const OpenedPath& folder,
                                                        const std::string& name) {
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::string(VAULT_FILE_NOT_REGULAR));
  }
  auto file = folder.open_entry(name);  // a link in its place opens as the link
  if (!file) return std::unexpected(file.error());
  if (file->is_directory()) {
    // Gives the system's own text for EISDIR, the error that reading a directory produces.
    return std::unexpected(std::error_code(EISDIR, std::generic_category()).message());
  }
  if (!file->is_regular_file()) return std::unexpected(std::string(VAULT_FILE_NOT_REGULAR));
  if (is_private_file(*file)) return std::unexpected(std::string(VAULT_FILE_PRIVATE));
  return file;
}

// Has three outcomes: true or false when the entry can be judged, and nullopt when lists_as_opened
// does not hold for it. Callers must test for a value first, since an optional holding false still
// converts to true in a condition.
std::optional<bool> is_listed_vault_file(const OpenedPath& folder, const OpenedPath::Entry& entry,
                                         const PrivateFiles& secrets) {
  if (entry.name.empty() || entry.name == "." || entry.name == "..") return false;
  if (!folder.lists_as_opened(entry)) return std::nullopt;
  return entry.is_regular_file && !secrets.holds(entry);
}

// Returns the bytes as they are, with no check of their encoding; read_vault_text is the variant
// for text.
std::expected<std::string, std::string> read_vault_file(const std::filesystem::path& path,
                                                        const std::filesystem::path& root,
                                                        std::uint64_t max_bytes) {
  auto file = open_vault_file(path, root);
  if (!file) return std::unexpected(file.error());
  return file->read_all(max_bytes);
}

std::expected<std::string, std::string> read_opened_vault_text(const OpenedPath& file,
                                                               std::uint64_t max_bytes) {
  auto text = file.read_all(max_bytes);
  // A failed read skips this check and keeps its own error.
  if (text && !is_valid_utf8(*text)) return std::unexpected(std::string(VAULT_FILE_NOT_UTF8));
  return text;
}

std::expected<std::string, std::string> read_vault_text(const std::filesystem::path& path,
                                                        const std::filesystem::path& root,
                                                        std::uint64_t max_bytes) {
  auto file = open_vault_file(path, root);
  if (!file) return std::unexpected(file.error());
  return read_opened_vault_text(*file, max_bytes);
}

}  // namespace nusk
