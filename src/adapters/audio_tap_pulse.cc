// The level of the system's audio output through the sound server's client
// API (PulseAudio, or PipeWire's pulse server): a record stream on the
// monitor of the default sink, interleaved float32 stereo.
//
// The capture follows the desktop as it changes. When the default sink
// changes, it moves to the new sink's monitor. The stream is pinned to the
// monitor it opened: when that sink goes away the server ends the stream
// instead of moving it (an unpinned stream would land on the default source,
// a microphone), and the next default sink is taken. Before a stream's first
// block counts, its source is checked to be the monitor of the sink asked
// for. When the server goes away (a restart of PulseAudio or PipeWire), the
// tap reconnects until it is back.
//
// All of that runs in the server's callbacks on the threaded main loop's own
// thread, with the loop's lock held. The stream's read callback runs there
// too and hands each block to the sample callback without taking a lock of
// ours or allocating. Start and stop own the loop; start waits, bounded, for
// the first outcome and is never called on the main thread by the shell.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <pulse/pulseaudio.h>

#include "adapters/adapters.h"
#include "framework/log.h"

namespace {

constexpr std::string_view kTarget = "ornix_chat_lib::audio_tap";
constexpr int kChannels = 2;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrameBytes = sizeof(float) * kChannels;
// Blocks of 10 ms: the page polls the peak, so short fragments keep it current.
constexpr std::uint32_t kFragmentBytes = 480 * kFrameBytes;
constexpr std::size_t kScratchFloats = 16384;
// A connection that is not ready by then counts as lost: a stalled server.
constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;
// How long start waits for the capture to run or fail; longer than the
// connection's own limit, for a busy machine's slow answers after it.
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr pa_usec_t kReconnectDelay = 1 * PA_USEC_PER_SEC;
// After a stream ended on its own, before the default sink is looked up
// again; the server's change events usually come sooner.
constexpr pa_usec_t kResolveDelay = 1 * PA_USEC_PER_SEC;

enum class Retry : std::uint8_t { None, Resolve, Reconnect };

// Every field but the outcome is touched only with the loop's lock held: in
// the loop's callbacks, or by start and stop after taking it.
struct Tap {
  pa_threaded_mainloop* loop = nullptr;
  pa_mainloop_api* api = nullptr;
  pa_context* context = nullptr;
  bool connected = false;  // the context is ready
  pa_time_event* connect_timer = nullptr;
  pa_time_event* retry_timer = nullptr;
  Retry retry = Retry::None;
  // The latest look-up of the default sink; answers to older ones are stale.
  std::uintptr_t lookup = 0;
  std::uintptr_t lookup_answered = 0;

  pa_stream* stream = nullptr;
  std::uintptr_t stream_serial = 0;
  bool verified = false;  // the stream's source is the monitor of `sink`
  std::string sink;       // the sink whose monitor the stream reads
  std::uint32_t sink_index = PA_INVALID_INDEX;
  std::string measured;  // the sink last verified, for the log
  // Holds samples whose address is not float-aligned; sized once at start.
  std::unique_ptr<float[]> scratch;

  // The first outcome, which start waits for: 0 once a verified stream runs.
  std::mutex outcome_mutex;
  std::condition_variable outcome_set;
  std::optional<int32_t> outcome;
};

std::mutex g_control;  // start and stop only; never on the sample path
Tap g_tap;
std::atomic<ornix_sample_fn> g_cb{nullptr};
std::atomic<void*> g_ctx{nullptr};

// Serial numbers travel as the callbacks' user data; they are only compared.
void* token(std::uintptr_t serial) { return reinterpret_cast<void*>(serial); }  // NOLINT(performance-no-int-to-ptr)
std::uintptr_t serial_of(void* token) { return reinterpret_cast<std::uintptr_t>(token); }

int32_t status_of(int code) { return code > 0 ? -code : -static_cast<int32_t>(PA_ERR_UNKNOWN); }
int32_t server_error() { return status_of(g_tap.context != nullptr ? pa_context_errno(g_tap.context) : 0); }

// Sink names come from the server; the log gets them in a harmless form.
std::string printable(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 200)) out.push_back(c > ' ' && c < 0x7F ? c : '?');
  return out;
}

