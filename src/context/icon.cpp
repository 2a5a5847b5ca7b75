// The default window icon: a rounded slate square holding a light "N", drawn once into
// constant pixels (32 by 32, RGBA, 8 bits per channel).
#include <array>
#include <cstdint>

#include "context/context.hpp"

namespace nusk::context {

namespace {

constexpr int SIDE = 32;

constexpr bool inside_rounded(int x, int y) {
  constexpr int r = 6;
  const int cx = x < r ? r : (x > SIDE - 1 - r ? SIDE - 1 - r : x);
  const int cy = y < r ? r : (y > SIDE - 1 - r ? SIDE - 1 - r : y);
  const int dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}

constexpr bool on_letter(int x, int y) {
  if (y < 8 || y > 23) return false;
  if ((x >= 9 && x <= 11) || (x >= 20 && x <= 22)) return true;  // the two stems
  const int diagonal = 9 + (y - 8) * 13 / 15;                    // the stroke between them
  return x >= diagonal && x <= diagonal + 2;
}

constexpr std::array<std::uint8_t, SIDE * SIDE * 4> draw() {
  std::array<std::uint8_t, SIDE * SIDE * 4> pixels{};
  for (int y = 0; y < SIDE; ++y) {
    for (int x = 0; x < SIDE; ++x) {
      const int at = (y * SIDE + x) * 4;
      if (!inside_rounded(x, y)) continue;  // transparent corner
      const bool letter = on_letter(x, y);
      pixels[at] = letter ? 0xf2 : 0x2d;
      pixels[at + 1] = letter ? 0xf0 : 0x3a;
      pixels[at + 2] = letter ? 0xea : 0x4a;
      pixels[at + 3] = 0xff;
    }
  }
  return pixels;
}

constexpr auto PIXELS = draw();

}  // namespace

shell::Icon default_window_icon() {
  return {SIDE, SIDE,
          std::string_view(reinterpret_cast<const char*>(PIXELS.data()), PIXELS.size())};
}

}  // namespace nusk::context
