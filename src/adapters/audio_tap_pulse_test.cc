// The audio adapter against a private sound server with a null sink: what is
// played on the default sink reaches the sample callback.
#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "adapters/adapters.h"
#include "adapters/testing/services.h"
#include "audio_tap/audio_tap.h"

namespace {

using adapters_testing::Child;
using adapters_testing::SoundServer;

std::atomic<float> g_peak{0.0f};
std::atomic<int> g_blocks{0};
std::atomic<int> g_bad_shape{0};

void measure(const float* samples, size_t frames, int channels, double rate, void*) {
  if (channels != 2 || rate != 48000.0) g_bad_shape.fetch_add(1);
  float peak = 0.0f;
  for (size_t i = 0; i < frames * static_cast<size_t>(channels); ++i) peak = std::max(peak, std::fabs(samples[i]));
  float seen = g_peak.load();
  while (seen < peak && !g_peak.compare_exchange_weak(seen, peak)) {
  }
  g_blocks.fetch_add(1);
}

int thread_count() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return n;
}

// One second of a 1 kHz sine of amplitude 0.5, interleaved float32 stereo.
std::string write_tone(const std::string& dir) {
  std::string path = dir + "/tone.raw";
  std::ofstream out(path, std::ios::binary);
  for (int k = 0; k < 48000; ++k) {
    float v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * k / 48000.0));
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return path;
}

void play(const std::string& file) {
  std::string command =
      "pacat --playback --raw --format=float32le --rate=48000 --channels=2 --device=ornix_test " + file;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, &err, &status, &error));
  EXPECT_EQ(status, 0) << err;
  g_free(err);
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(AudioTapPulse, NoSoundServerFailsWithMinusThreeAndLeavesNothing) {
  g_setenv("PULSE_SERVER", "unix:/nonexistent/ornix/native", TRUE);
  int threads = thread_count();
  EXPECT_EQ(ornix_audio_tap_start(measure, nullptr), -3);
  EXPECT_EQ(thread_count(), threads);
  ornix_audio_tap_stop();  // nothing to stop
  EXPECT_EQ(audio_tap::system_audio_start(),
            std::unexpected(std::string("system audio tap failed to start (OSStatus -3)")));
  audio_tap::system_audio_stop();
  EXPECT_EQ(thread_count(), threads);
}

TEST(AudioTapPulse, MonitorOfTheDefaultSinkCarriesWhatIsPlayed) {
  SoundServer server;
  ASSERT_TRUE(server.start()) << "pulseaudio could not be started";
  ornix_audio_tap_stop();  // without a start: nothing happens
  ASSERT_EQ(ornix_audio_tap_start(measure, nullptr), 0);
  EXPECT_EQ(ornix_audio_tap_start(measure, nullptr), -1);  // one capture at a time

  // Silence: whatever arrives is zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g_peak.load(), 0.0f);

  char dir_pattern[] = "/tmp/ornix-tone-XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  std::string tone = write_tone(dir_pattern);
  play(tone);
  EXPECT_TRUE(eventually([] { return g_peak.load() > 0.4f; }))
      << "peak " << g_peak.load() << " blocks " << g_blocks.load();
  EXPECT_NEAR(g_peak.load(), 0.5f, 0.02f);
  EXPECT_GT(g_blocks.load(), 10);
  EXPECT_EQ(g_bad_shape.load(), 0);

  ornix_audio_tap_stop();
  int blocks = g_blocks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_blocks.load(), blocks);  // nothing after stop
  ornix_audio_tap_stop();

  // The bridge on the real adapter: a second start keeps the capture.
  ASSERT_TRUE(audio_tap::system_audio_start());
  EXPECT_TRUE(audio_tap::system_audio_start());
  play(tone);
  double peak = 0.0;
  EXPECT_TRUE(eventually([&] {
    peak = std::max(peak, audio_tap::system_audio_peak().get<double>());
    return peak > 0.4;
  }));
  EXPECT_NEAR(peak, 0.5, 0.02);
  audio_tap::system_audio_stop();
  audio_tap::system_audio_stop();
  std::filesystem::remove_all(dir_pattern);
}

}  // namespace
