// Serving page files: from the downloaded build chosen at launch, or from the
// built-in build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {

class BundleAssets final : public fw::AssetProvider {
 public:
  BundleAssets(std::shared_ptr<fw::AssetProvider> inner, std::shared_ptr<WebBundle> bundle)
      : inner_(std::move(inner)), bundle_(std::move(bundle)) {}

  // The whole file, for callers that want bytes; the page is served through
  // `open`, which never reads a downloaded build's file itself.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) override;
  std::optional<fw::Asset> open(std::string_view key) override;
  std::vector<std::string> list() const override { return inner_->list(); }
  std::vector<std::string> csp_hashes(std::string_view html_path) const override {
    return inner_->csp_hashes(html_path);
  }
  // Runs the launch selection, so the served build is fixed before any page.
  void setup(fw::App& app) override;

 private:
  // Shared with the update check, which takes unchanged files from it.
  std::shared_ptr<fw::AssetProvider> inner_;
  std::shared_ptr<WebBundle> bundle_;
};

// A file of a build directory, open and checked, to be read a piece at a
// time. Keys that could leave the directory (a ".." anywhere, a leading "."
// component, nothing left after the leading "/") are answered with nothing,
// like a missing file; so is anything but a regular file of at most the
// largest build's size, and any file reached through a link (as its own name
// or as a folder on the way). Nothing is waited on and nothing is read.
std::optional<fw::AssetFile> open_bundle_file(const std::filesystem::path& dir, std::string_view key);

// `install` with the keys and rule given rather than taken from the build settings.
std::shared_ptr<WebBundle> install_with_key(fw::Context& context, std::string manifest_public_keys,
                                            ExpiryRule expiry = ExpiryRule::Optional);

}  // namespace web_bundle
