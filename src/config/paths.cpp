/*
 * Builds the paths inside the data folder and expands a leading "~" in paths given as text. The
 * folder is worked out anew on each call and nothing is created on disk.
 */
#include "config/paths.hpp"

#include "common/home.hpp"

namespace nusk {
namespace {

PathResult in_data_dir(std::initializer_list<std::string_view> parts) {
  auto dir = data_dir();
  if (!dir) return dir;
  std::filesystem::path path = std::move(*dir);
  // Parts must be relative, since appending an absolute one would replace the path built so far.
  for (std::string_view part : parts) path /= part;
  return path;
}

}  // namespace

PathResult data_dir() {
  auto home = home_dir();
  if (!home) return std::unexpected(std::string(HOME_DIR_ERROR));
  return *home / ".nusk";
}

PathResult vault_dir() { return in_data_dir({"vault"}); }
PathResult assets_dir(std::string_view platform) {
  return in_data_dir({"vault", platform, "assets"});
}
PathResult token_path() { return in_data_dir({"token"}); }
PathResult config_path() { return in_data_dir({"config.toml"}); }
PathResult tools_md_path() { return in_data_dir({"tools.md"}); }
PathResult secrets_path() { return in_data_dir({"secrets.json"}); }
PathResult python_runtime_dir() { return in_data_dir({"runtime", "python"}); }
PathResult node_runtime_dir() { return in_data_dir({"runtime", "node"}); }

std::string with_home_expanded(std::string path) {
  // Only "~" alone or before a slash is expanded; "~name/docs" stays as it is.
  if (path != "~" && !path.starts_with("~/")) return path;
  const auto home = home_dir();
  if (!home) return path;
  if (path == "~") return home->string();
  // Both leading characters are dropped, so "~/docs" appends "docs"; "/docs" would be absolute and
  // replace the home folder.
  return (*home / path.substr(2)).string();
}

std::vector<std::string> with_home_expanded(std::vector<std::string> paths) {
  for (auto& path : paths) path = with_home_expanded(std::move(path));
  return paths;
}

}  // namespace nusk
