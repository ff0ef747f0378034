#include "web_bundle/assets.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/testing/fake_app.h"
#include "web_bundle/test_support.h"
#include "web_bundle/unpack.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::make_build_dir;
using testing::TempDir;
using testing::write_file;

// Turns optional bytes into optional text so EXPECT_EQ prints readable values; nothing stays
// nothing.
std::optional<std::string> text(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// A built-in asset table in memory that counts its set-up calls.
class MapAssets final : public fw::AssetProvider {
 public:
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  // Adds a leading "/" when the key lacks one, because install_with_key asks for
  // "native-build.json" bare but for built-in files with "/" in front.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) override {
    std::string k = key.starts_with('/') ? std::string(key) : "/" + std::string(key);
    auto it = files_.find(k);
    if (it == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  // Returns the map's keys in sorted order; tests compare only the count, to show BundleAssets
  // hands list through unchanged.
  std::vector<std::string> list() const override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : files_) keys.push_back(k);
    return keys;
  }
  // A fixed marker, so a test can tell the wrapper forwards CSP hashes rather than computing its
  // own.
  std::vector<std::string> csp_hashes(std::string_view) const override { return {"sha256-x"}; }
  // Counted so a test can check the wrapper forwards set-up exactly once.
  void setup(fw::App&) override { ++setups; }
  int setups = 0;

 private:
  std::map<std::string, std::string> files_;
};

// What the engine would read from an opened file: its checked size, read
// through the descriptor (the test's own whole-file read).
std::optional<std::string> contents(const std::optional<fw::AssetFile>& file) {
  if (!file) return std::nullopt;
  std::string out(static_cast<std::size_t>(file->size), '\0');
  // A single pread of the checked size; anything shorter yields "(short)", so a file that was not
  // served whole fails the comparison visibly.
  if (::pread(file->fd.get(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return "(short)";
  return out;
}

// A leading "." refuses only a name that is exactly ".", so "/.hidden" opens. "//index.html" and
// "/assets//./app.js" collapse to plain paths, but "/./index.html" is refused because the "."
// comes before any name.
TEST(OpenBundleFile, ServesRegularFilesInsideTheBuildDirectoryOnly) {
  TempDir tmp;
  const fs::path dir = tmp / "build";
  write_file(dir / "index.html", "index");
  write_file(dir / "assets" / "app.js", "app");
  write_file(dir / ".hidden", "hidden");
  write_file(tmp / "secret", "secret");
  write_file(tmp / "outside" / "hostname", "the machine");
  fs::create_directories(dir / "empty");
  // Planted in a served folder: none is opened for reading or waited on,
  // and no link is followed, wherever it stands on the way.
  ASSERT_EQ(::mkfifo((dir / "pipe.js").c_str(), 0600), 0);
  // Without the link refusal, this would hand out an endless stream of zero bytes.
  fs::create_symlink("/dev/zero", dir / "zero.js");
  fs::create_symlink("index.html", dir / "link.html");
  fs::create_symlink(tmp / "outside", dir / "etcdir");
  fs::create_symlink("assets", dir / "samedir");  // even one that stays inside
  fs::create_symlink("/proc/self", dir / "self");
  // Larger than a whole build may be, and the largest it may be: both sparse.
  for (auto [name, size] : {std::pair{"huge.bin", kMaxUnpackedBytes + 1}, std::pair{"edge.bin", kMaxUnpackedBytes}}) {
    std::ofstream(dir / name).close();
    // Growing an empty file leaves it sparse, so neither size costs disk space.
    fs::resize_file(dir / name, size);
  }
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
      {"/etcdir/hostname", std::nullopt},
      {"/samedir/app.js", std::nullopt},
      {"/self/status", std::nullopt},
      {"/huge.bin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(contents(open_bundle_file(dir, c.key)), c.want) << c.key;
  // A key holding a NUL names no file: never one cut at the NUL.
  EXPECT_FALSE(open_bundle_file(dir, std::string_view("/index.html\0.js", 15)));
  // The limit itself is allowed: only sizes above kMaxUnpackedBytes are refused. contents is not
  // called here because it would allocate the whole size.
  auto edge = open_bundle_file(dir, "/edge.bin");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->size, kMaxUnpackedBytes);
  // The build's folder itself is never reached through a link.
  fs::create_symlink(dir, tmp / "linked-build");
  // O_NOFOLLOW on the folder open turns a linked build folder away before any file is looked up.
  EXPECT_FALSE(open_bundle_file(tmp / "linked-build", "/index.html"));
}

// The build number has to be an integer. With "3" given as a string, or with no description at
// all, no embedded build is reported.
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
  // Writes build 9 on disk and records it in the state, so the launch selection picks it.
  make_build_dir(bundles / "9", 9, "downloaded");
  ASSERT_TRUE(write_state(bundles, State{{}, 9, {}, {}, {}}).has_value());

  fw::Context context;
  auto inner = std::make_unique<MapAssets>(std::map<std::string, std::string>{
      {"/native-build.json", R"({"build":3})"}, {"/index.html", "built-in"}, {"/only-built-in.js", "x"}});
  auto* inner_ptr = inner.get();
  context.assets = std::move(inner);
  auto bundle = install_with_key(context, "key");
  // Before setup no build is current, so requests fall through to the built-in provider.
  EXPECT_EQ(text(context.assets->get("/index.html")), "built-in");  // before set-up
  // The built-in build answers bytes it holds.
  auto builtin = context.assets->open("/index.html");
  ASSERT_TRUE(builtin && std::holds_alternative<std::vector<std::uint8_t>>(*builtin));

  auto app = fw::testing::FakeApp::create();
  app->data_dir = tmp.path();
  context.assets->setup(*app);
  EXPECT_EQ(inner_ptr->setups, 1);
  EXPECT_EQ(bundle->active_build(), "9 (update)");
  EXPECT_EQ(text(context.assets->get("/index.html")), "downloaded");
  // Once a downloaded build is served, a file it lacks is not taken from the built-in build.
  EXPECT_EQ(context.assets->get("/only-built-in.js"), std::nullopt);
  // A downloaded build answers its files open, for the engine to read.
  auto served = context.assets->open("/index.html");
  ASSERT_TRUE(served && std::holds_alternative<fw::AssetFile>(*served));
  EXPECT_EQ(contents(std::get<fw::AssetFile>(std::move(*served))), "downloaded");
  EXPECT_FALSE(context.assets->open("/only-built-in.js"));
  // The list still comes from the built-in provider, even while a downloaded build is served.
  EXPECT_EQ(context.assets->list().size(), 3u);
}

TEST(BundleAssets, WithoutADataDirectoryServesTheBuiltInBuildAndSavesNothing) {
  fw::Context context;
  context.assets = std::make_unique<MapAssets>(std::map<std::string, std::string>{{"/index.html", "built-in"}});
  auto bundle = install_with_key(context, "key");
  auto app = fw::testing::FakeApp::create();
  LogCapture log;
  // With no data directory, setup logs an error and returns before the launch selection runs, so
  // no bundles folder is recorded.
  context.assets->setup(*app);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR web bundles disabled, no app data dir: no data directory"});
  EXPECT_EQ(bundle->bundles_dir(), nullptr);
  EXPECT_EQ(text(context.assets->get("/index.html")), "built-in");
}

}  // namespace
}  // namespace web_bundle
