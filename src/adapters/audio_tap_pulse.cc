// Placeholder until the sound-server adapter lands.
#include "adapters/adapters.h"

extern "C" {
int32_t ornix_audio_tap_start(ornix_sample_fn, void*) { return -3; }
void ornix_audio_tap_stop(void) {}
}
