#include "vault/id_lookup.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "common/opened_path.hpp"
#include "common/utf8.hpp"
#include "vault/front_matter.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_folder.hpp"

namespace nusk {
namespace {
constexpr std::size_t HEAD_BYTES = 8192;  // where the writer puts the id: the file's first lines
}  // namespace

std::optional<std::string> find_conversation_file(const std::filesystem::path& vault_root,
                                                  const std::string& platform,
                                                  const std::string& conversation_id,
                                                  const std::string& likely_name) {
  if (!is_plain_folder_name(platform)) return std::nullopt;
  auto folder = open_vault_folder(vault_root, {platform}, false);
  if (!folder) return std::nullopt;
  // The entry `name` when it is a conversation file of this id, by its path.
  const auto of_id = [&](const std::string& name) -> std::optional<std::string> {
    auto file = open_vault_entry(*folder, name);
    if (!file) return std::nullopt;
    auto head = file->read_head(HEAD_BYTES);
    if (!head || parse_front_matter(*head).id != conversation_id) return std::nullopt;
    std::string path = (vault_root / platform / name).string();
    // A path that is not UTF-8 names no file the index could keep.
    if (!is_valid_utf8(path)) return std::nullopt;
    return path;
  };
  if (auto found = of_id(likely_name)) return found;
  auto entries = folder->list();
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (auto& entry : *entries) {
    if (entry.is_regular_file && std::filesystem::path(entry.name).extension() == ".md" &&
        entry.name != likely_name) {
      names.push_back(std::move(entry.name));
    }
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  for (const auto& name : names) {
    if (auto found = of_id(name)) return found;
  }
  return std::nullopt;
}

}  // namespace nusk
