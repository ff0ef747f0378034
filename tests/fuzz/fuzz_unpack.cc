// Archives of any content: unpacking writes only below its destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include <unistd.h>

#include "web_bundle/unpack.h"

namespace fs = std::filesystem;

namespace {
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "ornix-fuzz-unpack-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return fs::path(t);
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = scratch();
  const fs::path dest = root / "dest";
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directory(dest, ec);
  (void)web_bundle::unpack(std::span<const std::uint8_t>(data, size), dest);
  // The destination is the only entry of the scratch directory.
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path() != dest) std::abort();
  fs::remove_all(dest, ec);
  return 0;
}
