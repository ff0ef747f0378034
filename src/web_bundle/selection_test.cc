/*
 * Exercises WebBundle::select_at_launch over a bundles directory holding state.json and numbered
 * build directories. From the State on disk (active, staged, confirmed, booting with its launch
 * count, rejected), it picks the build to serve, counts the launch before serving it, and rejects
 * builds that keep launching without a render. It then deletes directories it does not keep and
 * writes the new state back. native_web_ready later confirms the booting build. Launches runs
 * several launches as separate stores over one directory, and other tests cover failed saves, an
 * unreadable state file and the built-in build.
 */
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "web_bundle/test_support.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::make_build_dir;
using testing::TempDir;
using testing::write_file;

// How a case's build directory is made: usable, lacking index.html, with native-build.json naming
// build+1, or requiring minBridge 2.
enum class Dir : std::uint8_t { Good, NoIndex, OtherNumber, NewerBridge };

// Names of the directory's direct entries, so a case can check what clean-up left.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// One launch: built-in build number, state and directories before, then the expected state, served
// build, remaining entries and log lines.
struct Case {
  const char* name;
  std::uint64_t embedded;
  State before;
  std::map<std::uint64_t, Dir> dirs;
  State after;
  std::optional<std::uint64_t> served;
  std::set<std::string> left;  // entries of the bundles directory afterwards
  std::vector<std::string> log;
};

