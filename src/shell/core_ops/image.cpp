/*
 * Turns raw RGBA data or encoded image files into an Image, and an Image back into a GdkPixbuf, a
 * PNG or a smaller Image. Both ways in apply the same size limits, and the encoded one applies
 * them as soon as the decoder announces the dimensions. An Image holds its rows tightly packed at
 * four bytes a pixel, so pixbufs pass through from_pixbuf, which removes any row padding.
 */
#include "shell/core_ops/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

namespace nusk::shell {

namespace {

std::expected<void, std::string> check_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return std::unexpected("the image has no pixels");
  // The sides are tested first, so the product decides only for sides within the limit.
  if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE || width * height > MAX_IMAGE_PIXELS) {
    return std::unexpected("the image is too large: " + std::to_string(width) + " x " +
                           std::to_string(height) + " pixels (at most " +
                           std::to_string(MAX_IMAGE_SIDE) + " a side and " +
                           std::to_string(MAX_IMAGE_PIXELS) + " in all)");
  }
  return {};
}

// Refuses, through the loader's size callback, an image whose header announces too many pixels.
struct SizeGate {
  std::string error;
};

// Runs inside the loader's write or close call, so it can only leave its verdict in the gate for
// image_from_bytes to read. Signs are tested before the casts, since a negative gint would become
// a huge unsigned number.
void on_size(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* gate = static_cast<SizeGate*>(data);
  if (width <= 0 || height <= 0) {
    gate->error = "the image has no pixels";
  } else if (auto ok =
                 check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
             !ok) {
    gate->error = ok.error();
  } else {
    return;
  }
  // A size of nothing makes the format's module stop before it allocates the pixels.
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Copies the pixels, so the caller keeps its own reference to `pixbuf` and must still release it.
Image from_pixbuf(GdkPixbuf* pixbuf) {
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);  // always 4 channels
  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  // Rows are copied one by one because a pixbuf may pad them. At a width of 3, each row gives 12
  // bytes and row 2 lands at offset 24, whatever the stride.
  for (std::uint32_t row = 0; row < image.height; ++row) {
    std::copy_n(pixels + std::size_t(row) * stride, std::size_t{image.width} * 4,
                image.rgba.data() + std::size_t(row) * image.width * 4);
  }
  g_object_unref(rgba);
  return image;
}

}  // namespace

std::expected<Image, std::string> image_from_rgba(std::string rgba, std::uint64_t width,
                                                  std::uint64_t height) {
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
  // The length must match exactly: 2 x 2 pixels need 16 bytes. The size check above comes first,
  // so this product is formed only for accepted dimensions.
  if (rgba.size() != width * height * 4) {
    return std::unexpected("RGBA data of " + std::to_string(rgba.size()) + " bytes for " +
                           std::to_string(width) + " x " + std::to_string(height) +
                           " pixels (it needs " + std::to_string(width * height * 4) + ")");
  }
  return Image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
               std::move(rgba)};
}

std::expected<Image, std::string> image_from_bytes(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected("the image has no bytes");
  if (bytes.size() > MAX_IMAGE_FILE) return std::unexpected("the image file is too large");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Lives on the stack, so the loader that points to it must be released before this function
  // returns.
  SizeGate gate;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &gate);
  GError* error = nullptr;
  // Fed a piece at a time, so that nothing more is decoded once the header was refused.
  constexpr std::size_t PIECE = 64 * 1024;
  bool written = true;
  // 150000 bytes go in as pieces of 65536, 65536 and 18928; the loop ends early on a write error
  // or a refused size.
  for (std::size_t at = 0; written && at < bytes.size() && gate.error.empty(); at += PIECE) {
    const std::size_t n = std::min(PIECE, bytes.size() - at);
    written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n,
                                      &error);
  }
  // A refused size counts as a failed write even when the loader reported success, so close is
  // then not asked for an error.
  written = written && gate.error.empty();
  if (error) g_clear_error(&error);
  // A loader must be closed before its last reference goes. Closing can still decode a short input
  // and call on_size, so the gate is read only afterwards, and its message wins over the
  // decoder's.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  std::string failure = gate.error;
  if (failure.empty() && (!written || !closed)) {
    failure = "the bytes are not an image that can be read";
    if (error) failure += std::string(": ") + error->message;
  }
  if (error) g_error_free(error);
  std::expected<Image, std::string> result = std::unexpected(failure);
  if (failure.empty()) {
    // The loader owns this pixbuf, so it is copied before the loader is released.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      result = from_pixbuf(pixbuf);
    } else {
      result = std::unexpected("the bytes are not an image that can be read");
    }
  }
  g_object_unref(loader);
  return result;
}

// g_bytes_new copies the data, so the pixbuf does not depend on `image` afterwards. The caller
// owns the returned reference.
GdkPixbuf* image_pixbuf(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Returns an empty string when encoding fails. The size is passed along because PNG data contains
// zero bytes.
std::string image_png(const Image& image) {
  GdkPixbuf* pixbuf = image_pixbuf(image);
  gchar* bytes = nullptr;
  gsize size = 0;
  std::string png;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", nullptr, nullptr)) {
    png.assign(bytes, size);
    g_free(bytes);
  }
  g_object_unref(pixbuf);
  return png;
}

// Shrinks so that the longer side fits `max_side`, keeping the proportions; a smaller image comes
// back unchanged and is not enlarged.
Image image_fitted(const Image& image, std::uint32_t max_side) {
  if (image.width <= max_side && image.height <= max_side) return image;
  const double scale = double(max_side) / std::max(image.width, image.height);
  // With a limit of 64, 512 x 4 has a scale of 0.125: the width becomes 64, and the height of 0.5
  // truncates to 0 and is raised to 1, as a pixbuf needs at least one pixel each way.
  const int width = std::max(1, static_cast<int>(image.width * scale));
  const int height = std::max(1, static_cast<int>(image.height * scale));
  GdkPixbuf* full = image_pixbuf(image);
  GdkPixbuf* small = gdk_pixbuf_scale_simple(full, width, height, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  Image fitted = from_pixbuf(small);
  g_object_unref(small);
  return fitted;
}

}  // namespace nusk::shell
