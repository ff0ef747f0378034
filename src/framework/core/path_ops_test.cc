/*
 * Table tests for the lexical path operations and for base_directory. base_directory is driven by
 * an Environment built over two in-memory maps, so no real environment variable or user-dirs file
 * is read. Each row pairs one input with its expected output, and SCOPED_TRACE names the row when
 * an expectation fails.
 */
#include "framework/core/path_ops.h"

#include <map>

#include <gtest/gtest.h>

namespace fw::core::path {
namespace {

// The rows fix the rules for "..". On an absolute path a leading ".." is dropped: "/../../etc"
// gives "/etc". A relative path keeps each ".." it cannot cancel: "a/../.." gives "..", and
// "../a/../../b" gives "../../b".
TEST(PathOps, NormalizeIsLexicalAndNeverClimbsAboveTheRoot) {
  struct Case {
    std::string_view in, out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", "."},
           {".", "."},
           {"/", "/"},
           {"//a//b/", "/a/b"},
           {"/a/./b/../c", "/a/c"},
           {"/../../etc", "/etc"},
           {"a/../..", ".."},
           {"../a/../../b", "../../b"},
           {"a/b/..", "a"},
           {"./a", "a"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize(c.in), c.out);
  }
}

// join only keeps a later part from restarting the path. Normalisation can still climb out of an
// earlier part: "/data" and "../../etc/passwd" give "/etc/passwd". Empty parts vanish, and no
// parts at all give ".".
TEST(PathOps, JoinNeverLetsAPartRestartThePath) {
  struct Case {
    std::vector<std::string> parts;
    std::string_view out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {{}, "."},
           {{"a", "b"}, "a/b"},
           {{"/home/u", "docs", "x.txt"}, "/home/u/docs/x.txt"},
           {{"a", "/b"}, "a/b"},
           {{"/data", "../../etc/passwd"}, "/etc/passwd"},
           {{"", "a", ""}, "a"},
       }) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(join(c.parts), c.out);
  }
}

// split drops doubled and trailing separators but keeps "..": "/x//y/" gives dir "/x" and name
// "y", while "a/.." gives dir "a" and name "..". A leading dot starts no extension, and "b.tar.gz"
// splits at its last dot.
TEST(PathOps, SplitAndIsAbsolute) {
  struct Case {
    std::string_view in;
    Split out;
    bool absolute;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/a/b.tar.gz", {"/a", "b.tar.gz", "b.tar", "gz"}, true},
           {"/", {"/", "", "", ""}, true},
           {"file", {".", "file", "file", ""}, false},
           {"/x//y/", {"/x", "y", "y", ""}, true},
           {"dir/.bashrc", {"dir", ".bashrc", ".bashrc", ""}, false},
           {"/top", {"/", "top", "top", ""}, true},
           {"a/..", {"a", "..", "..", ""}, false},
       }) {
    SCOPED_TRACE(c.in);
    auto s = split(c.in);
    EXPECT_EQ(s.dir, c.out.dir);
    EXPECT_EQ(s.name, c.out.name);
    EXPECT_EQ(s.stem, c.out.stem);
    EXPECT_EQ(s.extension, c.out.extension);
    EXPECT_EQ(is_absolute(c.in), c.absolute);
  }
}

// Both maps are captured by reference, so erasing HOME further down changes what env reports for
// the last check. The "/d/" value loses its trailing separator, the relative XDG_CONFIG_HOME falls
// back to $HOME/.config, and each app_ name appends the app id to its base.
TEST(PathOps, BaseDirectoriesFollowTheXdgRules) {
  std::map<std::string, std::string, std::less<>> vars{
      {"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d/"}, {"XDG_CONFIG_HOME", "relative/ignored"}};
  std::map<std::string, std::string, std::less<>> user{{"DOWNLOAD", "/home/u/Downloads"}, {"MUSIC", "not/absolute"}};
  Environment env{
      .variable = [&](std::string_view v) -> std::optional<std::string> {
        auto it = vars.find(v);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
      },
      .user_dir = [&](std::string_view v) -> std::optional<std::string> {
        auto it = user.find(v);
        return it == user.end() ? std::nullopt : std::optional(it->second);
      },
  };
  struct Case {
    std::string_view name;
    std::string_view out;  // or the error
    bool ok;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"home", "/home/u", true},
           {"data", "/d", true},
           {"config", "/home/u/.config", true},  // a relative value is ignored
           {"app_data", "/d/com.x.y", true},
           {"app_log", "/home/u/.local/state/com.x.y", true},
           {"temp", "/tmp", true},
           {"download", "/home/u/Downloads", true},
           {"runtime", "the user has no runtime directory", false},
           {"music", "the user has no music directory", false},
           {"video", "the user has no video directory", false},
           {"../etc", "unknown base directory `../etc`", false},
       }) {
    SCOPED_TRACE(c.name);
    auto dir = base_directory(c.name, "com.x.y", env);
    // ASSERT ends the test on a mismatch, so the next line never reads the alternative the
    // expected that is not present.
    ASSERT_EQ(dir.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *dir : dir.error(), c.out);
  }
  // No XDG_CACHE_HOME is set, so cache falls back to the home directory, and with HOME gone that
  // fallback fails.
  vars.erase("HOME");
  EXPECT_EQ(base_directory("cache", "com.x.y", env).error(), "the user has no home directory");
}

}  // namespace
}  // namespace fw::core::path
