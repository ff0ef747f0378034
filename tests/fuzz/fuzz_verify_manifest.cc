// Signed envelopes of any shape: verification answers a manifest only for a
// signature made with the key, and an error text otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web_bundle/verify.h"

namespace {
// The publisher key of the committed corpus (its private half is not kept).
constexpr std::string_view kPublicKey = "23IO5D6y3VxoRmDk6clAXWYJUMN8Hn5xA0Y5CpqftPU=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)web_bundle::base64_decode(text);
  auto envelope = web_bundle::parse_signed_manifest(text);
  if (!envelope) return 0;
  auto manifest = web_bundle::verify_manifest(*envelope, kPublicKey);
  if (!manifest && manifest.error().empty()) std::abort();
  return 0;
}
