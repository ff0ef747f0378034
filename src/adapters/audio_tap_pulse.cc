// The level of the system's audio output through the sound server's client
// API (PulseAudio, or PipeWire's pulse server): a record stream on the
// monitor of the default sink, interleaved float32 stereo.
//
// The stream's read callback runs on the threaded main loop's own thread and
// hands each block to the sample callback without taking a lock or
// allocating; start and stop, called from the main thread, own everything else.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <pulse/pulseaudio.h>

#include "adapters/adapters.h"

namespace {

constexpr int kChannels = 2;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrameBytes = sizeof(float) * kChannels;
// Blocks of 10 ms: the page polls the peak, so short fragments keep it current.
constexpr std::uint32_t kFragmentBytes = 480 * kFrameBytes;
constexpr std::size_t kScratchFloats = 16384;
constexpr auto kSetupTimeout = std::chrono::seconds(5);

struct Tap {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::string monitor;
  bool sink_info_done = false;
  // Holds samples whose address is not float-aligned; sized once at start.
  std::unique_ptr<float[]> scratch;
};

std::mutex g_setup_mutex;  // start and stop only; never on the sample path
Tap g_tap;
std::atomic<ornix_sample_fn> g_cb{nullptr};
std::atomic<void*> g_ctx{nullptr};

void deliver(const float* samples, std::size_t frames) {
  ornix_sample_fn cb = g_cb.load(std::memory_order_acquire);
  if (cb != nullptr && frames > 0) cb(samples, frames, kChannels, static_cast<double>(kRate), g_ctx.load());
}

void on_read(pa_stream* stream, std::size_t, void*) {
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data null) carries no samples; it is only dropped.
    if (data != nullptr) {
      std::size_t frames = bytes / kFrameBytes;
      if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
        deliver(static_cast<const float*>(data), frames);
      } else {
        const auto* bytes_in = static_cast<const unsigned char*>(data);
        const std::size_t chunk_frames = kScratchFloats / kChannels;
        for (std::size_t done = 0; done < frames; done += chunk_frames) {
          std::size_t n = frames - done < chunk_frames ? frames - done : chunk_frames;
          std::memcpy(g_tap.scratch.get(), bytes_in + done * kFrameBytes, n * kFrameBytes);
          deliver(g_tap.scratch.get(), n);
        }
      }
    }
    pa_stream_drop(stream);
  }
}

void on_context_state(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void on_stream_state(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* loop) {
  if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) g_tap.monitor = info->monitor_source_name;
  if (eol != 0) {
    g_tap.sink_info_done = true;
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
}

// Waits (with the loop locked) until `ready` holds or the time is up.
template <typename Ready>
bool wait_locked(Ready ready) {
  auto deadline = std::chrono::steady_clock::now() + kSetupTimeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Woken by the state callbacks; the time event below bounds every wait.
    pa_threaded_mainloop_wait(g_tap.loop);
  }
  return true;
}

void wake_periodically(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  timeval next{};
  pa_gettimeofday(&next);
  pa_timeval_add(&next, 100 * PA_USEC_PER_MSEC);
  api->time_restart(event, &next);
}

int32_t server_error() {
  int code = g_tap.context != nullptr ? pa_context_errno(g_tap.context) : PA_ERR_UNKNOWN;
  return code > 0 ? -code : -static_cast<int32_t>(PA_ERR_UNKNOWN);
}

void teardown() {
  if (g_tap.loop != nullptr) {
    pa_threaded_mainloop_lock(g_tap.loop);
    if (g_tap.stream != nullptr) {
      pa_stream_set_read_callback(g_tap.stream, nullptr, nullptr);
      pa_stream_set_state_callback(g_tap.stream, nullptr, nullptr);
      pa_stream_disconnect(g_tap.stream);
      pa_stream_unref(g_tap.stream);
      g_tap.stream = nullptr;
    }
    if (g_tap.context != nullptr) {
      pa_context_set_state_callback(g_tap.context, nullptr, nullptr);
      pa_context_disconnect(g_tap.context);
      pa_context_unref(g_tap.context);
      g_tap.context = nullptr;
    }
    pa_threaded_mainloop_unlock(g_tap.loop);
    pa_threaded_mainloop_stop(g_tap.loop);
    pa_threaded_mainloop_free(g_tap.loop);
    g_tap.loop = nullptr;
  }
  g_tap.monitor.clear();
  g_tap.sink_info_done = false;
  g_tap.scratch.reset();
  // The stream is gone, so no block can reach the callback any more.
  g_cb.store(nullptr, std::memory_order_release);
  g_ctx.store(nullptr);
}

