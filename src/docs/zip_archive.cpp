#include "docs/zip_archive.hpp"

#include <zip.h>

namespace nusk::docs {

void ZipArchive::Closer::operator()(zip* archive) const { zip_discard(archive); }

std::expected<ZipArchive, std::string> ZipArchive::open(const std::filesystem::path& path) {
  int code = 0;
  zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(message);
  }
  return ZipArchive(archive);
}

std::expected<std::optional<std::string>, std::string> ZipArchive::read(
    const std::string& name) const {
  zip_file_t* file = zip_fopen(archive_.get(), name.c_str(), 0);
  if (!file) return std::optional<std::string>();
  std::string out;
  char buffer[65536];
  while (true) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      std::string message = zip_error_strerror(zip_file_get_error(file));
      zip_fclose(file);
      return std::unexpected(message);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > MAX_ZIP_ENTRY_BYTES) {
      zip_fclose(file);
      return std::unexpected("entry " + name + " expands to more than 256 MiB");
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  zip_fclose(file);
  return std::optional<std::string>(std::move(out));
}

}  // namespace nusk::docs
