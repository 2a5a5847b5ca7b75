#include "vault/conversation_file.hpp"

#include <utility>

#include "vault/body.hpp"
#include "vault/front_matter.hpp"

namespace nusk {

IngestPayload read_conversation_file(std::string text, std::string_view folder,
                                     std::string_view file_name) {
  const FrontMatter fm = parse_front_matter(text);
  IngestPayload p;
  p.conversation_id = fm.id ? *fm.id : std::string(file_name);
  // The folder is the platform: a front matter naming another (or a path) is not believed.
  p.platform = std::string(folder);
  if (fm.title && !fm.title->empty()) {
    p.title = *fm.title;
  } else if (auto heading = vault_body_title(text)) {
    p.title = std::move(*heading);
  } else {
    p.title = std::string(file_name);
  }
  p.model = fm.model;
  p.messages = parse_vault_messages(text);
  p.created_at = fm.created_at;
  p.updated_at = fm.updated_at ? fm.updated_at : fm.created_at;
  p.markdown = std::move(text);
  return p;
}

}  // namespace nusk