TEST(SelectAtLaunch, ChoosesCountsRejectsAndCleansUp) {
  // Rules the table pins down: a valid staged build becomes active and is served ahead of the old
  // active. A download is a candidate only if it is newer than the built-in build, has index.html,
  // names its own directory's number and needs no newer bridge. An unconfirmed build with a count
  // of 2 already recorded is rejected, and a confirmed one at 3. A vanished booting build is
  // replaced, not rejected. A rejected build listed as confirmed is dropped.
  const Case cases[] = {
      {"staged wins over active and starts its count",
       5,
       State{8, 10, 8, {}, {}},
       {{8, Dir::Good}, {10, Dir::Good}},
       State{10, {}, 8, Boot{10, 1}, {}},
       10,
       {"8", "10", "state.json"},
       {"INFO serving web bundle 10 (launch 1 before confirmation)"}},
      {"staged without index.html falls to active and is deleted",
       5,
       State{8, 10, {}, {}, {}},
       {{8, Dir::Good}, {10, Dir::NoIndex}},
       State{8, {}, {}, Boot{8, 1}, {}},
       8,
       {"8", "state.json"},
       {"INFO serving web bundle 8 (launch 1 before confirmation)"}},
      {"a directory naming another build is no candidate",
       5,
       State{{}, 10, {}, {}, {}},
       {{10, Dir::OtherNumber}},
       State{},
       std::nullopt,
       {"state.json"},
       {}},
      {"built-in build as new as every download",
       10,
       State{10, {}, 9, Boot{10, 1}, {}},
       {{9, Dir::Good}, {10, Dir::Good}},
       State{},
       std::nullopt,
       {"state.json"},
       {}},
      {"unconfirmed build is served a second time",
       5,
       State{9, {}, {}, Boot{9, 1}, {}},
       {{9, Dir::Good}},
       State{9, {}, {}, Boot{9, 2}, {}},
       9,
       {"9", "state.json"},
       {"INFO serving web bundle 9 (launch 2 before confirmation)"}},
      {"third unconfirmed launch rejects and falls back to confirmed",
       5,
       State{9, {}, 8, Boot{9, 2}, {3}},
       {{8, Dir::Good}, {9, Dir::Good}},
       State{8, {}, 8, Boot{8, 1}, {3, 9}},
       8,
       {"8", "state.json"},
       {"WARN web bundle 9 never rendered, rejecting it", "INFO serving web bundle 8 (launch 1 before confirmation)"}},
      {"rejected confirmed build falls back to the built-in build",
       5,
       State{9, {}, 9, Boot{9, 3}, {}},
       {{9, Dir::Good}},
       State{{}, {}, {}, {}, {9}},
       std::nullopt,
       {"state.json"},
       {"WARN web bundle 9 never rendered, rejecting it"}},
      {"vanished booting build is replaced, not rejected",
       5,
       State{9, {}, 8, Boot{9, 1}, {}},
       {{8, Dir::Good}},
       State{8, {}, 8, Boot{8, 1}, {}},
       8,
       {"8", "state.json"},
       {"INFO serving web bundle 8 (launch 1 before confirmation)"}},
      {"vanished booting build with nothing else clears the boot",
       5,
       State{9, {}, {}, Boot{9, 1}, {}},
       {},
       State{},
       std::nullopt,
       {"state.json"},
       {}},
      {"a rejected build listed as confirmed is not served",
       5,
       State{{}, {}, 8, {}, {8}},
       {{8, Dir::Good}},
       State{{}, {}, {}, {}, {8}},
       std::nullopt,
       {"state.json"},
       {}},
      {"a confirmed build must confirm again on every launch",
       5,
       State{8, {}, 8, {}, {}},
       {{8, Dir::Good}},
       State{8, {}, 8, Boot{8, 1}, {}},
       8,
       {"8", "state.json"},
       {"INFO serving web bundle 8 (launch 1 before confirmation)"}},
      {"a build for a newer bridge, kept from before a downgrade, is no candidate",
       5,
       State{9, {}, 8, {}, {}},
       {{8, Dir::Good}, {9, Dir::NewerBridge}},
       State{8, {}, 8, Boot{8, 1}, {}},
       8,
       {"8", "state.json"},
       {"INFO serving web bundle 8 (launch 1 before confirmation)"}},
      {"an invalid confirmed build is dropped while active is served",
       5,
       State{9, {}, 8, {}, {}},
       {{9, Dir::Good}, {8, Dir::NoIndex}},
       State{9, {}, {}, Boot{9, 1}, {}},
       9,
       {"9", "state.json"},
       {"INFO serving web bundle 9 (launch 1 before confirmation)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "web-bundles";
    fs::create_directories(dir);
    ASSERT_TRUE(write_state(dir, c.before).has_value());
    for (const auto& [build, kind] : c.dirs) {
      const fs::path d = dir / std::to_string(build);
      // OtherNumber writes a build one above the directory's name, e.g. directory "10" holding
      // build 11.
      make_build_dir(d, kind == Dir::OtherNumber ? build + 1 : build);
      if (kind == Dir::NoIndex) fs::remove(d / "index.html");
      if (kind == Dir::NewerBridge)
        write_file(d / "native-build.json", R"({"build":)" + std::to_string(build) + R"(,"minBridge":2})");
    }
    // A fresh store per case; its built-in build number decides which downloads count as newer.
    WebBundle bundle;
    bundle.set_embedded(BuildInfo{c.embedded, ""});
    LogCapture log;
    bundle.select_at_launch(dir);

    EXPECT_EQ(bundle.state(), c.after);
    // The result must reach disk as well as memory.
    EXPECT_EQ(read_state(dir), c.after);
    auto served = bundle.current();
    // Compares build numbers only; the served directory must then be the numbered one under dir.
    EXPECT_EQ(served ? std::optional(served->info.build) : std::nullopt, c.served);
    if (served) {
      EXPECT_EQ(served->dir, dir / std::to_string(*c.served));
    }
    // Directories the resulting state still names survive; every other directory is removed.
    EXPECT_EQ(entries(dir), c.left);
    EXPECT_EQ(log.lines(), c.log);
    // The page hears of the build this launch rejected.
    const std::optional<std::uint64_t> newly_rejected =
        c.after.rejected.size() > c.before.rejected.size() ? std::optional(c.after.rejected.back()) : std::nullopt;
    EXPECT_EQ(bundle.rejected_at_launch(), newly_rejected);
  }
}

// With no directory at all, the whole path is created and a state with every field null and
// rejected empty is written; nothing is served.
TEST(SelectAtLaunch, FirstLaunchCreatesTheDirectoryWithAnEmptyState) {
  TempDir tmp;
  const fs::path dir = tmp / "data" / "web-bundles";
  WebBundle bundle;
  bundle.select_at_launch(dir);
  EXPECT_EQ(testing::slurp(dir / "state.json"),
            "{\n  \"active\": null,\n  \"staged\": null,\n  \"confirmed\": null,\n  \"booting\": null,\n"
            "  \"rejected\": []\n}");
  EXPECT_FALSE(bundle.current().has_value());
}

// Directories are removed whatever their names, including partial downloads and names that are no
// build numbers; plain files stay, even one named like a build.
TEST(SelectAtLaunch, DeletesEveryUnkeptDirectoryButNoPlainFile) {
  TempDir tmp;
  const fs::path dir = tmp / "web-bundles";
  make_build_dir(dir / "7", 7);
  fs::create_directories(dir / "12.partial" / "deep");
  fs::create_directories(dir / "junk");
  fs::create_directories(dir / "\xff\xfe");
  write_file(dir / "notes.txt", "keep me");
  write_file(dir / "12", "a plain file named like a build");
  write_file(dir / "state.json.bak", "stale");
  // A link to a directory outside is removed as a link; its target survives.
  fs::create_directories(tmp / "outside");
  write_file(tmp / "outside" / "precious", "x");
  // The link is unlinked, not followed, so the file in its target survives.
  fs::create_directory_symlink(tmp / "outside", dir / "link");
  ASSERT_TRUE(write_state(dir, State{7, {}, {}, {}, {}}).has_value());

  WebBundle bundle;
  bundle.select_at_launch(dir);
  EXPECT_EQ(entries(dir), (std::set<std::string>{"7", "12", "notes.txt", "state.json", "state.json.bak"}));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "precious"));
}

