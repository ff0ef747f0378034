// The record readers take any text: they either read a complete record or
// refuse it, and a state read back from its own file is the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web_bundle/file_list.h"
#include "web_bundle/records.h"
#include "web_bundle/update_memo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = web_bundle::parse_build_info(text);
  // The build file reads the same description, or refuses a bad `minBridge`.
  if (auto file = web_bundle::parse_build_file(text); file && (!info || !(file->info == *info))) std::abort();
  // A manifest, a file list and the update memo read back from their own
  // writers are the same records.
  if (auto manifest = web_bundle::parse_manifest(text)) {
    auto again = web_bundle::parse_manifest(web_bundle::format_manifest(*manifest));
    if (!again || !(*again == *manifest)) std::abort();
  }
  if (auto list = web_bundle::parse_file_list(text)) {
    auto again = web_bundle::parse_file_list(web_bundle::format_file_list(*list));
    if (!again || !(*again == *list)) std::abort();
  }
  if (auto memo = web_bundle::parse_update_memo(text)) {
    auto again = web_bundle::parse_update_memo(web_bundle::format_update_memo(*memo));
    if (!again || !(*again == *memo)) std::abort();
  }
  (void)web_bundle::parse_signed_manifest(text);
  if (auto state = web_bundle::parse_state(text)) {
    auto again = web_bundle::parse_state(web_bundle::format_state(*state));
    if (!again || !(*again == *state)) std::abort();
  }
  return 0;
}
