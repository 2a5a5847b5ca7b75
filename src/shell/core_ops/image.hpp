// Images the page makes (for menu items and tray icons): RGBA pixels, 8 bits a channel, at
// most MAX_IMAGE_SIDE pixels a side and MAX_IMAGE_PIXELS in all, so neither a file's header
// nor a page's numbers decide how much the program allocates.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace nusk::shell {

inline constexpr std::uint32_t MAX_IMAGE_SIDE = 4096;
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 1u << 22;  // 16 MiB of RGBA
inline constexpr std::size_t MAX_IMAGE_FILE = 16u << 20;

struct Image {
  std::uint32_t width = 0, height = 0;
  std::string rgba;  // width * height * 4 bytes, rows top to bottom
};

// From RGBA pixels; the byte count must be exactly width * height * 4.
std::expected<Image, std::string> image_from_rgba(std::string rgba, std::uint64_t width,
                                                  std::uint64_t height);
// From the bytes of a PNG, JPEG, ICO or other file GdkPixbuf reads; its size is read from the
// header and refused before any pixel is decoded when it is too large.
std::expected<Image, std::string> image_from_bytes(std::string_view bytes);
// From a file, read through the bounded reader (regular files only, MAX_IMAGE_FILE at most).
std::expected<Image, std::string> image_from_path(const std::filesystem::path& path);

// `image` as a pixbuf of its own pixels (a new reference).
GdkPixbuf* image_pixbuf(const Image& image);
// `image` as the bytes of a PNG file.
std::string image_png(const Image& image);
// `image` made smaller, keeping its shape, so that neither side is above `max_side`; the image
// itself when it is that small already.
Image image_fitted(const Image& image, std::uint32_t max_side);

}  // namespace nusk::shell
