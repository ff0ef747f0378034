/*
 * Table test of argb32_from_rgba. Each row names a case, gives RGBA bytes and a claimed size, and
 * the ARGB bytes expected, or nullopt when the size and the byte count disagree.
 */
#include "framework/core/pixels.h"

#include <gtest/gtest.h>

namespace fw::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Pixels, RgbaBecomesArgbInNetworkOrderOrNothingWhenTheSizeLies) {
  struct Case {
    const char* what;
    Bytes rgba;
    std::uint32_t width, height;
    std::optional<Bytes> argb;
  };
  // In the wrapping rows, 0x40000000 × 4 pixels of four bytes each wraps a 32-bit byte count. 2^31
  // × 2^31 × 4 wraps a 64-bit count to 0, which the empty buffer would match if bytes rather than
  // pixels were compared.
  const Case cases[] = {
      {"one opaque red pixel", {255, 0, 0, 255}, 1, 1, Bytes{255, 255, 0, 0}},
      {"translucent colour keeps every channel", {1, 2, 3, 4}, 1, 1, Bytes{4, 1, 2, 3}},
      {"two rows of one pixel", {10, 20, 30, 0, 40, 50, 60, 128}, 1, 2, Bytes{0, 10, 20, 30, 128, 40, 50, 60}},
      {"a row of two pixels", {10, 20, 30, 0, 40, 50, 60, 128}, 2, 1, Bytes{0, 10, 20, 30, 128, 40, 50, 60}},
      {"no pixels at all", {}, 0, 0, Bytes{}},
      {"a byte short", {1, 2, 3}, 1, 1, std::nullopt},
      {"more bytes than pixels", {1, 2, 3, 4, 5, 6, 7, 8}, 1, 1, std::nullopt},
      {"a size whose byte count wraps in 32 bits", {1, 2, 3, 4}, 0x40000000u, 4, std::nullopt},
      {"a size whose byte count wraps in 64 bits", {}, 0x80000000u, 0x80000000u, std::nullopt},
      {"the largest size there is", {1, 2, 3, 4}, 0xFFFFFFFFu, 0xFFFFFFFFu, std::nullopt},
      {"zero width with bytes", {1, 2, 3, 4}, 0, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(argb32_from_rgba(c.rgba, c.width, c.height), c.argb);
  }
}

}  // namespace
}  // namespace fw::core
