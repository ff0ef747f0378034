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

// A progressive frame, then `scans` scans with a little entropy-coded data
// each (`data` after each scan header), then the end of the image.
std::vector<std::uint8_t> progressive(std::uint16_t width, std::uint16_t height, std::uint32_t scans,
                                      std::vector<std::uint8_t> data = {0x12, 0x34}) {
  std::vector<std::uint8_t> b{0xff, 0xd8, 0xff, 0xc2, 0, 11, 8};
  for (std::uint16_t v : {height, width}) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  b.insert(b.end(), {1, 1, 0x11, 0});
  for (std::uint32_t i = 0; i < scans; ++i) {
    b.insert(b.end(), {0xff, 0xda, 0, 8, 1, 1, 0, 1, 63, 0});
    b.insert(b.end(), data.begin(), data.end());
  }
  b.insert(b.end(), {0xff, 0xd9});
  return b;
}

// Every scan the decoder reaches is counted, and nothing that only looks
// like a scan marker inside a segment or past the end.
TEST(ImageHeader, CountsTheScansADecoderReaches) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t scans;
  };
  const std::size_t frame = 4;  // the progressive frame's length field
  auto with = [](std::vector<std::uint8_t> b, std::initializer_list<std::uint8_t> more) {
    b.insert(b.end() - 2, more);  // before the end marker
    return b;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"none", progressive(8, 8, 0), 0},
           {"ten", progressive(8, 8, 10), 10},
           // A stuffed FF, restart markers and fill bytes are data, not scans.
           {"stuffed and restarts", progressive(8, 8, 3, {0xff, 0x00, 0xff, 0xd0, 0x55, 0xff, 0xd7}), 3},
           {"fill bytes before a scan", with(progressive(8, 8, 1), {0xff, 0xff, 0xff, 0xda, 0, 2}), 2},
           // A comment holding the bytes of a scan marker is skipped by its length.
           {"scan marker in a comment", with(progressive(8, 8, 1), {0xff, 0xfe, 0, 6, 0xff, 0xda, 0, 2}), 1},
           // Tables between scans, and stray bytes a decoder passes over.
           {"tables between scans", with(progressive(8, 8, 1), {0xff, 0xc4, 0, 3, 0, 7, 7, 0xff, 0xda, 0, 2}), 2},
           {"past the end marker",
            [] {
              auto b = progressive(8, 8, 2);
              b.insert(b.end(), {0xff, 0xda, 0, 2, 0xff, 0xda, 0, 2});
              return b;
            }(),
            2},
           {"scan header cut short",
            [] {
              auto b = progressive(8, 8, 1);
              b.resize(b.size() - 2);
              b.insert(b.end(), {0xff, 0xda, 0});
              return b;
            }(),
            2},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_jpeg_scans(c.bytes, frame), c.scans);
  }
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
           // A decoder draws the image once per scan.
           {"progressive at the largest size", progressive(16384, 1024, 12), ""},
           {"too many scans for its size", progressive(16384, 1024, 2000),
            "the image has 2000 scans; at most 12 are supported for an image of 16384 x 1024 pixels"},
           {"one over for its size", progressive(4096, 1024, 49),
            "the image has 49 scans; at most 48 are supported for an image of 4096 x 1024 pixels"},
           {"many scans of a small image", progressive(64, 64, 100), ""},
           {"too many scans of any size", progressive(1, 1, 101),
            "the image has 101 scans; at most 100 are supported for an image of 1 x 1 pixels"},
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
