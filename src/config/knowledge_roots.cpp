/*
 * Refuses a knowledge-base path that overlaps the data folder in either direction. Both paths are
 * resolved first and then compared twice with the roles swapped, and the refusal text depends on
 * which one contains the other.
 */
#include "config/knowledge_roots.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/path_within.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"

namespace nusk {

namespace fs = std::filesystem;

std::optional<fs::path> real_data_folder() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  std::error_code error;
  auto real = fs::weakly_canonical(*data, error);
  if (error) return std::nullopt;
  return real;
}

std::optional<std::string> knowledge_root_refusal(const std::string& entry) {
  const auto data = real_data_folder();
  if (!data) return std::nullopt;
  std::error_code error;
  // Resolving links means that a link elsewhere that leads into the data folder is judged by its
  // target.
  fs::path real = fs::weakly_canonical(fs::path(entry), error);
  if (error) real = fs::path(entry).lexically_normal();
  const std::string shown = utf8_lossy(data->native());
  if (path_is_within(real, *data)) {
    return fmt::format(
        "'{}' {} Nusk's data folder '{}', which holds its token, settings and index and is never "
        "part of the knowledge base.",
        entry, real == *data ? "is" : "lies in", shown);
  }
  // With the roles swapped this catches parents: the home folder is refused, while a sibling of
  // the data folder passes.
  if (!path_is_within(*data, real)) return std::nullopt;
  return fmt::format(
      "'{}' holds Nusk's data folder '{}', which holds its token, settings and index and is never "
      "part of the knowledge base. Add the folders inside it that you want searched instead.",
      entry, shown);
}

}  // namespace nusk
