// Which folders may be knowledge-base paths. Nusk's data folder holds the token, the settings,
// the index and the graph: neither it, a folder inside it nor a folder that holds it (the home
// folder, say) is ever a knowledge-base path, whichever page, command or hand edit names it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nusk {

// Nusk's data folder as it really lies (links resolved; a part that does not exist yet as
// spelled), or none when no home folder is known.
std::optional<std::filesystem::path> real_data_folder();

// Why `entry` cannot be a knowledge-base path: it is Nusk's data folder, lies inside it or holds
// it ("'{entry}' holds Nusk's data folder '{data}', ..."); none when it may be one. The path is
// judged by where it really lies; one that cannot be resolved is judged as spelled.
std::optional<std::string> knowledge_root_refusal(const std::string& entry);

}  // namespace nusk
