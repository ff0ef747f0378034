// A decoded image: straight (not premultiplied) RGBA, rows top to bottom.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace fw::core {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// PNG or JPEG within the image limits; fails with a reason the page can read.
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace fw::core
