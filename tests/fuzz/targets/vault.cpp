// A vault file: its front matter, its title and its messages, as the re-index reads them, and
// the id the writer puts into supplied Markdown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/ingest.hpp"
#include "vault/body.hpp"
#include "vault/conversation_file.hpp"
#include "vault/front_matter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nusk::parse_front_matter(text);
  (void)nusk::front_matter_id(text);
  (void)nusk::vault_body(text);
  (void)nusk::vault_body_title(text);
  (void)nusk::parse_vault_messages(text);
  (void)nusk::read_conversation_file(std::string(text), "claude", "x.md");
  (void)nusk::with_front_matter_id(text, "id");
  return 0;
}
