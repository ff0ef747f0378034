// A web build compiled into the executable: Brotli-compressed files keyed by
// "/path", decompressed when served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "framework/app.h"

namespace fw {

struct EmbeddedFile {
  const char* key;           // "/index.html"
  std::size_t offset;        // into the blob
  std::size_t size;          // compressed
  std::size_t original_size;
  const char* sha256;  // of the original, 64 lowercase hexadecimal digits
};

struct EmbeddedTable {
  std::span<const EmbeddedFile> files;  // sorted by key
  const std::uint8_t* blob = nullptr;
};

class EmbeddedAssets final : public AssetProvider {
 public:
  explicit EmbeddedAssets(EmbeddedTable table) : table_(table) {}
  // Accepts "path" and "/path".
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) override;
  std::vector<std::string> list() const override;
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
  void setup(App&) override {}
  std::vector<AssetDigest> digests() const override;

 private:
  EmbeddedTable table_;
};

}  // namespace fw
