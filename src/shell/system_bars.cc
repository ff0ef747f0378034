#include "shell/system_bars.h"

#include <algorithm>

namespace shell {

namespace {

constexpr std::size_t kMaxSegments = 64;

std::uint32_t pack(const Segment& s) {
  return static_cast<std::uint32_t>(s.red) * 65536u + static_cast<std::uint32_t>(s.green) * 256u +
         static_cast<std::uint32_t>(s.blue);
}

}  // namespace

std::expected<Bars, std::string> validate_bars(const Edge& top, const Edge& right, const Edge& bottom,
                                               const Edge& left) {
  Bars bars;
  const Edge* edges[] = {&top, &right, &bottom, &left};
  for (std::size_t e = 0; e < 4; ++e) {
    const Edge& edge = *edges[e];
    if (edge.empty() || edge.size() > kMaxSegments) return std::unexpected("an edge needs 1 to 64 segments");
    double previous = 0;
    for (std::size_t i = 0; i < edge.size(); ++i) {
      // The first segment always starts at the edge's beginning; later ones
      // never go back and never past the end.
      const double start = i == 0 ? 0.0 : std::clamp(edge[i].start, previous, 1.0);
      bars.starts.push_back(start);
      bars.colors.push_back(pack(edge[i]));
      previous = start;
    }
    bars.counts[e] = static_cast<std::uint32_t>(edge.size());
  }
  return bars;
}

std::expected<void, std::string> native_system_bars(fw::Window&, const Edge& top, const Edge& right, const Edge& bottom,
                                                    const Edge& left) {
  if (auto bars = validate_bars(top, right, bottom, left); !bars) return std::unexpected(bars.error());
  return std::unexpected("system bars are only painted on iOS");
}

}  // namespace shell
