/*
 * Serves files from a compressed table built into the program. get finds a key by binary search
 * over the sorted table and Brotli-decompresses that entry's bytes from the shared blob. list and
 * digests walk the table in order without decompressing anything.
 */
#include "framework/embedded_assets.h"

#include <algorithm>
#include <string>

#include <brotli/decode.h>

namespace fw {

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) {
  std::string wanted = key.starts_with('/') ? std::string(key) : "/" + std::string(key);
  // lower_bound relies on table_.files being sorted by key. When the key is absent it lands on a
  // neighbour or the end, which the check below rejects.
  auto it = std::ranges::lower_bound(table_.files, std::string_view(wanted),
                                     [](std::string_view a, std::string_view b) { return a < b; },
                                     [](const EmbeddedFile& f) { return std::string_view(f.key); });
  if (it == table_.files.end() || std::string_view(it->key) != wanted) return std::nullopt;
  std::vector<std::uint8_t> out(it->original_size);
  std::size_t out_size = out.size();
  auto status = BrotliDecoderDecompress(it->size, table_.blob + it->offset, &out_size, out.data());
  // An output size other than original_size counts as a corrupt entry, so a short result is never
  // served.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->original_size) return std::nullopt;
  return out;
}

std::vector<std::string> EmbeddedAssets::list() const {
  std::vector<std::string> keys;
  keys.reserve(table_.files.size());
  for (const auto& f : table_.files) keys.emplace_back(f.key);
  return keys;
}

std::vector<AssetDigest> EmbeddedAssets::digests() const {
  std::vector<AssetDigest> out;
  out.reserve(table_.files.size());
  for (const auto& f : table_.files) out.push_back({f.key, f.original_size, f.sha256});
  return out;
}

}  // namespace fw
