#include "web_bundle/assets.h"

#include <utility>

#include "framework/log.h"
#include "framework/record_file.h"
#include "web_bundle/unpack.h"

namespace web_bundle {

std::optional<std::vector<std::uint8_t>> read_bundle_file(const std::filesystem::path& dir, std::string_view key) {
  while (key.starts_with('/')) key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::string relative;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view name = key.substr(start, end - start);
    start = end + 1;
    if (!name.empty() && name != ".") {
      if (name == "..") return std::nullopt;
      if (!relative.empty()) relative += '/';
      relative += name;
    } else if (name == "." && relative.empty()) {
      // "." between names disappears; only a leading one is refused.
      return std::nullopt;
    }
    if (end == key.size()) break;
  }
  if (relative.empty()) return std::nullopt;
  // Regular files only, opened without waiting: a FIFO or a device planted
  // in the folder would otherwise hold whoever serves the page.
  auto bytes = fw::read_small_record(dir / relative, kMaxUnpackedBytes);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::optional<std::vector<std::uint8_t>> BundleAssets::get(std::string_view key) {
  auto served = bundle_->current();
  if (!served) return inner_->get(key);
  return read_bundle_file(served->dir, key);
}

void BundleAssets::setup(fw::App& app) {
  inner_->setup(app);
  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    fw::log::error(kLogTarget, "web bundles disabled, no app data dir: " + data_dir.error());
    return;
  }
  bundle_->select_at_launch(*data_dir / kBundlesDirName);
}

std::shared_ptr<WebBundle> install_with_key(fw::Context& context, std::string manifest_public_keys, ExpiryRule expiry) {
  auto bundle = std::make_shared<WebBundle>(std::move(manifest_public_keys), expiry);
  std::shared_ptr<fw::AssetProvider> inner = std::exchange(context.assets, std::make_unique<fw::NoAssets>());
  std::optional<BuildInfo> embedded;
  if (auto bytes = inner->get("native-build.json")) {
    auto info = parse_build_info(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (info) embedded = *info;
  }
  FileList builtin{embedded ? embedded->build : 0, {}};
  for (auto& digest : inner->digests()) {
    std::string path = digest.key.substr(digest.key.starts_with('/') ? 1 : 0);
    builtin.files.push_back({std::move(path), digest.size, std::move(digest.sha256), Encoding::Identity, digest.size});
  }
  bundle->set_embedded(std::move(embedded));
  if (!builtin.files.empty())
    bundle->set_builtin_files(std::move(builtin), [inner](const std::string& path) { return inner->get("/" + path); });
  context.assets = std::make_unique<BundleAssets>(std::move(inner), bundle);
  return bundle;
}

}  // namespace web_bundle
