// The audio adapter against a private sound server with null sinks: what is
// played on the default sink reaches the sample callback, also after the
// default sink changes, the captured sink goes away or the server restarts;
// and the capture never reads a source that is not an output's monitor.
#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include "adapters/adapters.h"
#include "adapters/testing/services.h"
#include "audio_tap/audio_tap.h"
#include "framework/json.h"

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

// Standard output of a command that must succeed.
std::string run(const std::string& command) {
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  bool spawned = g_spawn_command_line_sync(command.c_str(), &out, &err, &status, &error);
  EXPECT_TRUE(spawned) << command;
  EXPECT_EQ(status, 0) << command << ": " << (err != nullptr ? err : "");
  std::string text = out != nullptr ? out : "";
  g_free(out);
  g_free(err);
  g_clear_error(&error);
  return text;
}

void play(const std::string& file, const std::string& sink = "ornix_test") {
  run("pacat --playback --raw --format=float32le --rate=48000 --channels=2 --device=" + sink + " " + file);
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

// The sources that this process's record streams read, as the server sees
// them: name and whether the source is an output's monitor.
struct Source {
  std::string name;
  bool monitor;
};
std::vector<Source> captured_sources() {
  fw::Json outputs = fw::Json::parse(run("pactl --format=json list source-outputs"));
  fw::Json sources = fw::Json::parse(run("pactl --format=json list sources"));
  std::vector<Source> found;
  for (const auto& output : outputs) {
    if (output["properties"].value("application.name", "") != "ORNIX Chat") continue;
    for (const auto& source : sources) {
      if (source["index"] != output["source"]) continue;
      found.push_back({source["name"], source["properties"].value("device.class", "") == "monitor"});
    }
  }
  return found;
}

bool capturing(const std::string& source) {
  auto found = captured_sources();
  return found.size() == 1 && found[0].name == source && found[0].monitor;
}

// Two outputs and a microphone that always hears a tone of amplitude 0.5:
// a capture that strays onto it shows at once.
class AudioTapFollows : public ::testing::Test {
 protected:
  AudioTapFollows()
      : server({"module-null-sink sink_name=ornix_a rate=48000 channels=2",
                "module-null-sink sink_name=ornix_b rate=48000 channels=2",
                "module-sine-source source_name=ornix_mic rate=48000 frequency=440"}) {}
  void SetUp() override {
    ASSERT_TRUE(server.start()) << "pulseaudio could not be started";
    run("pactl set-default-sink ornix_a");
    run("pactl set-default-source ornix_mic");
    ASSERT_NE(mkdtemp(dir), nullptr);
    tone = write_tone(dir);
  }
  void TearDown() override {
    ornix_audio_tap_stop();
    std::filesystem::remove_all(dir);
  }

  // Plays the tone on `sink` and expects the capture to see it.
  void expect_tone_through(const std::string& sink) {
    g_peak.store(0.0f);
    play(tone, sink);
    EXPECT_TRUE(eventually([] { return g_peak.load() > 0.4f; })) << "peak " << g_peak.load() << " via " << sink;
    EXPECT_NEAR(g_peak.load(), 0.5f, 0.02f);
  }

  // For a while, nothing but silence reaches the callback and every stream
  // reads a monitor.
  void expect_only_monitors_and_silence(std::chrono::milliseconds span) {
    g_peak.store(0.0f);
    auto end = std::chrono::steady_clock::now() + span;
    std::string strayed;
    while (strayed.empty() && std::chrono::steady_clock::now() < end) {
      for (const auto& source : captured_sources())
        if (!source.monitor) strayed = source.name;
    }
    EXPECT_EQ(strayed, "") << "the capture read a source that is no output's monitor";
    EXPECT_EQ(g_peak.load(), 0.0f) << "the capture heard the microphone";
  }

  SoundServer server;
  char dir[32] = "/tmp/ornix-tone-XXXXXX";
  std::string tone;
};

TEST_F(AudioTapFollows, DefaultSinkChangesAndRemovedSinks) {
  ASSERT_EQ(ornix_audio_tap_start(measure, nullptr), 0);
  EXPECT_TRUE(capturing("ornix_a.monitor"));
  expect_tone_through("ornix_a");

  // The user picks another output: the capture moves with the default.
  run("pactl set-default-sink ornix_b");
  ASSERT_TRUE(eventually([] { return capturing("ornix_b.monitor"); }, std::chrono::seconds(60)));
  expect_tone_through("ornix_b");

  // The captured output is unplugged: the stream ends rather than moving to
  // the microphone, and the next default output is taken.
  run("pactl unload-module module-null-sink");  // both outputs go
  expect_only_monitors_and_silence(std::chrono::milliseconds(1500));
  EXPECT_TRUE(captured_sources().empty());

  // An output that appears later is found without a new start.
  run("pactl load-module module-null-sink sink_name=ornix_c rate=48000 channels=2");
  ASSERT_TRUE(eventually([] { return capturing("ornix_c.monitor"); }, std::chrono::seconds(60)));
  expect_tone_through("ornix_c");
  EXPECT_EQ(g_bad_shape.load(), 0);
}

TEST_F(AudioTapFollows, UnpluggedOutputNeverTurnsIntoTheMicrophone) {
  ASSERT_EQ(ornix_audio_tap_start(measure, nullptr), 0);
  EXPECT_TRUE(capturing("ornix_a.monitor"));
  // Unloads only the captured sink; the other one becomes the default.
  std::string module_a;
  for (const auto& sink : fw::Json::parse(run("pactl --format=json list sinks")))
    if (sink.value("name", "") == "ornix_a") module_a = sink["owner_module"].dump();
  ASSERT_FALSE(module_a.empty());
  run("pactl unload-module " + module_a);
  expect_only_monitors_and_silence(std::chrono::milliseconds(1500));
  ASSERT_TRUE(eventually([] { return capturing("ornix_b.monitor"); }, std::chrono::seconds(60)));
  expect_tone_through("ornix_b");
}

TEST_F(AudioTapFollows, ServerRestartsAreFollowedWithOneLoopThread) {
  ASSERT_EQ(ornix_audio_tap_start(measure, nullptr), 0);
  int threads = thread_count();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    server.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few failed attempts while it is away
    ASSERT_TRUE(server.start());
    run("pactl set-default-sink ornix_b");
    ASSERT_TRUE(eventually([] { return capturing("ornix_b.monitor"); }, std::chrono::seconds(60)));
    expect_tone_through("ornix_b");
    EXPECT_EQ(thread_count(), threads);
  }
}

