// Finding a conversation's file in the vault by the id its front matter records, for the moments
// when the index cannot name it (a new index not yet filled). Bounded: one platform folder, the
// head of each of its Markdown files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nusk {

// A file directly inside `vault_root`/`platform` whose front matter, within its first 8192
// bytes, records `conversation_id`: `likely_name` when it is one (an update under the same title
// finds its file at once), else the first by descending name, as the tree lists them; none when
// there is none or the folder cannot be read. Files are opened by the vault reader's rules (no
// link, no special, private or hard-linked file). Takes no lock.
std::optional<std::string> find_conversation_file(const std::filesystem::path& vault_root,
                                                  const std::string& platform,
                                                  const std::string& conversation_id,
                                                  const std::string& likely_name);

}  // namespace nusk
