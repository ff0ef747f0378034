#include "framework/record_file.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>

#include <fcntl.h>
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
}

// Whatever holds the temporary name (a write cut short, or something
// planted) is neither written through nor waited on, and the record is still
// written.
TEST_F(RecordFileTest, WhatHoldsTheTemporaryNameNeitherBlocksNorIsWrittenThrough) {
  write(dir_ / "victim", "keep");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"half-written", [&](const fs::path& p) { write(p, "{\"wid"); }},
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(dir_ / "victim", p); }},
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(dir_ / "victim", p); }},
      // No reader: an open for writing would wait for one for ever.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path temp = dir_ / "r.json.tmp";
    c.plant(temp);
    auto writing = std::async(std::launch::async, [&] { return write_record(dir_, "r.json", c.name); });
    if (writing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Let the stuck writer go before failing.
      const int reader = ::open(temp.c_str(), O_RDONLY | O_NONBLOCK);
      writing.wait();
      if (reader >= 0) ::close(reader);
      ADD_FAILURE() << "the write waited on the " << c.name;
      fs::remove(temp);
      continue;
    }
    auto written = writing.get();
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read_small_record(dir_ / "r.json", 64).value(), c.name);
    EXPECT_EQ(read_small_record(dir_ / "victim", 64).value(), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }
}

// The window's size is saved as it closes, and the process ends right after:
// an exit must not stop the save half-way (the record would keep the size of
// before). The writer is never destroyed here, as in the application, whose
// state lives until the process ends.
TEST(RecordWriterAtExit, ASaveAskedForJustBeforeTheProcessEndsIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a new process: both find the
  // folder through the environment.
  const char* known = std::getenv("ORNIX_RECORD_EXIT_DIR");
  std::string dir = known != nullptr ? known : "";
  if (dir.empty()) {
    char name[] = "/tmp/ornix-record-exit-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
    ::setenv("ORNIX_RECORD_EXIT_DIR", name, 1);
  }
  EXPECT_EXIT(
      {
        auto* writer = new RecordWriter("state.json", nullptr);
        writer->save(dir, "{\"width\": 900}\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("ORNIX_RECORD_EXIT_DIR");
  auto kept = read_small_record(fs::path(dir) / "state.json", 64);
  fs::remove_all(dir);
  ASSERT_TRUE(kept.has_value()) << kept.error().text;
  EXPECT_EQ(*kept, "{\"width\": 900}\n");
}

}  // namespace
}  // namespace fw
