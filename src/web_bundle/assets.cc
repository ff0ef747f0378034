#include "web_bundle/assets.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/log.h"
#include "framework/unique_fd.h"
#include "web_bundle/beneath.h"
#include "web_bundle/unpack.h"

namespace web_bundle {

namespace {

// The key as a plain path below the build's folder ("a/b.js"), or nothing
// for a key that could leave it: a ".." anywhere, a leading "." name.
// Empty names and "." between names disappear.
std::optional<std::string> plain_key(std::string_view key) {
  while (key.starts_with('/')) key.remove_prefix(1);
  if (key.empty() || key.find('\0') != std::string_view::npos) return std::nullopt;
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
      return std::nullopt;
    }
    if (end == key.size()) break;
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

}  // namespace

std::optional<fw::AssetFile> open_bundle_file(const std::filesystem::path& dir, std::string_view key) {
  auto relative = plain_key(key);
  if (!relative) return std::nullopt;
  // The build's folder is never a link; its files are reached from it alone,
  // through no link on the way (a linked sub-folder would serve whatever it
  // points at), and opened without waiting (a FIFO or a device planted in
  // the folder would otherwise hold whoever serves the page).
  fw::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::nullopt;
  auto file = open_beneath(folder.get(), *relative);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file larger than a whole build cannot be one of its files (a sparse
  // one claims any size).
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxUnpackedBytes) return std::nullopt;
  return fw::AssetFile{std::move(*file), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::vector<std::uint8_t>> BundleAssets::get(std::string_view key) {
  auto served = bundle_->current();
  if (!served) return inner_->get(key);
  auto file = open_bundle_file(served->dir, key);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(file->fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // cut short since it was checked
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::optional<fw::Asset> BundleAssets::open(std::string_view key) {
  auto served = bundle_->current();
  if (!served) return inner_->open(key);
  auto file = open_bundle_file(served->dir, key);
  if (!file) return std::nullopt;
  return fw::Asset(std::move(*file));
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