// One build's life over several launches, each launch a new store as in a new process.
class Launches : public ::testing::Test {
 protected:
  // Each call is a new store with built-in build 5 selecting over the same directory, as a fresh
  // process would.
  std::shared_ptr<WebBundle> launch() {
    auto bundle = std::make_shared<WebBundle>();
    bundle->set_embedded(BuildInfo{5, "embedded"});
    bundle->select_at_launch(dir);
    return bundle;
  }
  TempDir tmp;
  // Declared after tmp, so tmp is constructed first and dir can join onto its path.
  fs::path dir = tmp / "web-bundles";
};

TEST_F(Launches, StagedBuildBootsAndConfirmsThenMustConfirmAgain) {
  // Creates the directory and its empty state before the test adds builds.
  launch();
  make_build_dir(dir / "10", 10);
  ASSERT_TRUE(write_state(dir, State{{}, 10, {}, {}, {}}).has_value());

  auto first = launch();
  // A downloaded build is labelled "(update)".
  EXPECT_EQ(first->active_build(), "10 (update)");
  EXPECT_EQ(first->current_build(), 10u);
  LogCapture log;
  native_web_ready(*first, "/chat");
  // Only the first render confirms; the second only logs the page.
  native_web_ready(*first, "/chat");  // a reload: nothing left to confirm
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO page rendered at /chat", "INFO web bundle 10 confirmed",
                                                   "INFO page rendered at /chat"}));
  // Confirming clears booting and records the served build as confirmed.
  EXPECT_EQ(read_state(dir), (State{10, {}, 10, {}, {}}));

  // Confirmed before, then a crash before rendering: served again, not rejected.
  launch();
  // Two more launches count 1 then 2, and a confirmed build is still served at 2.
  auto third = launch();
  EXPECT_EQ(third->state(), (State{10, {}, 10, Boot{10, 2}, {}}));
  EXPECT_EQ(third->current_build(), 10u);
}

// Staged 9 is served with counts 1 and 2. The third launch rejects it, serves confirmed 8 with a
// count of 1 and deletes 9's directory.
TEST_F(Launches, NeverRenderingBuildIsRejectedAtTheThirdLaunch) {
  launch();
  make_build_dir(dir / "8", 8);
  make_build_dir(dir / "9", 9);
  ASSERT_TRUE(write_state(dir, State{8, 9, 8, {}, {}}).has_value());
  EXPECT_EQ(launch()->current_build(), 9u);
  EXPECT_EQ(launch()->current_build(), 9u);
  auto third = launch();
  EXPECT_EQ(third->current_build(), 8u);
  EXPECT_EQ(third->state(), (State{8, {}, 8, Boot{8, 1}, {9}}));
  EXPECT_FALSE(fs::exists(dir / "9"));
}

