// Peak level of the system's audio output, for the page's meter.
#pragma once

#include <expected>
#include <string>

#include "framework/json.h"

namespace audio_tap {

// Waits for the sound server's answer (ten seconds at most): not for the main thread.
std::expected<void, std::string> system_audio_start();
void system_audio_stop();
// The peak since the last read, as a JSON number (null when not finite).
fw::Json system_audio_peak();

}  // namespace audio_tap