// Records the first outcome; later calls change nothing.
void report(int32_t status) {
  std::lock_guard lock(g_tap.outcome_mutex);
  if (g_tap.outcome) return;
  g_tap.outcome = status;
  g_tap.outcome_set.notify_all();
}

bool running() {
  std::lock_guard lock(g_tap.outcome_mutex);
  return g_tap.outcome == 0;
}

bool decided() {
  std::lock_guard lock(g_tap.outcome_mutex);
  return g_tap.outcome.has_value();
}

void cancel(pa_time_event*& timer) {
  if (timer == nullptr) return;
  g_tap.api->time_free(timer);
  timer = nullptr;
}

void arm(pa_time_event*& timer, pa_usec_t delay, pa_time_event_cb_t on_time) {
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, delay);
  if (timer != nullptr)
    g_tap.api->time_restart(timer, &when);
  else
    timer = g_tap.api->time_new(g_tap.api, &when, on_time, nullptr);
}

void deliver(const float* samples, std::size_t frames) {
  ornix_sample_fn cb = g_cb.load(std::memory_order_acquire);
  if (cb != nullptr && frames > 0) cb(samples, frames, kChannels, static_cast<double>(kRate), g_ctx.load());
}

void on_read(pa_stream* stream, std::size_t, void*) {
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data null) carries no samples; it is only dropped. Nothing
    // counts before the source is known to be a monitor.
    if (data != nullptr && g_tap.verified) {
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

void close_stream() {
  if (g_tap.stream == nullptr) return;
  pa_stream_set_read_callback(g_tap.stream, nullptr, nullptr);
  pa_stream_set_state_callback(g_tap.stream, nullptr, nullptr);
  pa_stream_set_moved_callback(g_tap.stream, nullptr, nullptr);
  pa_stream_disconnect(g_tap.stream);
  pa_stream_unref(g_tap.stream);
  g_tap.stream = nullptr;
  g_tap.verified = false;
  g_tap.sink.clear();
  g_tap.sink_index = PA_INVALID_INDEX;
}

void close_context() {
  close_stream();
  cancel(g_tap.connect_timer);
  g_tap.connected = false;
  if (g_tap.context == nullptr) return;
  pa_context_set_state_callback(g_tap.context, nullptr, nullptr);
  pa_context_set_subscribe_callback(g_tap.context, nullptr, nullptr);
  pa_context_disconnect(g_tap.context);
  pa_context_unref(g_tap.context);
  g_tap.context = nullptr;
}

void connect();
void resolve();

void on_retry(pa_mainloop_api*, pa_time_event*, const timeval*, void*) {
  Retry what = g_tap.retry;
  g_tap.retry = Retry::None;
  if (what == Retry::Reconnect) connect();
  if (what == Retry::Resolve) resolve();
}

void schedule(Retry what, pa_usec_t delay) {
  // A pending reconnect looks the sink up anyway once connected.
  if (g_tap.retry == Retry::Reconnect) return;
  g_tap.retry = what;
  arm(g_tap.retry_timer, delay, on_retry);
}

// Before the first outcome every failure is the outcome; afterwards the tap
// only ever waits and tries again.
void connection_lost() {
  bool was_connected = g_tap.connected;
  close_context();
  if (!running()) {
    report(-3);
    return;
  }
  if (was_connected) {
    fw::log::info(kTarget, "system audio: the sound server went away; reconnecting");
    g_tap.measured.clear();  // the log says again what is measured once it is back
  }
  schedule(Retry::Reconnect, kReconnectDelay);
}

void stream_failed(int32_t status) {
  close_stream();
  if (!decided()) {
    report(status);
    return;
  }
  schedule(Retry::Resolve, kResolveDelay);
}

// No default sink, or it vanished while being looked up: the server's events
// say when there is one again.
void no_sink() {
  close_stream();
  if (!decided()) report(-static_cast<int32_t>(PA_ERR_NOENTITY));
}

void on_source_info(pa_context* context, const pa_source_info* info, int eol, void* serial) {
  if (context != g_tap.context || g_tap.stream == nullptr || serial_of(serial) != g_tap.stream_serial) return;
  if (g_tap.verified) return;
  if (eol == 0 && info != nullptr && info->monitor_of_sink != PA_INVALID_INDEX &&
      info->monitor_of_sink == g_tap.sink_index) {
    g_tap.verified = true;
    if (g_tap.measured != g_tap.sink) {
      g_tap.measured = g_tap.sink;
      fw::log::info(kTarget, "system audio: measuring the output " + printable(g_tap.sink));
    }
    report(0);
    return;
  }
  // Anything but the monitor asked for is never read.
  if (eol == 0) fw::log::warn(kTarget, "system audio: the stream did not land on an output's monitor");
  stream_failed(-static_cast<int32_t>(PA_ERR_NOENTITY));
}

void on_stream_state(pa_stream* stream, void*) {
  if (stream != g_tap.stream) return;
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    pa_operation* op = pa_context_get_source_info_by_index(g_tap.context, pa_stream_get_device_index(stream),
                                                           on_source_info, token(g_tap.stream_serial));
    if (op == nullptr) {
      stream_failed(server_error());
      return;
    }
    pa_operation_unref(op);
  } else if (!PA_STREAM_IS_GOOD(state)) {
    // Pinned: when its sink goes away, the server ends the stream.
    stream_failed(server_error());
  }
}

