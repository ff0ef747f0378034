#include "framework/core/pixels.h"

namespace fw::core {

std::optional<std::vector<std::uint8_t>> argb32_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                          std::uint32_t height) {
  // In 64 bits, so that a claimed size cannot wrap around to the byte count.
  if (static_cast<std::uint64_t>(width) * height * 4 != rgba.size()) return std::nullopt;
  std::vector<std::uint8_t> argb(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  return argb;
}

}  // namespace fw::core