int32_t start_locked() {
  g_tap.scratch = std::make_unique<float[]>(kScratchFloats);
  g_tap.loop = pa_threaded_mainloop_new();
  if (g_tap.loop == nullptr) return -static_cast<int32_t>(PA_ERR_INTERNAL);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(g_tap.loop);
  g_tap.context = pa_context_new(api, "ORNIX Chat");
  if (g_tap.context == nullptr) return -static_cast<int32_t>(PA_ERR_INTERNAL);
  pa_context_set_state_callback(g_tap.context, on_context_state, g_tap.loop);
  // No autospawn: without a running sound server there is nothing to measure.
  if (pa_context_connect(g_tap.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return -3;
  if (pa_threaded_mainloop_start(g_tap.loop) < 0) return -static_cast<int32_t>(PA_ERR_INTERNAL);

  pa_threaded_mainloop_lock(g_tap.loop);
  timeval first{};
  pa_gettimeofday(&first);
  pa_timeval_add(&first, 100 * PA_USEC_PER_MSEC);
  pa_time_event* ticker = api->time_new(api, &first, wake_periodically, g_tap.loop);
  auto result = [&](int32_t status) {
    if (ticker != nullptr) api->time_free(ticker);
    pa_threaded_mainloop_unlock(g_tap.loop);
    return status;
  };

  bool connected = wait_locked([] {
    pa_context_state_t state = pa_context_get_state(g_tap.context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!connected || pa_context_get_state(g_tap.context) != PA_CONTEXT_READY) return result(-3);

  pa_operation* op = pa_context_get_sink_info_by_name(g_tap.context, "@DEFAULT_SINK@", on_sink_info, g_tap.loop);
  if (op == nullptr) return result(server_error());
  bool answered = wait_locked([] { return g_tap.sink_info_done; });
  pa_operation_unref(op);
  if (!answered) return result(-static_cast<int32_t>(PA_ERR_TIMEOUT));
  if (g_tap.monitor.empty()) return result(-static_cast<int32_t>(PA_ERR_NOENTITY));

  pa_sample_spec format{.format = PA_SAMPLE_FLOAT32NE, .rate = kRate, .channels = static_cast<std::uint8_t>(kChannels)};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  g_tap.stream = pa_stream_new(g_tap.context, "System audio level", &format, &map);
  if (g_tap.stream == nullptr) return result(server_error());
  pa_stream_set_state_callback(g_tap.stream, on_stream_state, g_tap.loop);
  pa_stream_set_read_callback(g_tap.stream, on_read, nullptr);
  pa_buffer_attr attr{.maxlength = static_cast<std::uint32_t>(-1),
                      .tlength = static_cast<std::uint32_t>(-1),
                      .prebuf = static_cast<std::uint32_t>(-1),
                      .minreq = static_cast<std::uint32_t>(-1),
                      .fragsize = kFragmentBytes};
  if (pa_stream_connect_record(g_tap.stream, g_tap.monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    return result(server_error());
  bool settled = wait_locked([] {
    pa_stream_state_t state = pa_stream_get_state(g_tap.stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!settled) return result(-static_cast<int32_t>(PA_ERR_TIMEOUT));
  if (pa_stream_get_state(g_tap.stream) != PA_STREAM_READY) return result(server_error());
  return result(0);
}

}  // namespace

extern "C" {

int32_t ornix_audio_tap_start(ornix_sample_fn on_samples, void* context) {
  std::lock_guard lock(g_setup_mutex);
  if (g_tap.loop != nullptr) return -1;
  g_ctx.store(context);
  g_cb.store(on_samples, std::memory_order_release);
  int32_t status = start_locked();
  if (status != 0) teardown();
  return status;
}

void ornix_audio_tap_stop(void) {
  std::lock_guard lock(g_setup_mutex);
  teardown();
}

}  // extern "C"
