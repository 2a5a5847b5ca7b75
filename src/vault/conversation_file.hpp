// A conversation file of the vault read back as the index holds it. The re-index builds every
// conversation's rows this way, and so does the ingest from the text it has just written, so
// that the rows of a conversation are the same before and after a restart whatever its messages
// hold (blank messages, separators, leading blanks, line ends, math, reasoning, odd roles).
#pragma once

#include <string>
#include <string_view>

#include "records/ingest.hpp"

namespace nusk {

// The conversation of a vault file's whole `text`, lying in the platform folder `folder` under
// the name `file_name`: the id from the front matter (the file name when it records none), the
// platform from the folder it lies in, the title from the front matter, else the body's first
// heading, else the file name; model and dates from the front matter (updated_at falling back
// to created_at); the messages as parse_vault_messages reads them; `markdown` the text itself.
IngestPayload read_conversation_file(std::string text, std::string_view folder,
                                     std::string_view file_name);

}  // namespace nusk
