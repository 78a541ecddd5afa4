#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "ppm_picture.h"

namespace sharecap::testing {

// A desktop as a screen shows one, made the same way each time: a gradient background, windows
// with borders, title bars and lines of small dark glyphs on white (the sharp edges of text), and
// a photo-like area of smooth waves with grain. Opaque BGRA.
inline BgraPicture makeScreenPicture(int width, int height) {
  BgraPicture picture{width, height,
                      std::make_shared<std::vector<std::uint8_t>>(
                          static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)};
  auto& pixels = *picture.pixels;
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  const auto put = [&](int x, int y, int r, int g, int b) {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
    pixels[at] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    pixels[at + 1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
    pixels[at + 2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
    pixels[at + 3] = 255;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) put(x, y, 30 + y * 60 / height, 60 + y * 90 / height, 110);
  }
  const auto fill = [&](int left, int top, int w, int h, int r, int g, int b) {
    for (int y = std::max(top, 0); y < std::min(top + h, height); ++y) {
      for (int x = std::max(left, 0); x < std::min(left + w, width); ++x) put(x, y, r, g, b);
    }
  };
  for (int window = 0; window < 6; ++window) {
    const int left = window * width / 7 + 20;
    const int top = (window % 3) * height / 4 + 30;
    const int w = width / 3;
    const int h = height / 2;
    fill(left - 1, top - 1, w + 2, h + 2, 40, 40, 40);
    fill(left, top, w, 24, 60 + window * 25, 90, 160 - window * 15);
    fill(left, top + 24, w, h - 24, 250, 250, 250);
    for (int line = top + 34; line + 12 < top + h; line += 18) {
      for (int x = left + 8; x + 8 < left + w - 8; x += 9) {
        if (next() % 7 == 0) continue;  // a space between words
        for (int dy = 0; dy < 12; ++dy) {
          for (int dx = 0; dx < 7; ++dx) {
            if (x + dx < width && line + dy < height && next() % 3 == 0)
              put(x + dx, line + dy, 20, 20, 30);
          }
        }
      }
    }
  }
  const int photoLeft = width * 3 / 5;
  const int photoTop = height * 3 / 5;
  for (int y = photoTop; y < height - 20; ++y) {
    for (int x = photoLeft; x < width - 20; ++x) {
      const double wave = std::sin(x * 0.031) * std::cos(y * 0.017) * 80.0;
      const int grain = static_cast<int>(next() % 24);
      put(x, y, 120 + static_cast<int>(wave) + grain, 140 - static_cast<int>(wave / 2) + grain,
          90 + grain);
    }
  }
  return picture;
}

// The reference encoding of `picture`, by libjpeg-turbo's own cjpeg with TurboJPEG's settings
// (quality 70, 4:2:0, its default fast integer DCT, the standard Huffman tables); nothing, with
// `why` set, when cjpeg is missing or fails.
inline std::optional<std::vector<std::uint8_t>> referenceJpeg(const BgraPicture& picture,
                                                              std::string& why) {
  std::string ppm =
      "P6\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n255\n";
  const auto& pixels = *picture.pixels;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    ppm += static_cast<char>(pixels[i + 2]);
    ppm += static_cast<char>(pixels[i + 1]);
    ppm += static_cast<char>(pixels[i]);
  }
  TempDir dir;
  const std::string path = dir.write("screen.ppm", ppm);
  const auto result = runProcess(
      {"/usr/bin/cjpeg", "-quality", "70", "-sample", "2x2,1x1,1x1", "-dct", "fast", path}, {}, {},
      milliseconds(30000));
  if (!result.exited || result.status != 0 || result.out.empty()) {
    why = "/usr/bin/cjpeg (libjpeg-turbo-progs, which scripts/setup.sh test installs) failed: " +
          result.err;
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(result.out.begin(), result.out.end());
}

}  // namespace sharecap::testing
