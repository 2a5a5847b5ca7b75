/*
 * Walks a tree with a stack of open listings, the top one being the folder now read. A visited
 * folder has its listing pushed, so its contents come before its remaining siblings. The root and
 * the subfolders pass through the same `enter` step, which holds the check against entering twice
 * and the choice between skipping and stopping.
 */
#include "common/walk.hpp"

#include <set>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace nusk {

namespace fs = std::filesystem;

namespace {

std::string place_error(const fs::path& path, const std::error_code& error) {
  return path.string() + ": " + error.message();
}

}  // namespace

std::expected<void, std::string> walk_tree(const fs::path& root, FolderLinks links,
                                           WalkErrors errors,
                                           const std::function<bool(const WalkEntry&)>& visit) {
  const bool follow = links == FolderLinks::Followed;
  const bool stop = errors == WalkErrors::Stop;
  std::set<std::pair<dev_t, ino_t>> entered;
  // Whether a followed walk may enter the folder: false when it was entered already.
  auto first_entry = [&](const fs::path& folder) {
    struct stat status {};
    // A folder whose status cannot be read is let through, so that opening its listing meets the
    // error and applies the skip or stop rule there.
    if (::stat(folder.c_str(), &status) != 0) return true;
    return entered.insert({status.st_dev, status.st_ino}).second;
  };

  std::vector<fs::directory_iterator> stack;
  auto enter = [&](const fs::path& folder) -> std::expected<void, std::string> {
    if (follow && !first_entry(folder)) return {};
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) {
      if (stop) return std::unexpected(place_error(folder, error));
      return {};
    }
    stack.push_back(std::move(listing));
    return {};
  };
  if (auto entered_root = enter(root); !entered_root) return entered_root;

  while (!stack.empty()) {
    auto& listing = stack.back();
    if (listing == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    // The entry is copied and the listing moved on before the visit, because entering a subfolder
    // may grow the stack and leave `listing` dangling.
    const fs::directory_entry entry = *listing;
    std::error_code error;
    listing.increment(error);
    if (error) {
      // The rest of this folder cannot be listed.
      if (stop) return std::unexpected(place_error(entry.path().parent_path(), error));
      // Only the remaining entries are lost: the entry already copied is still visited below.
      stack.pop_back();
    }

    WalkEntry seen{entry.path()};
    std::error_code status_error;
    const fs::file_status own = entry.symlink_status(status_error);
    if (status_error) {
      if (stop) return std::unexpected(place_error(entry.path(), status_error));
      continue;
    }
    seen.is_symlink = fs::is_symlink(own);
    fs::file_status kind = own;
    if (seen.is_symlink && follow) {
      kind = fs::status(entry.path(), status_error);  // a dangling link is neither
    }
    seen.is_directory = fs::is_directory(kind);
    seen.is_regular_file = fs::is_regular_file(kind);
    // A visitor that ends the walk early gives the same success as a finished walk, so callers
    // must remember the reason themselves.
    if (!visit(seen)) return {};
    if (seen.is_directory) {
      if (auto went = enter(seen.path); !went) return went;
    }
  }
  return {};
}

}  // namespace nusk
