#include "audio_tap/audio_tap.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "audio_tap/audio_tap_internal.h"

namespace audio_tap {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ScriptedTap {
  static inline int starts = 0;
  static inline int stops = 0;
  static inline int32_t status = 0;
  static inline ornix_sample_fn callback = nullptr;
};

class AudioLevel : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedTap::starts = ScriptedTap::stops = 0;
    ScriptedTap::status = 0;
    ScriptedTap::callback = nullptr;
    imp::adapter().start = [](ornix_sample_fn on_samples, void* context) -> int32_t {
      EXPECT_EQ(context, nullptr);
      ++ScriptedTap::starts;
      if (ScriptedTap::status == 0) ScriptedTap::callback = on_samples;
      return ScriptedTap::status;
    };
    imp::adapter().stop = [] { ++ScriptedTap::stops; };
    system_audio_peak();
  }
  void TearDown() override {
    system_audio_stop();
    imp::adapter() = Adapter();
  }
  static void feed(std::vector<float> samples, size_t frames, int channels = 2) {
    imp::capture_cb(samples.data(), frames, channels, 48000.0, nullptr);
  }
};

TEST_F(AudioLevel, CaptureCallbackBlocks) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    size_t frames;
    int channels;
    fw::Json peak;
  };
  const Case cases[] = {
      {"silence", {0.0f, 0.0f, -0.0f, 0.0f}, 2, 2, 0},
      {"full scale negative", {0.25f, -1.0f, 0.5f, 0.0f}, 2, 2, 1},
      {"nan among samples", {0.125f, kNaN, -0.25f, kNaN}, 2, 2, 0.25},
      {"only nan", {kNaN, kNaN}, 1, 2, 0},
      {"infinite sample", {0.5f, -kInf}, 1, 2, nullptr},
      {"frames beyond zero", {0.5f, 0.75f, 0.9f, 0.9f}, 0, 2, 0},
      {"no channels", {0.5f, 0.75f}, 1, 0, 0},
      {"negative channels", {0.5f, 0.75f}, 1, -2, 0},
      {"only the first frames count", {0.1f, 0.2f, 0.9f, 0.9f}, 1, 2, 0.2},
      {"mono", {0.3f}, 1, 1, 0.3},
  };
  for (const auto& c : cases) {
    feed(c.samples, c.frames, c.channels);
    EXPECT_EQ(system_audio_peak(), c.peak) << c.name;
    EXPECT_EQ(system_audio_peak(), fw::Json(0)) << c.name << ": reading resets the peak";
  }
  imp::capture_cb(nullptr, 4, 2, 48000.0, nullptr);
  EXPECT_EQ(system_audio_peak(), fw::Json(0));
}

TEST_F(AudioLevel, FullBlocksFindTheirPeakAtAnyPosition) {
  // A real block is 480 stereo frames; the peak may sit in any lane or in the tail.
  for (size_t position : {0u, 3u, 7u, 8u, 13u, 500u, 956u, 959u}) {
    std::vector<float> block(960, kNaN);
    block[(position + 1) % 960] = 0.125f;
    block[position] = -0.75f;
    feed(block, 480);
    EXPECT_EQ(system_audio_peak(), fw::Json(0.75)) << position;
    block[position] = -kInf;
    feed(block, 480);
    EXPECT_EQ(system_audio_peak(), fw::Json(nullptr)) << position;
  }
  std::vector<float> odd(2 * 241, 0.0f);  // a frame count that is not a multiple of the vector width
  odd.back() = 0.5f;
  feed(odd, 241);
  EXPECT_EQ(system_audio_peak(), fw::Json(0.5));
}

TEST_F(AudioLevel, PeakIsTheLargestAcrossBlocksAndPrintsAsA32BitFloat) {
  feed({0.5f, 0.1f}, 1);
  feed({0.2f, -0.3f}, 1);  // smaller: leaves the peak alone
  EXPECT_EQ(system_audio_peak().dump(), "0.5");
  feed({0.1f, 0.0f}, 1);
  EXPECT_EQ(system_audio_peak().dump(), "0.1");  // not 0.10000000149011612
  feed({0.7f, 0.0f}, 1);
  EXPECT_EQ(system_audio_peak().dump(), "0.7");
}

TEST_F(AudioLevel, StartStopAndStatuses) {
  ScriptedTap::status = -3;
  EXPECT_EQ(system_audio_start(), std::unexpected(std::string("system audio tap failed to start (OSStatus -3)")));
  ScriptedTap::status = 560947818;
  EXPECT_EQ(system_audio_start(),
            std::unexpected(std::string("system audio tap failed to start (OSStatus 560947818)")));
  system_audio_stop();  // never started: the adapter is not asked
  EXPECT_EQ(ScriptedTap::stops, 0);

  ScriptedTap::status = 0;
  ASSERT_TRUE(system_audio_start());
  ASSERT_NE(ScriptedTap::callback, nullptr);
  float block[2] = {0.5f, -0.25f};
  ScriptedTap::callback(block, 1, 2, 48000.0, nullptr);
  // A second start keeps the capture and the peak.
  EXPECT_TRUE(system_audio_start());
  EXPECT_EQ(ScriptedTap::starts, 3);
  EXPECT_EQ(system_audio_peak(), fw::Json(0.5));

  system_audio_stop();
  system_audio_stop();
  EXPECT_EQ(ScriptedTap::stops, 1);

  // A start from idle resets the peak.
  ScriptedTap::callback(block, 1, 2, 48000.0, nullptr);
  ASSERT_TRUE(system_audio_start());
  EXPECT_EQ(system_audio_peak(), fw::Json(0));
}

}  // namespace
}  // namespace audio_tap
