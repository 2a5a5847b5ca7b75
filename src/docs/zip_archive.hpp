// Reading entries of a zip archive held in memory (libzip). Only stored and deflated entries
// are read: deflate expands at most about a thousandfold, so what a small archive can make us
// read stays small; other methods are refused. An entry is read whole up to a cap, or in
// pieces.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct zip;

namespace nusk::docs {

inline constexpr std::size_t MAX_ZIP_ENTRY_BYTES = 256u << 20;

class ZipArchive {
 public:
  // Opens the archive in `bytes`, which must outlive it; the error is the archive reader's
  // message ("Not a zip archive").
  static std::expected<ZipArchive, std::string> open(std::string_view bytes);

  // The entry named exactly `name`, whole, or none when it is missing or cannot be opened; an
  // error while reading it, an entry larger than `max_bytes` or of another compression method
  // is an error text.
  std::expected<std::optional<std::string>, std::string> read(
      const std::string& name, std::size_t max_bytes = MAX_ZIP_ENTRY_BYTES) const;

  // Hands the entry's bytes to `sink` piece by piece until it returns false or the entry ends
  // (MAX_ZIP_ENTRY_BYTES at most). False when the entry is missing; errors as for read.
  std::expected<bool, std::string> stream(const std::string& name,
                                          const std::function<bool(std::string_view)>& sink) const;

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  std::unique_ptr<zip, Closer> archive_;
};

}  // namespace nusk::docs
