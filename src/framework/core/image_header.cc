#include "framework/core/image_header.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "framework/try.h"

namespace fw::core {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }

// The chunks must run, length by length, up to the IEND chunk.
bool png_complete(std::span<const std::uint8_t> b) {
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::uint64_t length = be32(b, at);
    if (b[at + 4] == 'I' && b[at + 5] == 'E' && b[at + 6] == 'N' && b[at + 7] == 'D') return true;
    at += 12 + length;
  }
  return false;
}

// The end-of-image marker follows the frame; the markers of a thumbnail in
// an earlier segment do not count.
bool jpeg_complete(std::span<const std::uint8_t> b, std::size_t frame) {
  for (std::size_t i = b.size(); i >= frame + 2; --i) {
    if (b[i - 2] == 0xff && b[i - 1] == 0xd9) return true;
  }
  return false;
}

std::expected<ImageHeader, std::string> png_header(std::span<const std::uint8_t> b) {
  // The IHDR chunk comes first: length 13, type, width, height.
  if (b.size() < 24) return std::unexpected("truncated PNG header");
  if (be32(b, 8) != 13 || b[12] != 'I' || b[13] != 'H' || b[14] != 'D' || b[15] != 'R')
    return std::unexpected("invalid PNG header");
  std::uint32_t width = be32(b, 16), height = be32(b, 20);
  // Zero and values above 2^31 - 1 are invalid in the format itself.
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu)
    return std::unexpected("invalid PNG header");
  return ImageHeader{.format = ImageFormat::Png, .width = width, .height = height};
}

bool is_frame_marker(std::uint8_t m) {
  // SOF0 to SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

std::expected<ImageHeader, std::string> jpeg_header(std::span<const std::uint8_t> b) {
  std::size_t i = 2;  // after SOI
  for (;;) {
    if (i >= b.size()) return std::unexpected("truncated JPEG header");
    if (b[i] != 0xff) return std::unexpected("invalid JPEG header");
    while (i < b.size() && b[i] == 0xff) ++i;  // fill bytes
    if (i >= b.size()) return std::unexpected("truncated JPEG header");
    const std::uint8_t marker = b[i++];
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no segment
    if (marker == 0xd8 || marker == 0xd9 || marker == 0xda || marker == 0x00)
      return std::unexpected("invalid JPEG header");  // no frame before the data
    if (i + 2 > b.size()) return std::unexpected("truncated JPEG header");
    const std::uint32_t length = be16(b, i);
    if (length < 2) return std::unexpected("invalid JPEG header");
    if (is_frame_marker(marker)) {
      if (length < 8) return std::unexpected("invalid JPEG header");
      if (i + 7 > b.size()) return std::unexpected("truncated JPEG header");
      const std::uint32_t height = be16(b, i + 3), width = be16(b, i + 5);
      // A height of 0 defers it to a later marker, which the decoders do not
      // all agree on; such files are refused.
      if (width == 0 || height == 0) return std::unexpected("invalid JPEG header");
      return ImageHeader{.format = ImageFormat::Jpeg, .width = width, .height = height, .frame = i};
    }
    i += length;
  }
}

// How many scans an image of this size may have.
std::uint64_t scan_limit(std::uint64_t pixels) {
  return std::min<std::uint64_t>(kMaxJpegScans, std::max<std::uint64_t>(1, kMaxDecodePixels / pixels));
}

}  // namespace

std::uint32_t count_jpeg_scans(std::span<const std::uint8_t> b, std::size_t frame) {
  std::uint32_t scans = 0;
  std::size_t i = frame;  // at the frame segment's length
  if (i + 2 > b.size()) return 0;
  i += be16(b, i);
  while (i + 1 < b.size()) {
    if (b[i] != 0xff) {
      ++i;  // entropy-coded data, or stray bytes a decoder skips
      continue;
    }
    const std::uint8_t marker = b[i + 1];
    if (marker == 0xff) {
      ++i;  // a fill byte before the marker
      continue;
    }
    i += 2;
    // A stuffed zero in the data, a restart marker or a marker without a segment.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;
    if (marker == 0xd9) break;
    if (marker == 0xda && scans < UINT32_MAX) ++scans;
    if (i + 2 > b.size()) break;
    i += std::max<std::uint32_t>(2, be16(b, i));
  }
  return scans;
}

std::string_view image_format_name(ImageFormat format) { return format == ImageFormat::Png ? "png" : "jpeg"; }

std::expected<void, std::string> check_image_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return std::unexpected("the image has no pixels");
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
    return std::unexpected("the image is " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels; at most " + std::to_string(kMaxImageSide) + " on a side and " +
                           std::to_string(kMaxImagePixels) + " in all are supported");
  return {};
}

std::expected<ImageHeader, std::string> read_image_header(std::span<const std::uint8_t> bytes) {
  std::expected<ImageHeader, std::string> header =
      std::unexpected("unsupported image format (PNG and JPEG are supported)");
  if (bytes.size() >= kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin()))
    header = png_header(bytes);
  else if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff)
    header = jpeg_header(bytes);
  if (!header) return header;
  ORNIX_TRY(check_image_size(header->width, header->height));
  if (header->format == ImageFormat::Png && !png_complete(bytes)) return std::unexpected("truncated PNG image");
  if (header->format == ImageFormat::Jpeg && !jpeg_complete(bytes, header->frame))
    return std::unexpected("truncated JPEG image");
  if (header->format == ImageFormat::Jpeg) {
    header->scans = count_jpeg_scans(bytes, header->frame);
    const std::uint64_t pixels = std::uint64_t{header->width} * header->height;
    if (const auto limit = scan_limit(pixels); header->scans > limit)
      return std::unexpected("the image has " + std::to_string(header->scans) + " scans; at most " +
                             std::to_string(limit) + " are supported for an image of " + std::to_string(header->width) +
                             " x " + std::to_string(header->height) + " pixels");
  }
  return header;
}

}  // namespace fw::core
