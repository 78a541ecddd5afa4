#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sharecap::testing {

// A picture in 32-bit BGRA, rows packed (4 x width bytes each).
struct BgraPicture {
  int width = 0;
  int height = 0;
  std::shared_ptr<std::vector<std::uint8_t>> pixels;
};

// Reads a binary PPM (P6, 8 bits per channel) and expands it to opaque BGRA; nothing when the
// file cannot be read as one.
inline std::optional<BgraPicture> loadPpmAsBgra(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string magic;
  int maxValue = 0;
  BgraPicture picture;
  file >> magic >> picture.width >> picture.height >> maxValue;
  file.get();
  if (!file || magic != "P6" || maxValue != 255 || picture.width <= 0 || picture.height <= 0) {
    return std::nullopt;
  }
  const auto count =
      static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
  std::vector<char> rgb(count * 3);
  if (!file.read(rgb.data(), static_cast<std::streamsize>(rgb.size()))) return std::nullopt;
  picture.pixels = std::make_shared<std::vector<std::uint8_t>>(count * 4);
  auto& bgra = *picture.pixels;
  for (std::size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
    bgra[j] = static_cast<std::uint8_t>(rgb[i + 2]);
    bgra[j + 1] = static_cast<std::uint8_t>(rgb[i + 1]);
    bgra[j + 2] = static_cast<std::uint8_t>(rgb[i]);
    bgra[j + 3] = 255;
  }
  return picture;
}

}  // namespace sharecap::testing
