// Standard base64 (RFC 4648 alphabet) for signatures, keys and the bytes that
// pages send in JSON texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// "=" padding required, canonical encodings only: one text for one value.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace fw
