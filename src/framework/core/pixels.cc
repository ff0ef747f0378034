#include "framework/core/pixels.h"

namespace fw::core {

std::optional<std::vector<std::uint8_t>> argb32_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                          std::uint32_t height) {
  // Pixels first: width × height always fits in 64 bits, four bytes of each
  // may not (2^31 × 2^31 × 4 wraps to 0, which an empty buffer would match).
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (rgba.size() % 4 != 0 || pixels != rgba.size() / 4) return std::nullopt;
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
