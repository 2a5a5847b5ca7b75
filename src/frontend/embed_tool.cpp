// Build step: writes a C++ source that holds every file of the built front end compressed with
// Brotli, keyed by its path ("/index.html"), with its media type, and the content-security-policy
// hash sources of the inline scripts of its HTML pages.
//
//   nusk_embed_assets DIST_DIR OUTPUT.cpp
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/sha256.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::fprintf(stderr, "nusk_embed_assets: compression failed\n");
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string media_type(const fs::path& path) {
  static const std::map<std::string, std::string> TYPES = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},      {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"},   {".txt", "text/plain"}};
  auto found = TYPES.find(path.extension().string());
  return found == TYPES.end() ? "application/octet-stream" : found->second;
}

std::string hex_to_bytes(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The "'sha256-…'" sources of the inline scripts (a <script> without a src attribute).
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> hashes;
  std::size_t at = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    const auto tag_end = html.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string tag = html.substr(at, tag_end - at);
    const auto close = html.find("</script>", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) {
      const std::string body = html.substr(tag_end + 1, close - tag_end - 1);
      if (!body.empty()) {
        hashes.push_back("'sha256-" + nusk::base64_encode(hex_to_bytes(nusk::sha256_hex(body))) +
                         "'");
      }
    }
    at = close;
  }
  return hashes;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nusk_embed_assets DIST_DIR OUTPUT.cpp\n");
    return 2;
  }
  const fs::path dist = argv[1];
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), dist));
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "nusk_embed_assets: %s holds no files\n", argv[1]);
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from the built front end; do not edit.\n"
      << "#include \"frontend/assets.hpp\"\n\nnamespace nusk::frontend {\nnamespace {\n";
  std::ostringstream entries;
  std::vector<std::string> global_hashes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string data = read_file(dist / files[i]);
    const std::string packed = compress(data);
    out << "const unsigned char asset_" << i << "[] = {";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      if (b % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
    }
    out << "0};\n";
    const std::string path = "/" + files[i].generic_string();
    entries << "      {" << quoted(path) << ", " << quoted(media_type(files[i]))
            << ", {reinterpret_cast<const char*>(asset_" << i << "), " << packed.size() << "}, "
            << data.size() << "},\n";
    if (files[i].extension() == ".html") {
      for (auto& hash : inline_script_hashes(data)) global_hashes.push_back(hash);
    }
  }
  out << "}  // namespace\n\nconst EmbeddedAssets& embedded_assets() {\n"
      << "  static const EmbeddedAssets assets = {\n    {\n"
      << entries.str() << "    },\n    {";
  for (const auto& hash : global_hashes) out << quoted(hash) << ", ";
  out << "},\n  };\n  return assets;\n}\n\n}  // namespace nusk::frontend\n";

  const fs::path output = argv[2];
  const std::string text = out.str();
  if (fs::exists(output) && read_file(output) == text) return 0;  // keep the timestamp
  std::ofstream(output, std::ios::binary) << text;
  return 0;
}
