#include "vault/vault_tree.hpp"

#include <algorithm>
#include <system_error>

#include "common/opened_path.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "records/vault.hpp"
#include "vault/body.hpp"
#include "vault/front_matter.hpp"

namespace nusk {
namespace {

constexpr std::size_t kTreeHeadBytes = 8192;

// The first 8192 bytes of the file of a platform folder as text, cut back to whole characters
// when the limit falls inside one; empty when unreadable or not valid UTF-8. None when the vault
// reader refuses the file (a link, a special, private or hard-linked file, outside the vault).
std::optional<std::string> read_head(const std::filesystem::path& path) {
  auto file = open_vault_file(path, path.parent_path().parent_path());
  if (!file) return std::nullopt;
  auto read = file->read_head(kTreeHeadBytes);
  if (!read) return std::string();
  std::string head = std::move(*read);
  if (head.size() == kTreeHeadBytes) head.resize(utf8_whole_chars(head).size());
  if (!is_valid_utf8(head)) return std::string();
  return head;
}

VaultTreeNode file_node(const std::filesystem::directory_entry& entry) {
  VaultTreeNode node;
  node.name = utf8_lossy(entry.path().filename().string());
  node.is_dir = false;
  // A path that is not UTF-8 is shown by its lossy name but has no path: the lossy text names
  // no file, so nothing may read, index or rename by it.
  if (!is_valid_utf8(entry.path().string())) return node;
  node.path = entry.path().string();
  if (auto head = read_head(entry.path())) {
    FrontMatter fm = parse_front_matter(*head);
    node.title = fm.title ? fm.title : vault_body_title(*head);
    node.updated_at = fm.updated_at;
  }
  return node;
}

std::expected<VaultTreeNode, std::string> folder_node(const std::filesystem::path& folder) {
  VaultTreeNode node;
  node.name = utf8_lossy(folder.filename().string());
  node.path = utf8_lossy(folder.string());
  node.is_dir = true;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("Failed to walk dir: " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("Failed to walk dir: " + ec.message());
    const auto& entry = *it;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    if (entry.path().extension() != ".md") continue;
    node.children.push_back(file_node(entry));
  }
  if (ec) return std::unexpected("Failed to walk dir: " + ec.message());
  std::sort(node.children.begin(), node.children.end(),
            [](const VaultTreeNode& a, const VaultTreeNode& b) { return a.name > b.name; });
  return node;
}

}  // namespace

std::expected<std::vector<VaultTreeNode>, std::string> scan_vault_files(
    const std::filesystem::path& vault_root) {
  std::vector<VaultTreeNode> folders;
  std::error_code ec;
  if (!std::filesystem::exists(vault_root, ec) && !ec) return folders;
  std::filesystem::directory_iterator it(vault_root, ec);
  if (ec) return std::unexpected("Failed to read vault dir: " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("Failed to read entry: " + ec.message());
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    auto node = folder_node(it->path());
    if (!node) return std::unexpected(node.error());
    folders.push_back(std::move(*node));
  }
  if (ec) return std::unexpected("Failed to read entry: " + ec.message());
  std::sort(folders.begin(), folders.end(),
            [](const VaultTreeNode& a, const VaultTreeNode& b) { return a.name < b.name; });
  return folders;
}

std::expected<std::vector<VaultTreeNode>, std::string> scan_vault_files() {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  return scan_vault_files(*vault);
}

std::expected<std::string, std::string> cmd_vault_tree() {
  auto tree = scan_vault_files();
  if (!tree) return std::unexpected(tree.error());
  return vault_tree_to_json(*tree);
}

}  // namespace nusk
