/*
 * Turns the vault's Markdown files into documents for the knowledge graph. The batching reader
 * does the work: it scans the tree, reads each file, takes title and id from the front matter or
 * else from name and path, and passes batches to a callback. The list loader is the same reader
 * with a callback that moves the documents out. The overloads without a root find the data
 * folder's vault first and pass on its error.
 */
#include "kg/vault_documents.hpp"

#include <algorithm>
#include <iterator>

#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "kg/text.hpp"
#include "records/text.hpp"
#include "records/vault.hpp"
#include "vault/front_matter.hpp"
#include "vault/vault_tree.hpp"

namespace nusk {

std::string vault_file_title(std::string_view file_name, std::string_view fallback) {
  std::string_view stem = file_name;
  while (stem.ends_with(".md")) stem.remove_suffix(3);
  // Twelve bytes are a date, a separator and one character, so something is left after the cut:
  // "2024-01-02_my-notes" gives "My notes", while "2024-01-02-" keeps its date.
  if (stem.size() >= 12 && starts_with_date(stem)) {
    stem.remove_prefix(10);
    if (!stem.empty() && (stem.front() == '_' || stem.front() == '-')) stem.remove_prefix(1);
  }
  std::string spaced;
  push_humanized(stem, spaced);
  std::string title = uppercase_first_char(spaced);
  if (title.empty()) return std::string(fallback);
  return title;
}

std::string vault_document_body(std::string_view text) {
  if (!text.starts_with("---")) return std::string(text);
  const std::size_t close = text.find("---", 3);
  if (close == std::string_view::npos) return std::string(text);
  const std::string_view rest = text.substr(close + 3);
  const std::string_view trimmed = trim_unicode_whitespace(rest);
  if (trimmed.empty()) return {};
  // The offset of the trimmed view within rest is the length of the leading white space; taking
  // rest from there keeps trailing white space: "\n\nHi\n" gives "Hi\n".
  return std::string(rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data())));
}

std::expected<std::size_t, std::string> read_vault_conversations(
    const std::filesystem::path& vault_root, std::size_t batch,
    const std::function<void(std::vector<VaultDocument>&)>& each) {
  auto tree = scan_vault_files(vault_root);
  if (!tree) return std::unexpected(tree.error());
  // With 0 the size test after each push would never hold, and all texts would pile up until the
  // end.
  batch = std::max<std::size_t>(batch, 1);
  std::size_t count = 0;
  std::vector<VaultDocument> documents;
  auto hand_over = [&] {
    // Counted before the call, because the callback may move the documents out or empty the
    // vector.
    count += documents.size();
    each(documents);
    documents = {};
  };
  for (const auto& folder : *tree) {
    for (const auto& file : folder.children) {
      if (!file.path) continue;
      auto bytes = read_vault_text(*file.path, vault_root);
      if (!bytes) continue;
      const FrontMatter front = parse_front_matter(*bytes);
      VaultDocument doc;
      doc.file_path = *file.path;
      if (front.title && !front.title->empty()) {
        doc.title = *front.title;
      } else {
        const std::filesystem::path path(*file.path);
        const std::string last =
            path.has_filename() ? utf8_lossy(path.filename().string()) : file.name;
        doc.title = vault_file_title(last, file.name);
      }
      doc.platform = folder.name;
      doc.body = vault_document_body(*bytes);
      doc.conversation_id = front.id && !front.id->empty() ? *front.id : doc.file_path;
      documents.push_back(std::move(doc));
      if (documents.size() == batch) hand_over();
    }
  }
  // Hands over the remainder: five documents in batches of two arrive as 2, 2 and 1.
  if (!documents.empty()) hand_over();
  return count;
}

std::expected<std::size_t, std::string> read_vault_conversations(
    std::size_t batch, const std::function<void(std::vector<VaultDocument>&)>& each) {
  auto root = vault_dir();
  if (!root) return std::unexpected(root.error());
  return read_vault_conversations(*root, batch, each);
}

std::expected<std::vector<VaultDocument>, std::string> load_vault_conversations(
    const std::filesystem::path& vault_root) {
  std::vector<VaultDocument> all;
  auto read = read_vault_conversations(vault_root, 256, [&](std::vector<VaultDocument>& batch) {
    std::move(batch.begin(), batch.end(), std::back_inserter(all));
  });
  if (!read) return std::unexpected(read.error());
  return all;
}

std::expected<std::vector<VaultDocument>, std::string> load_vault_conversations() {
  auto root = vault_dir();
  if (!root) return std::unexpected(root.error());
  return load_vault_conversations(*root);
}

}  // namespace nusk