void on_moved(pa_stream* stream, void*) {
  if (stream != g_tap.stream) return;
  // A pinned stream is never moved; should a server do it anyway, the stream ends.
  stream_failed(-static_cast<int32_t>(PA_ERR_NOENTITY));
}

void open_stream(const char* sink, std::uint32_t sink_index, const char* monitor) {
  close_stream();
  pa_sample_spec format{.format = PA_SAMPLE_FLOAT32NE, .rate = kRate, .channels = static_cast<std::uint8_t>(kChannels)};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  g_tap.stream = pa_stream_new(g_tap.context, "System audio level", &format, &map);
  if (g_tap.stream == nullptr) {
    stream_failed(server_error());
    return;
  }
  ++g_tap.stream_serial;
  g_tap.sink = sink;
  g_tap.sink_index = sink_index;
  pa_stream_set_state_callback(g_tap.stream, on_stream_state, nullptr);
  pa_stream_set_moved_callback(g_tap.stream, on_moved, nullptr);
  pa_stream_set_read_callback(g_tap.stream, on_read, nullptr);
  pa_buffer_attr attr{.maxlength = static_cast<std::uint32_t>(-1),
                      .tlength = static_cast<std::uint32_t>(-1),
                      .prebuf = static_cast<std::uint32_t>(-1),
                      .minreq = static_cast<std::uint32_t>(-1),
                      .fragsize = kFragmentBytes};
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(g_tap.stream, monitor, &attr, flags) < 0) stream_failed(server_error());
}

void on_sink_info(pa_context* context, const pa_sink_info* info, int eol, void* lookup) {
  if (context != g_tap.context || serial_of(lookup) != g_tap.lookup || g_tap.lookup_answered == g_tap.lookup) return;
  g_tap.lookup_answered = g_tap.lookup;
  if (eol == 0 && info != nullptr && info->name != nullptr && info->monitor_source_name != nullptr)
    open_stream(info->name, info->index, info->monitor_source_name);
  else
    no_sink();
}

void on_server_info(pa_context* context, const pa_server_info* info, void* lookup) {
  if (context != g_tap.context || serial_of(lookup) != g_tap.lookup) return;
  const char* name = info != nullptr ? info->default_sink_name : nullptr;
  if (name == nullptr || *name == '\0') {
    g_tap.lookup_answered = g_tap.lookup;
    no_sink();
    return;
  }
  if (g_tap.stream != nullptr && g_tap.sink == name) {
    g_tap.lookup_answered = g_tap.lookup;
    return;
  }
  pa_operation* op = pa_context_get_sink_info_by_name(context, name, on_sink_info, lookup);
  if (op == nullptr) {
    connection_lost();
    return;
  }
  pa_operation_unref(op);
}

// Looks up the default sink and captures its monitor, unless it already does.
void resolve() {
  if (g_tap.context == nullptr || !g_tap.connected) return;
  ++g_tap.lookup;
  pa_operation* op = pa_context_get_server_info(g_tap.context, on_server_info, token(g_tap.lookup));
  if (op == nullptr) {
    connection_lost();
    return;
  }
  pa_operation_unref(op);
}

