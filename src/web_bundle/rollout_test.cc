/*
 * Checks how an installation's rollout bucket is chosen: rollout_bucket draws a value below
 * kRolloutBuckets on first use, stores it in rollout.json under the given directory and reads it
 * back on later calls. parse_rollout_bucket reads such a file's text, and rollout_reaches decides
 * whether a rollout percentage covers a bucket.
 */
#include "web_bundle/rollout.h"

#include <set>

#include <gtest/gtest.h>

#include "web_bundle/test_support.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// The first call also creates the missing directory, and no temporary file is left once the bucket
// is stored.
TEST(RolloutBucket, IsDrawnOnceAndKept) {
  TempDir tmp;
  const fs::path data = tmp / "data";  // not there yet
  const std::uint32_t bucket = rollout_bucket(data);
  EXPECT_LT(bucket, kRolloutBuckets);
  EXPECT_EQ(parse_rollout_bucket(slurp(data / "rollout.json")), bucket);
  EXPECT_FALSE(fs::exists(data / "rollout.json.tmp"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rollout_bucket(data), bucket);
}

TEST(RolloutBucket, AFileThatHoldsNoBucketDrawsAgain) {
  // Malformed JSON, out-of-range, negative, string, fractional or duplicated buckets, and raw
  // bytes each make it draw again and overwrite the file with a bucket that parses.
  for (const char* text : {"", "{", "null", R"({"bucket":100})", R"({"bucket":-1})", R"({"bucket":"7"})",
                           R"({"bucket":7.5})", R"({"bucket":7,"bucket":8})", "\xff\xfe"}) {
    SCOPED_TRACE(text);
    TempDir tmp;
    write_file(tmp / "rollout.json", text);
    const std::uint32_t bucket = rollout_bucket(tmp.path());
    EXPECT_LT(bucket, kRolloutBuckets);
    EXPECT_EQ(parse_rollout_bucket(slurp(tmp / "rollout.json")), bucket);
  }
  TempDir tmp;
  // Fields besides "bucket" don't stop the stored value from being used.
  write_file(tmp / "rollout.json", R"({"bucket":37,"drawn":"2030-01-31"})");
  EXPECT_EQ(rollout_bucket(tmp.path()), 37u);
}

TEST(RolloutBucket, OneThatCannotBeKeptFollowsOnlyFullRollouts) {
  TempDir tmp;
  fs::create_directory(tmp / "rollout.json.tmp");  // in the way of the write
  LogCapture log;
  // A bucket that cannot be stored becomes the last one, which rollout_reaches admits at 100 but
  // not at 99.
  EXPECT_EQ(rollout_bucket(tmp.path()), kRolloutBuckets - 1);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"WARN could not keep the rollout bucket: Is a directory (os error 21)"});
  EXPECT_FALSE(fs::exists(tmp / "rollout.json"));
  EXPECT_FALSE(rollout_reaches(99, kRolloutBuckets - 1));
  EXPECT_TRUE(rollout_reaches(100, kRolloutBuckets - 1));
}

TEST(RolloutBucket, DrawsEveryBucket) {
  // Fresh installations land in every bucket; a biased or constant source
  // would leave some empty (missing one in 3000 fair draws: about 1e-11).
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 3000; ++i) {
    const std::uint32_t bucket = draw_rollout_bucket();
    ASSERT_LT(bucket, kRolloutBuckets);
    seen.insert(bucket);
  }
  EXPECT_EQ(seen.size(), kRolloutBuckets);
}

}  // namespace
}  // namespace web_bundle
