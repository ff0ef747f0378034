#include "framework/record_file.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fw {
namespace {

namespace fs = std::filesystem;

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ornix-record-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  fs::path dir_;
};

// Whatever may sit where a record is expected. Every case answers at once
// (none waits on a writer or reads a device) and holds no more than the cap.
TEST_F(RecordFileTest, ReadsOnlySmallRegularFiles) {
  write(dir_ / "ok.json", "{\"a\":1}");
  write(dir_ / "big.json", std::string(65, 'x'));
  write(dir_ / "edge.json", std::string(64, 'x'));
  write(dir_ / "empty.json", "");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // no writer: opening it plainly would wait for ever
  fs::create_symlink(dir_ / "ok.json", dir_ / "link");
  fs::create_symlink("/dev/zero", dir_ / "zeros");  // endless bytes through a link
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // 1.5 GB that take no room on the disk: refused by their size, never read.
  {
    std::ofstream(dir_ / "sparse.json");
    ASSERT_EQ(::truncate((dir_ / "sparse.json").c_str(), 1'500'000'000), 0);
  }
  write(dir_ / "plain-file", "x");
  fs::create_directory(dir_ / "locked");
  write(dir_ / "locked" / "r.json", "{}");
  ::chmod((dir_ / "locked" / "r.json").c_str(), 0);
  struct Case {
    fs::path path;
    std::optional<std::string> text;
    RecordProblem problem;
    std::string error;
  } cases[] = {
      {dir_ / "ok.json", "{\"a\":1}", RecordProblem::Refused, ""},
      {dir_ / "edge.json", std::string(64, 'x'), RecordProblem::Refused, ""},
      {dir_ / "empty.json", "", RecordProblem::Refused, ""},
      {dir_ / "missing.json", std::nullopt, RecordProblem::Missing, "does not exist"},
      {dir_ / "plain-file" / "r.json", std::nullopt, RecordProblem::Missing, "does not exist"},
      {dir_ / "big.json", std::nullopt, RecordProblem::Refused, "is larger than 64 bytes"},
      {dir_ / "sparse.json", std::nullopt, RecordProblem::Refused, "is larger than 64 bytes"},
      {dir_ / "folder", std::nullopt, RecordProblem::Refused, "is not a regular file"},
      {dir_ / "fifo", std::nullopt, RecordProblem::Refused, "is not a regular file"},
      {"/dev/zero", std::nullopt, RecordProblem::Refused, "is not a regular file"},
      {dir_ / "zeros", std::nullopt, RecordProblem::Refused, "is a symbolic link"},
      {dir_ / "link", std::nullopt, RecordProblem::Refused, "is a symbolic link"},
      {dir_ / "dangling", std::nullopt, RecordProblem::Refused, "is a symbolic link"},
      // A regular file that holds more than fstat said, as one that grows
      // while it is read does (this one reports no size at all and holds
      // about 1.4 KB): read no further than one byte past the cap.
      {"/proc/self/status", std::nullopt, RecordProblem::Refused, "is larger than 64 bytes"},
      {dir_ / "locked" / "r.json", std::nullopt, RecordProblem::Refused,
       ::geteuid() == 0 ? "" : "cannot be opened: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    if (c.error.empty() && !c.text) continue;  // root reads anything
    auto got = read_small_record(c.path, 64);
    if (c.text) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().problem, c.problem);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST_F(RecordFileTest, WritesThroughATemporaryFileAndLeavesNoneBehind) {
  const fs::path sub = dir_ / "made" / "here";
  ASSERT_TRUE(write_record(sub, "r.json", "one").has_value());
  ASSERT_TRUE(write_record(sub, "r.json", "two").has_value());
  EXPECT_EQ(read_small_record(sub / "r.json", 16).value(), "two");
  EXPECT_FALSE(fs::exists(sub / "r.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((sub / "r.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rename that cannot happen (a folder holds the record's name): the old
  // state stays and no temporary file is left.
  fs::create_directory(dir_ / "blocked.json");
  fs::create_directory(dir_ / "blocked.json" / "inside");
  auto blocked = write_record(dir_, "blocked.json", "three");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().find("cannot replace"), std::string::npos) << blocked.error();
  EXPECT_FALSE(fs::exists(dir_ / "blocked.json.tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "blocked.json" / "inside"));

  // A temporary name taken by a symbolic link is not written through.
  write(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "r2.json.tmp");
  EXPECT_FALSE(write_record(dir_, "r2.json", "evil").has_value());
  EXPECT_EQ(read_small_record(dir_ / "victim", 16).value(), "keep");
}

}  // namespace
}  // namespace fw
