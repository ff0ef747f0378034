// The store's record files with something hostile in their place: each is
// refused at once (nothing waits on a pipe or reads a device), named in the
// log and left where it is, never replaced by an empty record.
#include <algorithm>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/json.h"
#include "web_bundle/rollout.h"
#include "web_bundle/test_support.h"
#include "web_bundle/update.h"
#include "web_bundle/update_memo.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::KeyPair;
using testing::LogCapture;
using testing::make_build_dir;
using testing::ScriptedFetcher;
using testing::TempDir;
using testing::write_file;

enum class Hostile : std::uint8_t { Fifo, Folder, LinkToZeros, Sparse };

struct Kind {
  Hostile hostile;
  const char* name;
};
constexpr Kind kKinds[] = {{Hostile::Fifo, "a named pipe"},
                           {Hostile::Folder, "a folder"},
                           {Hostile::LinkToZeros, "a link to /dev/zero"},
                           {Hostile::Sparse, "a sparse file of 1.5 GB"}};

void plant(const fs::path& path, Hostile kind) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Hostile::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Hostile::Folder:
      fs::create_directory(path);
      write_file(path / "inside", "x");
      break;
    case Hostile::LinkToZeros:
      fs::create_symlink("/dev/zero", path);
      break;
    case Hostile::Sparse:
      write_file(path, "");
      ASSERT_EQ(::truncate(path.c_str(), 1'500'000'000), 0);
      break;
  }
}

// What the reader says of the planted file, after its path.
std::string refusal(Hostile kind, std::size_t cap) {
  switch (kind) {
    case Hostile::Fifo:
    case Hostile::Folder:
      return "is not a regular file";
    case Hostile::LinkToZeros:
      return "is a symbolic link";
    case Hostile::Sparse:
      break;
  }
  return "is larger than " + std::to_string(cap) + " bytes";
}