// Every save fails while the state's temporary file leads nowhere (a
// directory there would be removed by the launch's clean-up).
void block_saves(const fs::path& dir) { fs::create_symlink(dir / "missing" / "state", dir / "state.json.tmp"); }

TEST_F(Launches, ABuildWhoseLaunchCannotBeCountedWaitsAndTheConfirmedOneIsServed) {
  launch();
  make_build_dir(dir / "8", 8);
  make_build_dir(dir / "10", 10);
  const State on_disk{8, 10, 8, {}, {}};
  ASSERT_TRUE(write_state(dir, on_disk).has_value());
  // From here every state write fails.
  block_saves(dir);
  // Staged 10's launch cannot be recorded, so confirmed 8 is served with its count held only in
  // memory. The file and 10's directory stay as they were, and three runs show nothing drifts.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    LogCapture log;
    auto bundle = launch();
    EXPECT_EQ(bundle->current_build(), 8u);
    EXPECT_EQ(bundle->state(), (State{8, 10, 8, Boot{8, 1}, {}}));
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_TRUE(log.lines()[0].starts_with("ERROR could not save web bundle state: ")) << log.lines()[0];
    EXPECT_EQ(log.lines()[1], "WARN web bundle 10 not served, its launch could not be recorded");
    EXPECT_EQ(log.lines()[2], "INFO serving web bundle 8 (launch 1 before confirmation)");
    EXPECT_EQ(read_state(dir), on_disk);
    EXPECT_TRUE(fs::exists(dir / "10" / "index.html"));
  }
  // With saves working again, the staged build's launch is recorded and it is served.
  fs::remove(dir / "state.json.tmp");
  auto bundle = launch();
  EXPECT_EQ(bundle->current_build(), 10u);
  EXPECT_EQ(read_state(dir), (State{10, {}, 8, Boot{10, 1}, {}}));
}

// Unconfirmed 9 is never served while its count cannot be saved: the built-in build 5 is served
// and the count on disk stays at 1.
TEST_F(Launches, AnUnconfirmedBuildIsNeverServedUncounted) {
  launch();
  make_build_dir(dir / "9", 9);
  const State on_disk{9, {}, {}, Boot{9, 1}, {}};
  ASSERT_TRUE(write_state(dir, on_disk).has_value());
  block_saves(dir);
  for (int run = 0; run < 3; ++run) {
    auto bundle = launch();
    EXPECT_EQ(bundle->current_build(), 5u);  // the built-in build
    EXPECT_EQ(bundle->active_build(), "5 (embedded)");
    EXPECT_EQ(read_state(dir), on_disk);
  }
  fs::remove(dir / "state.json.tmp");
  // Once saves work, the count moves to 2; the next launch rejects 9 and, with nothing confirmed,
  // serves the built-in build.
  EXPECT_EQ(launch()->state(), (State{9, {}, {}, Boot{9, 2}, {}}));
  EXPECT_EQ(launch()->current_build(), 5u);  // the third launch without a render rejects it
  EXPECT_EQ(read_state(dir).rejected, std::vector<std::uint64_t>{9});

  // A confirmed build is still served when its launch cannot be counted.
  make_build_dir(dir / "8", 8);
  ASSERT_TRUE(write_state(dir, State{8, {}, 8, {}, {}}).has_value());
  block_saves(dir);
  // Confirmed 8 is served even though its launch count cannot be saved.
  EXPECT_EQ(launch()->current_build(), 8u);

  // Nor is an unconfirmed build that was tried before the one staged over it.
  fs::remove(dir / "state.json.tmp");
  // 9's directory was deleted at its rejection, so it is made again.
  make_build_dir(dir / "9", 9);
  make_build_dir(dir / "10", 10);
  // Booting 9 and staged 10 both need a recorded launch; with saves blocked, confirmed 8 is served
  // and the file is untouched.
  const State tried_then_staged{9, 10, 8, Boot{9, 1}, {}};
  ASSERT_TRUE(write_state(dir, tried_then_staged).has_value());
  block_saves(dir);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(launch()->current_build(), 8u);
    EXPECT_EQ(read_state(dir), tried_then_staged);
  }
}

