#include "audio_tap/audio_tap.h"

namespace audio_tap {

std::expected<void, std::string> system_audio_start() {
  return std::unexpected("system audio tap failed to start (OSStatus -3)");
}
void system_audio_stop() {}
fw::Json system_audio_peak() { return 0.0; }

}  // namespace audio_tap
