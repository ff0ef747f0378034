// Cost of the audio level's capture path per block of 480 stereo frames (10 ms
// at 48 kHz), against a plain loop that only finds the largest magnitude, and
// the number of heap allocations made while it runs (it must make none).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "audio_tap/audio_tap_internal.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
volatile bool g_counting = false;
volatile long g_allocations = 0;
}  // namespace

// Every allocation of the process goes through these while counting is on.
extern "C" void* malloc(size_t n) {
  if (g_counting) g_allocations = g_allocations + 1;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  if (g_counting) g_allocations = g_allocations + 1;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  if (g_counting) g_allocations = g_allocations + 1;
  return __libc_realloc(p, n);
}

namespace {

constexpr size_t kFrames = 480;
constexpr int kChannels = 2;
constexpr int kBlocks = 64;
constexpr long kRounds = 200'000;

// What a straightforward implementation would do: one scalar running maximum.
[[gnu::noinline]] float plain_peak(const float* samples, size_t count) {
  float peak = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    float m = std::fabs(samples[i]);
    peak = m > peak ? m : peak;
  }
  return peak;
}

template <typename F>
double ns_per_block(F&& run) {
  auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < kRounds; ++r) run(static_cast<size_t>(r % kBlocks));
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(kRounds);
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> amplitude(-0.8f, 0.8f);
  std::vector<float> blocks(kBlocks * kFrames * kChannels);
  for (auto& s : blocks) s = amplitude(rng);
  auto block = [&](size_t i) { return blocks.data() + i * kFrames * kChannels; };

  volatile float sink = 0.0f;
  ns_per_block([&](size_t i) { audio_tap::imp::capture_cb(block(i), kFrames, kChannels, 48000.0, nullptr); });
  double baseline = ns_per_block([&](size_t i) { sink = plain_peak(block(i), kFrames * kChannels); });

  g_counting = true;
  double capture =
      ns_per_block([&](size_t i) { audio_tap::imp::capture_cb(block(i), kFrames, kChannels, 48000.0, nullptr); });
  g_counting = false;
  long allocations = g_allocations;

  std::printf("capture path: %.1f ns per 480-frame stereo block (target 500 ns)\n", capture);
  std::printf("baseline (scalar max-magnitude loop): %.1f ns per block; ratio %.2f\n", baseline, capture / baseline);
  std::printf("heap allocations during %ld blocks: %ld\n", kRounds, allocations);
  (void)sink;
  return allocations == 0 && capture <= 500.0 ? 0 : 1;
}
