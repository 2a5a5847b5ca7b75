// The built front end, embedded in the program at build time: each file compressed with
// Brotli under its path ("/index.html"), and the hash sources that the content security policy
// grants to the inline scripts of the HTML pages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk::frontend {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  std::string_view mime;
  std::string_view compressed;  // Brotli
  std::size_t size = 0;         // bytes once decompressed
};

struct EmbeddedAssets {
  std::vector<EmbeddedAsset> files;             // sorted by path
  std::vector<std::string_view> global_hashes;  // "'sha256-…'", for every HTML page
};

// Every embedded file; built once, never changed.
const EmbeddedAssets& embedded_assets();

// The entry at `path` ("/index.html"), or none.
const EmbeddedAsset* find_entry(std::string_view path);

// The decompressed bytes of the file at `path`, or none when no such file is embedded (or its
// bytes do not decompress to their recorded size).
std::optional<std::string> read_asset(std::string_view path);

// The hash sources for the HTML page at `path`: the page's own (none in this build) followed
// by the global ones.
std::vector<std::string> hash_sources(std::string_view path);

}  // namespace nusk::frontend