TEST_F(Launches, AStateFileThatCannotBeReadIsNeitherReplacedNorCleanedUp) {
  make_build_dir(dir / "8", 8);
  // A directory in place of state.json makes reading the state fail.
  fs::create_directories(dir / "state.json");  // reading it fails
  LogCapture log;
  auto bundle = launch();
  EXPECT_EQ(bundle->current_build(), 5u);
  // Bundles are disabled: no bundles directory, built-in build 5 served, nothing cleaned or
  // written, and update checks refused.
  EXPECT_EQ(bundle->bundles_dir(), nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR web bundles disabled: " + (dir / "state.json").string() +
                                                  " is not a regular file; it is left as it is"});
  EXPECT_TRUE(fs::exists(dir / "8" / "index.html"));
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
  EXPECT_EQ(bundle->check_for_update("http://127.0.0.1:9").error(), "no web bundle directory");
}

// Each tree is 300 levels deep, and must be removed while at most 48 descriptors beyond those
// already open can be opened; "43" is named by no state, so it goes too.
TEST(LaunchCleanUp, RemovesTreesDeeperThanTheDescriptorsAllowed) {
  TempDir tmp;
  const fs::path dir = tmp / "web-bundles";
  testing::make_deep_tree(dir / "42.partial", 300);
  testing::make_deep_tree(dir / "43", 300);
  WebBundle bundle;
  {
    // Scoped so the limit is restored before the checks.
    testing::FdLimit limit(48);
    bundle.select_at_launch(dir);
  }
  EXPECT_EQ(entries(dir), std::set<std::string>{"state.json"});
}

// Without a built-in build, or with one set to nullopt, active_build is empty and current_build
// answers 0.
TEST(ActiveBuild, NamesTheServedOrBuiltInBuild) {
  WebBundle none;
  EXPECT_EQ(none.active_build(), std::nullopt);
  EXPECT_EQ(none.current_build(), 0u);

  WebBundle unreadable;
  unreadable.set_embedded(std::nullopt);
  EXPECT_EQ(unreadable.active_build(), std::nullopt);
  EXPECT_EQ(unreadable.current_build(), 0u);

  WebBundle embedded;
  embedded.set_embedded(BuildInfo{5, "x"});
  EXPECT_EQ(embedded.active_build(), "5 (embedded)");
  EXPECT_EQ(embedded.current_build(), 5u);
}

// Without select_at_launch there is no bundles directory, so a render only logs.
TEST(NativeWebReady, WithoutABundlesDirectoryOnlyLogs) {
  WebBundle bundle;
  LogCapture log;
  native_web_ready(bundle, "/x");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO page rendered at /x"});
}

// select_at_launch has already saved Boot{8,2}; the confirmation's own save is what fails here.
TEST(SaveState, FailureIsLoggedAndMemoryStays) {
  TempDir tmp;
  const fs::path dir = tmp / "web-bundles";
  make_build_dir(dir / "8", 8);
  ASSERT_TRUE(write_state(dir, State{8, {}, {}, Boot{8, 1}, {}}).has_value());
  WebBundle bundle;
  bundle.select_at_launch(dir);
  // A directory at the temporary path stops the next save from creating its file.
  fs::create_directory(dir / "state.json.tmp");  // the next write cannot create its file
  LogCapture log;
  native_web_ready(bundle, "/");
  // The confirmation still holds in memory.
  EXPECT_EQ(bundle.state().confirmed, 8u);
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_TRUE(log.lines()[1].starts_with("ERROR could not save web bundle state: ")) << log.lines()[1];
  // The file keeps the count written at launch.
  EXPECT_EQ(read_state(dir).booting, (Boot{8, 2}));
}

}  // namespace
}  // namespace web_bundle
