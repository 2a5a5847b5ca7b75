// Reading entries of a zip archive (libzip), with a cap on what one entry may expand to, so a
// small archive cannot make us allocate without bound.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct zip;

namespace nusk::docs {

inline constexpr std::size_t MAX_ZIP_ENTRY_BYTES = 256u << 20;

class ZipArchive {
 public:
  // Opens the archive; the error is the archive reader's message ("Not a zip archive").
  static std::expected<ZipArchive, std::string> open(const std::filesystem::path& path);

  // The entry named exactly `name`, whole, or none when it is missing or cannot be opened; an
  // error while reading it, or an entry larger than MAX_ZIP_ENTRY_BYTES, is an error text.
  std::expected<std::optional<std::string>, std::string> read(const std::string& name) const;

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  std::unique_ptr<zip, Closer> archive_;
};

}  // namespace nusk::docs
