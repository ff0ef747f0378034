#include "audio_tap/audio_tap.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio_tap/audio_tap_internal.h"

namespace audio_tap {
namespace {

std::atomic<bool> RUNNING{false};
// The bit pattern of a float: the peak since the last read.
std::atomic<std::uint32_t> PEAK_BITS{0};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

}  // namespace

namespace imp {

Adapter& adapter() {
  static Adapter table;
  return table;
}

float block_peak(const float* samples, size_t count) {
  float peak = 0.0f;
  size_t i = 0;
#if defined(__SSE2__)
  // maxps(m, p) is `m > p ? m : p` per lane: a NaN m leaves p, so NaN never
  // raises the peak. Two accumulators hide the instruction's latency.
  const __m128 magnitude_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  __m128 a = _mm_setzero_ps();
  __m128 b = _mm_setzero_ps();
  for (; i + 8 <= count; i += 8) {
    a = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i), magnitude_mask), a);
    b = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i + 4), magnitude_mask), b);
  }
  a = _mm_max_ps(a, b);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, a);
  for (float lane : lanes) peak = lane > peak ? lane : peak;
#endif
  for (; i < count; ++i) {
    float m = std::fabs(samples[i]);
    peak = m > peak ? m : peak;
  }
  return peak;
}

void capture_cb(const float* samples, size_t frames, int channels, double, void*) {
  if (samples == nullptr || frames == 0 || channels <= 0) return;
  float peak = block_peak(samples, frames * static_cast<size_t>(channels));
  std::uint32_t current = PEAK_BITS.load(std::memory_order_relaxed);
  while (std::bit_cast<float>(current) < peak) {
    if (PEAK_BITS.compare_exchange_weak(current, std::bit_cast<std::uint32_t>(peak), std::memory_order_relaxed)) break;
  }
}

}  // namespace imp

std::expected<void, std::string> system_audio_start() {
  if (RUNNING.load()) return {};
  PEAK_BITS.store(0);
  std::int32_t status = imp::adapter().start(imp::capture_cb, nullptr);
  if (status != 0) return std::unexpected("system audio tap failed to start (OSStatus " + std::to_string(status) + ")");
  RUNNING.store(true);
  return {};
}

void system_audio_stop() {
  if (RUNNING.exchange(false)) imp::adapter().stop();
}

fw::Json system_audio_peak() {
  float peak = std::bit_cast<float>(PEAK_BITS.exchange(0));
  if (!std::isfinite(peak)) return nullptr;
  // Shortest decimal text that reads back as the same 32-bit float, so the
  // page sees 0.5 rather than the double 0.5000000059604645 of a nearby value.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, peak);
  return fw::Json::parse(std::string_view(text, static_cast<size_t>(end - text)));
}

}  // namespace audio_tap