TEST_F(AudioTapFollows, StalledServerEndsTheStartAndLeavesNothing) {
  int threads = thread_count();
  server.pause();
  // Bounded: a server that never answers fails the start like a missing one.
  EXPECT_EQ(ornix_audio_tap_start(measure, nullptr), -3);
  EXPECT_EQ(thread_count(), threads);
  server.resume();
  ASSERT_EQ(ornix_audio_tap_start(measure, nullptr), 0);
  expect_tone_through("ornix_a");
}

// Ends a record stream as a volume control does (pactl has no such command).
bool kill_source_output(std::uint32_t index) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "ornix-test-control");
  bool killed = false;
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    while ((state = pa_context_get_state(context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
      pa_mainloop_iterate(loop, 1, nullptr);
    if (state == PA_CONTEXT_READY) {
      pa_operation* op = pa_context_kill_source_output(
          context, index, [](pa_context*, int success, void* out) { *static_cast<bool*>(out) = success != 0; },
          &killed);
      while (op != nullptr && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_mainloop_iterate(loop, 1, nullptr);
      if (op != nullptr) pa_operation_unref(op);
    }
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return killed;
}

TEST_F(AudioTapFollows, AStreamKilledFromOutsideIsOpenedAgainOnTheMonitor) {
  ASSERT_EQ(ornix_audio_tap_start(measure, nullptr), 0);
  auto ours = [] {
    std::vector<std::string> found;
    for (const auto& output : fw::Json::parse(run("pactl --format=json list source-outputs")))
      if (output["properties"].value("application.name", "") == "ORNIX Chat") found.push_back(output["index"].dump());
    return found;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto before = ours();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_TRUE(kill_source_output(static_cast<std::uint32_t>(std::stoul(before[0]))));
    // A new stream, on the monitor again, never on the microphone.
    ASSERT_TRUE(eventually(
        [&] {
          auto now = ours();
          return now.size() == 1 && now[0] != before[0] && capturing("ornix_a.monitor");
        },
        std::chrono::seconds(60)));
    expect_tone_through("ornix_a");
  }
}

TEST_F(AudioTapFollows, AServerThatGoesAwayDuringTheStartFailsItCleanly) {
  int threads = thread_count();
  server.pause();
  std::atomic<int32_t> status{1};
  std::thread starting([&] { status.store(ornix_audio_tap_start(measure, nullptr)); });
  // The start has its loop thread and waits for the server.
  ASSERT_TRUE(eventually([&] { return thread_count() > threads + 1; }, std::chrono::seconds(60)));
  server.kill();
  ASSERT_TRUE(server.start());
  starting.join();
  EXPECT_EQ(status.load(), -3);
  EXPECT_EQ(thread_count(), threads);
  ASSERT_EQ(ornix_audio_tap_start(measure, nullptr), 0);
  expect_tone_through("ornix_a");

  // A server that stalls while capturing never holds up the stop.
  server.pause();
  ornix_audio_tap_stop();
  EXPECT_EQ(thread_count(), threads);
  server.resume();
  ASSERT_EQ(ornix_audio_tap_start(measure, nullptr), 0);
  expect_tone_through("ornix_a");
}

}  // namespace
