/*
 * Reads the colour strips for the four screen edges from a command's JSON, checks them and packs
 * them into flat arrays, then refuses to paint them on this platform. read_edge checks each
 * segment's shape and colour range. validate_bars enforces the segment count, clamps starts and
 * appends the edges in the order top, right, bottom, left, with one count per edge.
 * native_system_bars validates first, so bad edges report their own error and only valid ones get
 * the platform refusal.
 */
#include "shell/system_bars.h"

#include <algorithm>

#include "framework/try.h"

namespace shell {

namespace {

// Per-edge segment limit; the error text in validate_bars spells out the same bounds, so both
// change together.
constexpr std::size_t kMaxSegments = 64;

// Packs the three 8-bit channels as 0xRRGGBB, so the top byte is always zero; red 1, green 2, blue
// 3 gives 65536 + 512 + 3 = 0x010203.
std::uint32_t pack(const Segment& s) {
  return static_cast<std::uint32_t>(s.red) * 65536u + static_cast<std::uint32_t>(s.green) * 256u +
         static_cast<std::uint32_t>(s.blue);
}

}  // namespace

std::expected<Edge, std::string> read_edge(const fw::Args& args, std::string_view key) {
  const fw::Json& v = *ORNIX_TRY(args.json(key));
  // An absent key arrives as null and is reported as missing rather than as a wrong type.
  if (v.is_null()) return std::unexpected(args.error(key, "command is missing the required key"));
  if (!v.is_array()) return std::unexpected(args.error(key, "expected an array of segments"));
  Edge edge;
  edge.reserve(v.size());
  for (const auto& segment : v) {
    if (!segment.is_array() || segment.size() != 4)
      return std::unexpected(
          args.error(key, "each segment must be an array of four numbers [start, red, green, blue]"));
    // Any number is accepted here, even negative or above 1; validate_bars clamps it later.
    if (!segment[0].is_number()) return std::unexpected(args.error(key, "segment start must be a number"));
    Segment s{.start = segment[0].get<double>()};
    // Pointers let one loop fill the channels in order: element i + 1 goes to channel i.
    std::uint8_t* channels[3] = {&s.red, &s.green, &s.blue};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& c = segment[i + 1];
      // Only unsigned integers pass, and the bound of 255 keeps the narrowing cast below exact.
      if (!c.is_number_unsigned() || c.get<std::uint64_t>() > 255)
        return std::unexpected(args.error(key, "colour components must be integers from 0 to 255, found " + c.dump()));
      *channels[i] = static_cast<std::uint8_t>(c.get<std::uint64_t>());
    }
    edge.push_back(s);
  }
  return edge;
}

std::expected<Bars, std::string> validate_bars(const Edge& top, const Edge& right, const Edge& bottom,
                                               const Edge& left) {
  Bars bars;
  const Edge* edges[] = {&top, &right, &bottom, &left};
  for (std::size_t e = 0; e < 4; ++e) {
    const Edge& edge = *edges[e];
    // One bad edge fails the whole call, whichever of the four it is.
    if (edge.empty() || edge.size() > kMaxSegments) return std::unexpected("an edge needs 1 to 64 segments");
    double previous = 0;
    for (std::size_t i = 0; i < edge.size(); ++i) {
      // The first segment always starts at the edge's beginning; later ones
      // never go back and never past the end.
      const double start = i == 0 ? 0.0 : std::clamp(edge[i].start, previous, 1.0);
      // starts and colors grow in step, so index i in both is the same segment, and counts mark
      // where each edge's run ends. A top edge of 0.3, 0.7, 0.4, 1.5 yields 0, 0.7, 0.7, 1.
      bars.starts.push_back(start);
      bars.colors.push_back(pack(edge[i]));
      previous = start;
    }
    bars.counts[e] = static_cast<std::uint32_t>(edge.size());
  }
  return bars;
}

// The window goes unused; validating first means invalid edges return their own message.
std::expected<void, std::string> native_system_bars(fw::Window&, const Edge& top, const Edge& right, const Edge& bottom,
                                                    const Edge& left) {
  ORNIX_TRY(validate_bars(top, right, bottom, left));
  return std::unexpected("system bars are only painted on iOS");
}

}  // namespace shell
