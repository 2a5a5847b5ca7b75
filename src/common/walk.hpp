// Walking a folder tree: depth-first, a folder before what it holds, each folder's entries in
// the order the system lists them (no sorting). The walk keeps its own stack, so a deep tree
// costs memory, never the thread's stack.
//
// Folder links are either not followed (a link is an entry of its own, never entered) or
// followed; a followed walk enters each folder once, known by its device and inode, so a link
// that leads back up the tree (a cycle) is met as an entry but not entered again.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace nusk {

enum class FolderLinks { NotFollowed, Followed };

struct WalkEntry {
  std::filesystem::path path;  // the folder's path joined with the entry's name
  bool is_directory = false;   // links followed only in a followed walk
  bool is_regular_file = false;
  bool is_symlink = false;  // the entry itself
};

// What the walk does where it cannot list a folder or read an entry.
enum class WalkErrors { Skip, Stop };

// Visits every entry below `root` (the root itself is not visited) until `visit` returns false.
// With WalkErrors::Stop the first folder that cannot be listed (the root among them) or entry
// that cannot be read ends the walk with "{path}: {cause}"; with Skip such places are left out
// and the walk never fails.
std::expected<void, std::string> walk_tree(const std::filesystem::path& root, FolderLinks links,
                                           WalkErrors errors,
                                           const std::function<bool(const WalkEntry&)>& visit);

}  // namespace nusk
