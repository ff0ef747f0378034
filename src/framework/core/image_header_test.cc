#include "framework/core/image_header.h"

#include <gtest/gtest.h>

namespace fw::core {
namespace {

std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> b{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});  // depth, colour type, …, CRC
  b.insert(b.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82});
  return b;
}

// SOI, an APP0 segment, then a baseline frame header.
std::vector<std::uint8_t> jpeg(std::uint16_t width, std::uint16_t height) {
  std::vector<std::uint8_t> b{0xff, 0xd8, 0xff, 0xe0, 0, 4, 'J', 'F', 0xff, 0xc0, 0, 11, 8};
  for (std::uint16_t v : {height, width}) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  b.insert(b.end(), {1, 1, 0x11, 0, 0xff, 0xd9});  // one component, then the end of the image
  return b;
}

TEST(ImageHeader, ReadsTheClaimedSizeAndRefusesWhatTheLimitsExclude) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: accepted
  };
  auto truncated = png(1, 1);
  truncated.resize(20);
  auto no_end = png(1, 1);
  no_end.resize(no_end.size() - 12);
  // A chunk whose length runs past the data.
  auto long_chunk = png(1, 1);
  const std::uint8_t idat[] = {0x7f, 0, 0, 0, 'I', 'D', 'A', 'T'};
  long_chunk.insert(long_chunk.begin() + 33, std::begin(idat), std::end(idat));
  auto jpeg_no_end = jpeg(10, 10);
  jpeg_no_end.resize(jpeg_no_end.size() - 2);
  // An end marker before the frame (a thumbnail's) does not end the image.
  auto thumbnail_end = std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0xe1, 0, 4, 0xff, 0xd9};
  auto frame = jpeg(10, 10);
  thumbnail_end.insert(thumbnail_end.end(), frame.begin() + 8, frame.end() - 2);
  auto sos_first = std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0xda, 0, 2};
  auto short_segment = std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0xe0, 0, 1};
  auto jpeg_cut = jpeg(10, 10);
  jpeg_cut.resize(14);
  for (const auto& c : std::initializer_list<Case>{
           {"png", png(640, 480), ""},
           {"jpeg", jpeg(1920, 1080), ""},
           {"largest", png(4096, 4096), ""},
           {"1 GB claim", png(16384, 16384),
            "the image is 16384 x 16384 pixels; at most 16384 on a side and 16777216 in all are supported"},
           {"wide", png(100000, 1),
            "the image is 100000 x 1 pixels; at most 16384 on a side and 16777216 in all are supported"},
           {"negative in the format", png(0x80000000u, 1), "invalid PNG header"},
           {"zero", png(0, 5), "invalid PNG header"},
           {"truncated png", truncated, "truncated PNG header"},
           {"jpeg without height", jpeg(10, 0), "invalid JPEG header"},
           {"jpeg data before frame", sos_first, "invalid JPEG header"},
           {"jpeg segment length 1", short_segment, "invalid JPEG header"},
           {"truncated jpeg", jpeg_cut, "truncated JPEG header"},
           {"png without its end", no_end, "truncated PNG image"},
           {"png chunk past the end", long_chunk, "truncated PNG image"},
           {"jpeg without its end", jpeg_no_end, "truncated JPEG image"},
           {"jpeg ended only by a thumbnail", thumbnail_end, "truncated JPEG image"},
           {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "unsupported image format (PNG and JPEG are supported)"},
           {"empty", {}, "unsupported image format (PNG and JPEG are supported)"},
       }) {
    SCOPED_TRACE(c.name);
    auto header = read_image_header(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(header.has_value()) << header.error();
    } else {
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(header.error(), c.error);
    }
  }
  auto header = read_image_header(jpeg(1920, 1080));
  EXPECT_EQ(header->format, ImageFormat::Jpeg);
  EXPECT_EQ(header->width, 1920u);
  EXPECT_EQ(header->height, 1080u);
}

}  // namespace
}  // namespace fw::core
