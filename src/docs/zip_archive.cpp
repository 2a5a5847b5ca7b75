/*
 * Reads named entries from a zip archive in memory through libzip. Opening yields an owner of the
 * libzip handle; stream decompresses an entry in 64 KiB buffers and enforces the overall cap, and
 * read collects those pieces into a string under the caller's own cap.
 */
#include "docs/zip_archive.hpp"

#include <zip.h>

namespace nusk::docs {

// zip_discard frees the archive without trying to write anything back.
void ZipArchive::Closer::operator()(zip* archive) const { zip_discard(archive); }

std::expected<ZipArchive, std::string> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer in the caller's hands: libzip neither copies nor frees it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(message);
  }
  zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // The archive takes over the source only when opening succeeds; after a failure it must be
    // freed here.
    zip_source_free(source);
    // Copied before zip_error_fini, which releases the text.
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(message);
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

std::expected<bool, std::string> ZipArchive::stream(
    const std::string& name, const std::function<bool(std::string_view)>& sink) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat(archive_.get(), name.c_str(), 0, &stat) != 0) return false;
  if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != ZIP_CM_STORE &&
      stat.comp_method != ZIP_CM_DEFLATE) {
    return std::unexpected("entry " + name + " uses an unsupported compression method");
  }
  zip_file_t* file = zip_fopen(archive_.get(), name.c_str(), 0);
  if (!file) return false;
  std::size_t total = 0;
  char buffer[65536];
  while (true) {
    const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      std::string message = zip_error_strerror(zip_file_get_error(file));
      zip_fclose(file);
      return std::unexpected(message);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    // Counts the bytes actually unpacked, not the size the archive declares. The test precedes the
    // sink, so the piece that passes the cap is not delivered; exactly 256 MiB is still accepted.
    if (total > MAX_ZIP_ENTRY_BYTES) {
      zip_fclose(file);
      return std::unexpected("entry " + name + " expands to more than 256 MiB");
    }
    // Stopping at the sink's wish still returns true, as for an entry read to its end.
    if (!sink(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
  }
  zip_fclose(file);
  return true;
}

std::expected<std::optional<std::string>, std::string> ZipArchive::read(
    const std::string& name, std::size_t max_bytes) const {
  std::string out;
  bool too_large = false;
  // stream reports an early stop as success, so the flag is what tells an oversized entry from a
  // complete one. The piece that would pass the cap is not stored.
  auto found = stream(name, [&](std::string_view piece) {
    if (out.size() + piece.size() > max_bytes) {
      too_large = true;
      return false;
    }
    out.append(piece);
    return true;
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>();
  if (too_large) {
    return std::unexpected("entry " + name + " expands to more than " +
                           std::to_string(max_bytes >> 20) + " MiB");
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace nusk::docs
