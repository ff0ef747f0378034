#include "web_bundle/assets.h"

#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/testing/fake_app.h"
#include "web_bundle/test_support.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::make_build_dir;
using testing::TempDir;
using testing::write_file;

std::optional<std::string> text(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// A built-in asset table in memory that counts its set-up calls.
class MapAssets final : public fw::AssetProvider {
 public:
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) override {
    std::string k = key.starts_with('/') ? std::string(key) : "/" + std::string(key);
    auto it = files_.find(k);
    if (it == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  std::vector<std::string> list() const override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : files_) keys.push_back(k);
    return keys;
  }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {"sha256-x"}; }
  void setup(fw::App&) override { ++setups; }
  int setups = 0;

 private:
  std::map<std::string, std::string> files_;
};

TEST(ReadBundleFile, KeepsKeysInsideTheBuildDirectory) {
  TempDir tmp;
  const fs::path dir = tmp / "build";
  write_file(dir / "index.html", "index");
  write_file(dir / "assets" / "app.js", "app");
  write_file(dir / ".hidden", "hidden");
  write_file(tmp / "secret", "secret");
  fs::create_directories(dir / "empty");
  // Planted in a served folder: none is opened for reading or waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.js").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.js");
  fs::create_symlink("index.html", dir / "link.html");
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/index.html", "index"},
      {"//index.html", "index"},
      {"/assets//./app.js", "app"},
      {"/.hidden", "hidden"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/../secret", std::nullopt},
      {"/./index.html", std::nullopt},
      {"/assets/../index.html", std::nullopt},
      {"/missing.html", std::nullopt},
      {"/empty", std::nullopt},
      {"/pipe.js", std::nullopt},
      {"/zero.js", std::nullopt},
      {"/link.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text(read_bundle_file(dir, c.key)), c.want) << c.key;
}

TEST(Install, WrapsTheBuiltInAssetsAndReadsTheirBuildDescription) {
  struct Case {
    std::map<std::string, std::string> files;
    std::optional<std::string> active;
  };
  const Case cases[] = {
      {{{"/native-build.json", R"({"build":3,"version":"x"})"}, {"/index.html", "built-in"}}, "3 (embedded)"},
      {{{"/native-build.json", R"({"build":"3"})"}}, std::nullopt},
      {{{"/index.html", "built-in"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    fw::Context context;
    context.assets = std::make_unique<MapAssets>(c.files);
    auto bundle = install_with_key(context, "key");
    EXPECT_EQ(bundle->active_build(), c.active);
    EXPECT_EQ(context.assets->list().size(), c.files.size());
    EXPECT_EQ(context.assets->csp_hashes("/index.html"), std::vector<std::string>{"sha256-x"});
  }
}

TEST(BundleAssets, ServesTheBuildChosenAtSetUpAndNothingElse) {
  TempDir tmp;
  const fs::path bundles = tmp / "web-bundles";
  make_build_dir(bundles / "9", 9, "downloaded");
  ASSERT_TRUE(write_state(bundles, State{{}, 9, {}, {}, {}}).has_value());

  fw::Context context;
  auto inner = std::make_unique<MapAssets>(std::map<std::string, std::string>{
      {"/native-build.json", R"({"build":3})"}, {"/index.html", "built-in"}, {"/only-built-in.js", "x"}});
  auto* inner_ptr = inner.get();
  context.assets = std::move(inner);
  auto bundle = install_with_key(context, "key");
  EXPECT_EQ(text(context.assets->get("/index.html")), "built-in");  // before set-up

  auto app = fw::testing::FakeApp::create();
  app->data_dir = tmp.path();
  context.assets->setup(*app);
  EXPECT_EQ(inner_ptr->setups, 1);
  EXPECT_EQ(bundle->active_build(), "9 (update)");
  EXPECT_EQ(text(context.assets->get("/index.html")), "downloaded");
  EXPECT_EQ(context.assets->get("/only-built-in.js"), std::nullopt);
  EXPECT_EQ(context.assets->list().size(), 3u);
}

TEST(BundleAssets, WithoutADataDirectoryServesTheBuiltInBuildAndSavesNothing) {
  fw::Context context;
  context.assets = std::make_unique<MapAssets>(std::map<std::string, std::string>{{"/index.html", "built-in"}});
  auto bundle = install_with_key(context, "key");
  auto app = fw::testing::FakeApp::create();
  LogCapture log;
  context.assets->setup(*app);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR web bundles disabled, no app data dir: no data directory"});
  EXPECT_EQ(bundle->bundles_dir(), nullptr);
  EXPECT_EQ(text(context.assets->get("/index.html")), "built-in");
}

}  // namespace
}  // namespace web_bundle
