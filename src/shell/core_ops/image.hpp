// Images the page makes (for menu items and tray icons): RGBA pixels, 8 bits a channel, at
// most MAX_IMAGE_SIDE pixels a side and MAX_IMAGE_PIXELS in all, so neither a file's header
// nor a page's numbers decide how much the program allocates. The page's images together hold
// at most MAX_HELD_IMAGE_PIXELS (CoreState keeps the count), and one answer carries at most
// MAX_RGBA_ANSWER of an image's bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace nusk::shell {

inline constexpr std::uint32_t MAX_IMAGE_SIDE = 4096;
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 1u << 22;  // 16 MiB of RGBA
inline constexpr std::size_t MAX_IMAGE_FILE = 16u << 20;
inline constexpr std::uint64_t MAX_HELD_IMAGE_PIXELS = 4 * MAX_IMAGE_PIXELS;  // 64 MiB of RGBA
inline constexpr std::size_t MAX_RGBA_ANSWER = 1u << 20;

// The bytes of the image file at `path` that the page may read (at most MAX_IMAGE_FILE), or
// why not: the program says which folders the page's images may come from.
using ImageFileReader = std::function<std::expected<std::string, std::string>(const std::string&)>;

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

// `image` as a pixbuf of its own pixels (a new reference).
GdkPixbuf* image_pixbuf(const Image& image);
// `image` as the bytes of a PNG file.
std::string image_png(const Image& image);
// `image` made smaller, keeping its shape, so that neither side is above `max_side`; the image
// itself when it is that small already.
Image image_fitted(const Image& image, std::uint32_t max_side);

}  // namespace nusk::shell
