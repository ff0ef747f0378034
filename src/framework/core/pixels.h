// Pixel layouts that platform services want instead of the RGBA rows pages
// and the image decoder use. Pure, so every odd image is a row of a table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fw::core {

// RGBA rows (four bytes a pixel, red first, alpha last) as ARGB32 in network
// byte order, the StatusNotifierItem icon format: alpha first, then red, green
// and blue. None when the bytes are not `width` × `height` pixels.
std::optional<std::vector<std::uint8_t>> argb32_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                          std::uint32_t height);

}  // namespace fw::core
