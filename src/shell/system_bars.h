// Colours of the strips around the page on phones; validated and refused here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "framework/app.h"

namespace shell {

struct Segment {
  double start = 0;
  std::uint8_t red = 0, green = 0, blue = 0;
};
using Edge = std::vector<Segment>;

struct Bars {
  std::vector<double> starts;
  std::vector<std::uint32_t> colors;
  std::array<std::uint32_t, 4> counts{};
};

std::expected<Bars, std::string> validate_bars(const Edge& top, const Edge& right, const Edge& bottom,
                                               const Edge& left);

std::expected<void, std::string> native_system_bars(fw::Window& window, const Edge& top, const Edge& right,
                                                    const Edge& bottom, const Edge& left);

}  // namespace shell
