// The record readers take any text: they either read a complete record or
// refuse it, and a state read back from its own file is the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web_bundle/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = web_bundle::parse_build_info(text);
  // The build file reads the same description, or refuses a bad `minBridge`.
  if (auto file = web_bundle::parse_build_file(text); file && (!info || !(file->info == *info))) std::abort();
  (void)web_bundle::parse_manifest(text);
  (void)web_bundle::parse_signed_manifest(text);
  if (auto state = web_bundle::parse_state(text)) {
    auto again = web_bundle::parse_state(web_bundle::format_state(*state));
    if (!again || !(*again == *state)) std::abort();
  }
  return 0;
}
