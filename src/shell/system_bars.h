// Colours of the strips around the page on phones; validated and refused here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/args.h"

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

// The page's form of an edge, as its declaration shows it.
inline constexpr std::string_view kEdgeType = "Array<[number, number, number, number]>";

// An edge argument: an array of segments [start, red, green, blue] with a
// numeric start and colour components from 0 to 255. How many segments an
// edge may have is the command's rule (validate_bars), not the reader's.
std::expected<Edge, std::string> read_edge(const fw::Args& args, std::string_view key);

std::expected<Bars, std::string> validate_bars(const Edge& top, const Edge& right, const Edge& bottom,
                                               const Edge& left);

std::expected<void, std::string> native_system_bars(fw::Window& window, const Edge& top, const Edge& right,
                                                    const Edge& bottom, const Edge& left);

}  // namespace shell
