/*
 * Tests the segment-count limits of validate_bars and the error order of native_system_bars with a
 * table of cases, then traces start clamping and colour packing on fixed edges.
 */
#include "shell/system_bars.h"

#include <gtest/gtest.h>

#include "framework/testing/fake_app.h"

namespace shell {
namespace {

// Builds n identical segments, all starting at 0, with colour 0x010203.
Edge plain(std::size_t segments) { return Edge(segments, Segment{.start = 0, .red = 1, .green = 2, .blue = 3}); }

TEST(SystemBars, ValidationTable) {
  struct Case {
    const char* what;
    Edge top, right, bottom, left;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"one segment each", plain(1), plain(1), plain(1), plain(1), ""},
      {"64 segments", plain(64), plain(1), plain(1), plain(1), ""},
      {"65 segments", plain(1), plain(65), plain(1), plain(1), "an edge needs 1 to 64 segments"},
      {"empty top", {}, plain(1), plain(1), plain(1), "an edge needs 1 to 64 segments"},
      {"empty left", plain(1), plain(1), plain(1), {}, "an edge needs 1 to 64 segments"},
  };
  for (const auto& c : cases) {
    auto bars = validate_bars(c.top, c.right, c.bottom, c.left);
    EXPECT_EQ(bars.has_value(), c.error.empty()) << c.what;
    if (!bars) {
      EXPECT_EQ(bars.error(), c.error) << c.what;
    }
    // Every case also goes through native_system_bars: valid edges must still fail with the
    // platform message, and invalid ones with the validation message.
    fw::testing::FakeWindow window("main");
    auto answer = native_system_bars(window, c.top, c.right, c.bottom, c.left);
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error(), c.error.empty() ? "system bars are only painted on iOS" : c.error) << c.what;
  }
}

TEST(SystemBars, StartsAreNormalisedAndColoursPacked) {
  // First start forced to 0; 0.7 kept; 0.4 raised to the previous 0.7; 1.5 lowered to 1.
  const Edge top = {{.start = 0.3, .red = 255, .green = 0, .blue = 0},
                    {.start = 0.7, .red = 0, .green = 255, .blue = 0},
                    {.start = 0.4, .red = 0, .green = 0, .blue = 255},
                    {.start = 1.5, .red = 1, .green = 2, .blue = 3}};
  // The first start becomes 0 and -1 is raised to 0, while the colours pack to 0 and 0xFFFFFF.
  const Edge right = {{.start = -2, .red = 0, .green = 0, .blue = 0},
                      {.start = -1, .red = 255, .green = 255, .blue = 255}};
  auto bars = validate_bars(top, right, plain(1), plain(2));
  ASSERT_TRUE(bars.has_value());
  EXPECT_EQ(bars->starts, (std::vector<double>{0, 0.7, 0.7, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bars->colors, (std::vector<std::uint32_t>{0xFF0000, 0x00FF00, 0x0000FF, 0x010203, 0, 0xFFFFFF, 0x010203,
                                                      0x010203, 0x010203}));
  // The counts 4 + 2 + 1 + 2 = 9 match the length of starts and colors.
  EXPECT_EQ(bars->counts, (std::array<std::uint32_t, 4>{4, 2, 1, 2}));
}

}  // namespace
}  // namespace shell