void on_server_event(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void*) {
  if (context != g_tap.context) return;
  auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    resolve();  // the default sink may have changed
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE && index == g_tap.sink_index) {
      close_stream();
      resolve();
    } else if (type == PA_SUBSCRIPTION_EVENT_NEW && g_tap.stream == nullptr) {
      resolve();
    }
  }
}

void on_context_state(pa_context* context, void*) {
  if (context != g_tap.context) return;
  pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    cancel(g_tap.connect_timer);
    g_tap.connected = true;
    if (running()) fw::log::info(kTarget, "system audio: reconnected to the sound server");
    pa_context_set_subscribe_callback(context, on_server_event, nullptr);
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
    resolve();
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    connection_lost();
  }
}

void on_connect_timeout(pa_mainloop_api*, pa_time_event*, const timeval*, void*) {
  cancel(g_tap.connect_timer);
  if (!g_tap.connected) connection_lost();
}

void connect() {
  close_context();
  g_tap.context = pa_context_new(g_tap.api, "ORNIX Chat");
  if (g_tap.context == nullptr) {
    connection_lost();
    return;
  }
  pa_context* context = g_tap.context;
  pa_context_set_state_callback(context, on_context_state, nullptr);
  arm(g_tap.connect_timer, kConnectTimeout, on_connect_timeout);
  // No autospawn: without a running sound server there is nothing to measure.
  // An unreachable server may fail the context inside this call already.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && g_tap.context == context)
    connection_lost();
}

void teardown() {
  if (g_tap.loop != nullptr) {
    pa_threaded_mainloop_lock(g_tap.loop);
    cancel(g_tap.retry_timer);
    g_tap.retry = Retry::None;
    close_context();
    pa_threaded_mainloop_unlock(g_tap.loop);
    pa_threaded_mainloop_stop(g_tap.loop);
    pa_threaded_mainloop_free(g_tap.loop);
    g_tap.loop = nullptr;
    g_tap.api = nullptr;
  }
  g_tap.measured.clear();
  g_tap.scratch.reset();
  {
    std::lock_guard lock(g_tap.outcome_mutex);
    g_tap.outcome.reset();
  }
  // The stream is gone, so no block can reach the callback any more.
  g_cb.store(nullptr, std::memory_order_release);
  g_ctx.store(nullptr);
}

int32_t start_locked() {
  g_tap.scratch = std::make_unique<float[]>(kScratchFloats);
  g_tap.loop = pa_threaded_mainloop_new();
  if (g_tap.loop == nullptr) return -static_cast<int32_t>(PA_ERR_INTERNAL);
  g_tap.api = pa_threaded_mainloop_get_api(g_tap.loop);
  if (pa_threaded_mainloop_start(g_tap.loop) < 0) return -static_cast<int32_t>(PA_ERR_INTERNAL);
  pa_threaded_mainloop_lock(g_tap.loop);
  connect();
  pa_threaded_mainloop_unlock(g_tap.loop);

  {
    std::unique_lock lock(g_tap.outcome_mutex);
    if (g_tap.outcome_set.wait_for(lock, kStartTimeout, [] { return g_tap.outcome.has_value(); }))
      return *g_tap.outcome;
  }
  // No outcome in time: a server that accepts the connection but never
  // answers counts as unreachable. The outcome is fixed here (the loop's
  // lock first, as in its callbacks) so that a late answer changes nothing.
  pa_threaded_mainloop_lock(g_tap.loop);
  int32_t status = g_tap.connected ? -static_cast<int32_t>(PA_ERR_TIMEOUT) : -3;
  report(status);
  pa_threaded_mainloop_unlock(g_tap.loop);
  std::lock_guard lock(g_tap.outcome_mutex);
  return *g_tap.outcome;
}

}  // namespace

extern "C" {

int32_t ornix_audio_tap_start(ornix_sample_fn on_samples, void* context) {
  std::lock_guard lock(g_control);
  if (g_tap.loop != nullptr) return -1;
  g_ctx.store(context);
  g_cb.store(on_samples, std::memory_order_release);
  int32_t status = start_locked();
  if (status != 0) teardown();
  return status;
}

void ornix_audio_tap_stop(void) {
  std::lock_guard lock(g_control);
  teardown();
}

}  // extern "C"
