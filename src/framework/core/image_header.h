// What an image claims before any decoder sees it: its format and size, read
// from the first bytes. Pages hand over images whose headers may claim
// gigapixels; the claim is checked against the limits before a decoder
// allocates anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace fw::core {

enum class ImageFormat : std::uint8_t { Png, Jpeg };

struct ImageHeader {
  ImageFormat format;
  std::uint32_t width;
  std::uint32_t height;
  std::size_t frame = 0;  // where a JPEG's frame header is
  // A JPEG's scans (each SOS segment after the frame). The decoder draws the
  // whole image once per scan, so its work is the pixels times the scans;
  // a progressive encoder writes about ten, a hostile file thousands.
  std::uint32_t scans = 0;
};

// Encoded images larger than this are refused unread.
inline constexpr std::size_t kMaxImageBytes = 16u * 1024u * 1024u;
inline constexpr std::uint32_t kMaxImageSide = 16384;
// 64 MiB of RGBA pixels.
inline constexpr std::uint64_t kMaxImagePixels = 16u * 1024u * 1024u;
// What one decode may cost, in pixels drawn: twelve passes over the largest
// image (a few seconds on a slow machine, on a worker). Scans beyond that
// are refused, and never more than kMaxJpegScans, which no encoder's
// progression comes near.
inline constexpr std::uint64_t kMaxDecodePixels = 12 * kMaxImagePixels;
inline constexpr std::uint32_t kMaxJpegScans = 100;

// The decoder's name for the format ("png", "jpeg").
std::string_view image_format_name(ImageFormat format);

// Fails with "unsupported image format (PNG and JPEG are supported)",
// "truncated PNG header", "truncated JPEG header", "invalid PNG header",
// "invalid JPEG header", a too-large text such as "the image is 100000 x 1
// pixels; at most 16384 on a side and 16777216 in all are supported", or
// "truncated PNG image" / "truncated JPEG image" when the data ends before
// the image does (decoders leave such pixels unwritten, which would hand
// the page whatever memory held before), or "the image has 2000 scans; at
// most 12 are supported for an image of 16384 x 1024 pixels".
std::expected<ImageHeader, std::string> read_image_header(std::span<const std::uint8_t> bytes);

// The scans of the JPEG whose frame header is at `frame`: every SOS marker
// a decoder can reach, found as it finds them (segments skipped by their
// length, entropy-coded data read up to the next marker, stray bytes
// between segments passed over), up to the end-of-image marker. Never fewer
// than the decoder will see.
std::uint32_t count_jpeg_scans(std::span<const std::uint8_t> bytes, std::size_t frame);

// The same limits for sizes a decoder reports.
std::expected<void, std::string> check_image_size(std::uint64_t width, std::uint64_t height);

}  // namespace fw::core