// The planted file is still there as it was planted.
bool left(const fs::path& path, Hostile kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  switch (kind) {
    case Hostile::Fifo:
      return S_ISFIFO(st.st_mode);
    case Hostile::Folder:
      return S_ISDIR(st.st_mode) && fs::exists(path / "inside");
    case Hostile::LinkToZeros:
      return S_ISLNK(st.st_mode) && fs::read_symlink(path) == "/dev/zero";
    case Hostile::Sparse:
      return S_ISREG(st.st_mode) && st.st_size == 1'500'000'000;
  }
  return false;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

TEST(StoreRecordFiles, HostileFilesAreRefusedNamedAndLeft) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);

    // state.json: the store runs without its folder rather than start from
    // an empty state that would forget the builds and the rejected ones.
    {
      TempDir tmp;
      const fs::path dir = tmp / "web-bundles";
      make_build_dir(dir / "8", 8);
      plant(dir / "state.json", kind.hostile);
      LogCapture log;
      auto bundle = std::make_shared<WebBundle>();
      bundle->set_embedded(BuildInfo{5, "embedded"});
      bundle->select_at_launch(dir);
      EXPECT_EQ(bundle->bundles_dir(), nullptr);
      EXPECT_EQ(bundle->current_build(), 5u);
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{"ERROR web bundles disabled: " + (dir / "state.json").string() + " " +
                                         refusal(kind.hostile, kMaxStateBytes) + "; it is left as it is"});
      EXPECT_TRUE(left(dir / "state.json", kind.hostile));
      EXPECT_EQ(names_in(dir), (std::vector<std::string>{"8", "state.json"}));
      bundle->confirm_boot();
      EXPECT_TRUE(left(dir / "state.json", kind.hostile));
    }

    // rollout.json: the bucket is not drawn again over it; this run follows
    // full rollouts only.
    {
      TempDir tmp;
      plant(tmp / "rollout.json", kind.hostile);
      LogCapture log;
      EXPECT_EQ(rollout_bucket(tmp.path()), kRolloutBuckets - 1);
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{"WARN rollout bucket not read: " + (tmp / "rollout.json").string() + " " +
                                         refusal(kind.hostile, kMaxRolloutBytes) +
                                         "; it is left as it is, and this run counts as the last bucket"});
      EXPECT_TRUE(left(tmp / "rollout.json", kind.hostile));
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"rollout.json"});
    }

    // native-build.json of the staged build: that build is no candidate, the
    // confirmed one is served.
    {
      TempDir tmp;
      const fs::path dir = tmp / "web-bundles";
      make_build_dir(dir / "8", 8);
      make_build_dir(dir / "10", 10);
      fs::remove(dir / "10" / "native-build.json");
      plant(dir / "10" / "native-build.json", kind.hostile);
      ASSERT_TRUE(write_state(dir, State{8, 10, 8, {}, {}}).has_value());
      LogCapture log;
      auto bundle = std::make_shared<WebBundle>();
      bundle->set_embedded(BuildInfo{5, "embedded"});
      bundle->select_at_launch(dir);
      EXPECT_EQ(bundle->current_build(), 8u);
      ASSERT_FALSE(log.lines().empty());
      EXPECT_EQ(log.lines()[0], "WARN web bundle not usable: " + (dir / "10" / "native-build.json").string() + " " +
                                    refusal(kind.hostile, kMaxBuildInfoBytes));
    }

    // update-check.json: the check runs as without one and keeps nothing over it.
    {
      TempDir tmp;
      const fs::path dir = tmp / "web-bundles";
      KeyPair key;
      auto bundle = std::make_shared<WebBundle>(key.public_base64());
      bundle->select_at_launch(dir);
      plant(dir / "update-check.json", kind.hostile);
      const std::string origin = "https://updates.example.test";
      ArchiveBuilder a;
      a.file("native-build.json", R"({"build":42,"version":"v42"})").file("index.html", "<div id=root></div>");
      const auto archive = a.bytes();
      const fw::OrderedJson m{{"build", 42},
                              {"version", "v42"},
                              {"url", "w.tgz"},
                              {"sha256", sha256_hex(archive)},
                              {"size", archive.size()},
                              {"minBridge", 1}};
      const std::string body = fw::OrderedJson{{"manifest", m.dump()}, {"signature", key.sign(m.dump())}}.dump();
      ScriptedFetcher fetcher;
      HttpResponse manifest{200, "application/json", std::vector<std::uint8_t>(body.begin(), body.end())};
      manifest.etag = "\"v42\"";
      fetcher.answers[origin + "/native/web-bundle.json"] = manifest;
      fetcher.answers[origin + "/w.tgz"] = HttpResponse{200, "application/gzip", archive};
      LogCapture log;
      EXPECT_EQ(bundle->check_for_update(origin, fetcher), CheckOutcome(BuildInfo{42, "v42"}));
      EXPECT_EQ(log.lines(), std::vector<std::string>{
                                 "WARN update check validators not read: " + (dir / "update-check.json").string() +
                                 " " + refusal(kind.hostile, 8 * kMaxManifestBytes) + "; it is left as it is"});
      EXPECT_TRUE(left(dir / "update-check.json", kind.hostile));
      EXPECT_FALSE(fs::exists(dir / "update-check.json.tmp"));
    }
  }
}

// A temporary file whose rename does not happen is removed; one whose name
// is taken by a link is neither written through nor removed.
TEST(StoreRecordFiles, AFailedRenameLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path dir = tmp / "web-bundles";
  fs::create_directories(dir / "state.json" / "inside");
  EXPECT_EQ(write_state(dir, State{8, {}, 8, {}, {}}).error(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.json"});
  EXPECT_TRUE(fs::exists(dir / "state.json" / "inside"));

  // A named pipe at the temporary name fails the save at once (no reader
  // is waited for) and is left.
  fs::remove_all(dir / "state.json");
  ASSERT_EQ(::mkfifo((dir / "state.json.tmp").c_str(), 0600), 0);
  EXPECT_EQ(write_state(dir, State{8, {}, 8, {}, {}}).error(), "No such device or address (os error 6)");
  EXPECT_TRUE(left(dir / "state.json.tmp", Hostile::Fifo));
  fs::remove(dir / "state.json.tmp");

  write_file(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", dir / "state.json.tmp");
  EXPECT_FALSE(write_state(dir, State{8, {}, 8, {}, {}}).has_value());
  EXPECT_EQ(testing::slurp(tmp / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "state.json.tmp"));
  EXPECT_FALSE(fs::exists(dir / "state.json"));
}

}  // namespace
}  // namespace web_bundle
