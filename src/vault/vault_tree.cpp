#include "vault/vault_tree.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "common/logging.hpp"
#include "common/opened_path.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "config/private_files.hpp"
#include "records/vault.hpp"
#include "vault/body.hpp"
#include "vault/front_matter.hpp"
#include "vault/vault_file.hpp"

namespace nusk {
namespace {

constexpr std::size_t kTreeHeadBytes = 8192;

// The first 8192 bytes of `file` as text, cut back to whole characters when the limit falls
// inside one; empty when unreadable or not valid UTF-8.
std::string read_head(const OpenedPath& file) {
  auto read = file.read_head(kTreeHeadBytes);
  if (!read) return std::string();
  std::string head = std::move(*read);
  if (head.size() == kTreeHeadBytes) head.resize(utf8_whole_chars(head).size());
  if (!is_valid_utf8(head)) return std::string();
  return head;
}

// What the scan takes of each file: its head (title and update time), or its stamp alone.
enum class Take { head, stamp };

// The node of the entry `name` of the opened platform folder `folder` (whose path is `path`),
// or none when the vault reader refuses it (a link, a special, private or hard-linked file):
// only what the reader opens is listed.
std::optional<VaultTreeNode> file_node(const OpenedPath& folder, const std::string& name,
                                       const std::filesystem::path& path, Take take) {
  auto file = open_vault_entry(folder, name);
  if (!file) return std::nullopt;
  VaultTreeNode node;
  node.name = utf8_lossy(name);
  node.is_dir = false;
  // A path that is not UTF-8 is shown by its lossy name but has no path: the lossy text names
  // no file, so nothing may read, index or rename by it.
  if (!is_valid_utf8(path.string())) return node;
  node.path = path.string();
  if (take == Take::stamp) {
    node.stamp = file->stamp();
    return node;
  }
  const std::string head = read_head(*file);
  FrontMatter fm = parse_front_matter(head);
  node.title = fm.title ? fm.title : vault_body_title(head);
  node.updated_at = fm.updated_at;
  return node;
}

// The node of the listed file `entry` at `path`, with the stamp its listing gave.
VaultTreeNode stamp_node(const OpenedPath::Entry& entry, const std::filesystem::path& path) {
  VaultTreeNode node;
  node.name = utf8_lossy(entry.name);
  if (is_valid_utf8(path.string())) {
    node.path = path.string();
    node.stamp = entry.stamp();
  }
  return node;
}

// The node of the platform folder `folder` (its path `path`). One that cannot be listed has no
// children and says why in `error`, with a warning in the log.
VaultTreeNode folder_node(const OpenedPath& folder, const std::filesystem::path& path, Take take) {
  VaultTreeNode node;
  node.name = utf8_lossy(path.filename().string());
  node.path = utf8_lossy(path.string());
  node.is_dir = true;
  auto entries = folder.list();
  if (!entries) {
    logger("nusk_lib::vault")
        ->warn("Skipping vault folder {}: {}", utf8_lossy(path.string()), entries.error());
    node.error = entries.error();
    return node;
  }
  // A stamp is taken from the listing where it says what an open would find: a start lists
  // every file, and opening each took a third of the re-index of an unchanged vault.
  const PrivateFiles secrets = take == Take::stamp ? PrivateFiles::now() : PrivateFiles();
  for (const auto& entry : *entries) {
    if (!entry.is_regular_file || std::filesystem::path(entry.name).extension() != ".md") continue;
    const std::filesystem::path file_path = path / entry.name;
    const auto listed =
        take == Take::stamp ? is_listed_vault_file(folder, entry, secrets) : std::nullopt;
    if (listed && !*listed) continue;
    if (listed) {
      node.children.push_back(stamp_node(entry, file_path));
    } else if (auto file = file_node(folder, entry.name, file_path, take)) {
      node.children.push_back(std::move(*file));
    }
  }
  std::sort(node.children.begin(), node.children.end(),
            [](const VaultTreeNode& a, const VaultTreeNode& b) { return a.name > b.name; });
  return node;
}

// The tree of `vault_root`. A folder that cannot be listed has its path added to `unreadable`
// when given, and stands in the tree, with its `error`, only when `keep_unreadable`.
std::expected<std::vector<VaultTreeNode>, std::string> scan(
    const std::filesystem::path& vault_root, std::vector<std::filesystem::path>* unreadable,
    bool keep_unreadable, Take take) {
  std::vector<VaultTreeNode> folders;
  std::error_code ec;
  if (!std::filesystem::exists(vault_root, ec) && !ec) return folders;
  // Each platform folder is opened from the vault without following a link: a folder link is
  // not entered, and a folder swapped for a link after the listing is passed over.
  auto root = OpenedPath::open(vault_root);
  if (!root) return std::unexpected("Failed to read vault dir: " + root.error());
  auto platforms = root->list();
  if (!platforms) return std::unexpected("Failed to read vault dir: " + platforms.error());
  for (const auto& platform : *platforms) {
    if (!platform.is_directory) continue;
    const std::filesystem::path path = vault_root / platform.name;
    auto folder = root->open_entry(platform.name);
    if (!folder || !folder->is_directory()) continue;
    VaultTreeNode node = folder_node(*folder, path, take);
    if (node.error) {
      if (unreadable) unreadable->push_back(path);
      if (!keep_unreadable) continue;
    }
    folders.push_back(std::move(node));
  }
  std::sort(folders.begin(), folders.end(),
            [](const VaultTreeNode& a, const VaultTreeNode& b) { return a.name < b.name; });
  return folders;
}

}  // namespace

std::expected<std::vector<VaultTreeNode>, std::string> scan_vault_files(
    const std::filesystem::path& vault_root, std::vector<std::filesystem::path>* unreadable) {
  return scan(vault_root, unreadable, false, Take::head);
}

std::expected<std::vector<VaultTreeNode>, std::string> scan_vault_stamps(
    const std::filesystem::path& vault_root, std::vector<std::filesystem::path>* unreadable) {
  return scan(vault_root, unreadable, false, Take::stamp);
}

std::expected<std::vector<VaultTreeNode>, std::string> scan_vault_files() {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  return scan(*vault, nullptr, true, Take::head);
}

std::expected<std::string, std::string> cmd_vault_tree() {
  auto tree = scan_vault_files();
  if (!tree) return std::unexpected(tree.error());
  return vault_tree_to_json(*tree);
}

}  // namespace nusk
