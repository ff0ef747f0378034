// Internals of the audio level bridge, visible to its tests and benchmark.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapters/adapters.h"

namespace audio_tap {

struct Adapter {
  int32_t (*start)(ornix_sample_fn, void*) = ornix_audio_tap_start;
  void (*stop)() = ornix_audio_tap_stop;
};

namespace imp {

// The adapter functions the bridge calls; unit tests put scripted ones in their place.
Adapter& adapter();

// The sample callback: raises the peak to the largest finite-or-infinite
// magnitude of the block. Runs on the sound server's thread: no lock, no
// allocation.
void capture_cb(const float* samples, size_t frames, int channels, double sample_rate, void* context);

// The largest magnitude among `count` samples; NaN never raises it.
float block_peak(const float* samples, size_t count);

}  // namespace imp
}  // namespace audio_tap
