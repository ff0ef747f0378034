/*
 * Exercises the record parsers, formatters and state and build-info file helpers through tables of
 * cases, each pairing an input text with the record or exact error it must give, walked by a loop
 * that parses and compares. Parsers must accept only complete, well-typed records, ignore unknown
 * keys even when they repeat, and refuse a listed key that appears twice. File tests set up a
 * temporary bundles directory and check what missing, unreadable, stale or blocked files read as,
 * and that a failed write leaves the old state.
 */
#include "web_bundle/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/json.h"
#include "web_bundle/test_support.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// The build must be an unsigned 64-bit integer written without fraction or exponent, so 7.0, 7e0,
// -7 and 2^64 are refused while 2^64-1 fits. A missing version reads as empty, but null or a
// number is refused. Repeated unknown keys, minBridge among them, do not spoil the record.
TEST(BuildInfoReader, AcceptsOnlyCompleteWellTypedRecords) {
  struct Case {
    const char* text;
    std::optional<BuildInfo> want;
  };
  const Case cases[] = {
      {R"({"build":7,"version":"1.0"})", BuildInfo{7, "1.0"}},
      {R"({"build":7})", BuildInfo{7, ""}},
      {R"({"build":7,"mode":"production","minBridge":1,"x":{"y":[1]}})", BuildInfo{7, ""}},
      {R"( {"build":18446744073709551615} )", BuildInfo{18446744073709551615ULL, ""}},
      {R"({"version":"1.0"})", std::nullopt},
      {R"({"build":"7"})", std::nullopt},
      {R"({"build":7.0})", std::nullopt},
      {R"({"build":7e0})", std::nullopt},
      {R"({"build":-7})", std::nullopt},
      {R"({"build":18446744073709551616})", std::nullopt},
      {R"({"build":7,"version":null})", std::nullopt},
      {R"({"build":7,"version":3})", std::nullopt},
      {R"({"build":7,"build":8})", std::nullopt},
      {R"({"build":7,"version":"a","version":"b"})", std::nullopt},
      {R"({"build":7,"mode":"a","mode":"b","minBridge":1,"minBridge":2,"x":{"y":1,"y":2}})", BuildInfo{7, ""}},
      {R"({"build":7} x)", std::nullopt},
      {R"([{"build":7}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_build_info(c.text);
    // Readability is compared before the record, so a case that must fail is still checked when
    // there is no record to compare; the text names the failing case.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// Optional builds and booting read null as absent, but rejected must be an array, so null there is
// refused. Attempts is a 32-bit count: 4294967295 fits, 4294967296 does not. Unknown keys may
// repeat, even nested inside booting or inside another unknown member, while a listed key given
// twice, even as two nulls, is refused.
TEST(StateReader, ReadsOptionalMembersAndRefusesWrongTypes) {
  struct Case {
    const char* text;
    std::optional<State> want;
  };
  const Case cases[] = {
      {"{}", State{}},
      {R"({"active":3,"staged":null,"confirmed":2,"booting":{"build":3,"attempts":1},"rejected":[9,4]})",
       State{3, std::nullopt, 2, Boot{3, 1}, {9, 4}}},
      {R"({"active":3,"future":{"anything":true}})", State{3, {}, {}, {}, {}}},
      {R"({"booting":null})", State{}},
      {R"({"rejected":null})", std::nullopt},
      {R"({"rejected":[1,"2"]})", std::nullopt},
      {R"({"booting":{"build":3}})", std::nullopt},
      {R"({"booting":{"build":3,"attempts":4294967296}})", std::nullopt},
      {R"({"booting":{"build":3,"attempts":4294967295}})", State{{}, {}, {}, Boot{3, 4294967295U}, {}}},
      {R"({"active":1.5})", std::nullopt},
      {R"({"active":1,"active":2})", std::nullopt},
      {R"({"active":7,"confirmed":7,"rejected":[9],"note":1,"note":2})", State{7, {}, 7, {}, {9}}},
      {R"({"active":7,"later":{"a":[{"b":1,"b":2}],"a":3},"booting":{"build":7,"attempts":1,"x":1,"x":2}})",
       State{7, {}, {}, Boot{7, 1}, {}}},
      {R"({"booting":{"build":7,"build":8,"attempts":1}})", std::nullopt},
      {R"({"rejected":[1],"rejected":[2]})", std::nullopt},
      {R"({"booting":null,"booting":null})", std::nullopt},
      {R"({"staged":"3"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_state(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(ManifestReader, NeedsAllSixKeys) {
  const std::string full = R"({"build":42,"version":"2.0","url":"/a.tgz","sha256":"AB","size":10,"minBridge":1})";
  auto m = parse_manifest(full);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(*m, (Manifest{42, "2.0", "/a.tgz", "AB", 10, 1}));
  // Each required key is removed in turn from the full manifest, and the error must name that key.
  for (const char* key : {"build", "version", "url", "sha256", "size", "minBridge"}) {
    auto j = fw::Json::parse(full);
    j.erase(key);
    auto got = parse_manifest(j.dump());
    ASSERT_FALSE(got.has_value()) << key;
    EXPECT_NE(got.error().find(key), std::string::npos) << got.error();
  }
  // minBridge must fit 32 bits and size must not be negative.
  EXPECT_FALSE(
      parse_manifest(R"({"build":42,"version":"2.0","url":"/a","sha256":"AB","size":10,"minBridge":4294967296})")
          .has_value());
  EXPECT_FALSE(
      parse_manifest(R"({"build":42,"version":"2.0","url":"/a","sha256":"AB","size":-1,"minBridge":1})").has_value());

  // An unknown key may repeat, even with values of different types.
  auto extra = parse_manifest(
      R"({"build":42,"version":"2.0","url":"/a.tgz","sha256":"AB","size":10,"minBridge":1,"note":1,"note":{"x":1}})");
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_EQ(extra->build, 42u);
  auto twice = parse_manifest(
      R"({"build":42,"version":"2.0","url":"/a.tgz","url":"/b.tgz","sha256":"AB","size":10,"minBridge":1})");
  ASSERT_FALSE(twice.has_value());
  // The duplicate message is pinned word for word.
  EXPECT_EQ(twice.error(), "duplicate field `url`");
}

// Optional expiry and rollout. The day is midnight 2030-01-31 UTC; "14:30:00.25+02:30" loses its
// offset to give 12:00:00 and its quarter second is dropped, so both spellings read as day+12h
// while the text keeps what the publisher wrote, lowercase t and z included. An absent rollout
// gives 100.
TEST(ManifestReader, ReadsExpiryAndRolloutWhenGiven) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  const std::string base = R"({"build":42,"version":"2.0","url":"/a.tgz","sha256":"AB","size":10,"minBridge":1)";
  struct Case {
    const char* members;  // appended to the six required ones
    std::optional<Expiry> expires;
    std::uint32_t rollout;
    const char* error;  // empty: readable
  };
  // Midnight UTC, the base of every expected time below.
  const sys_days day = sys_days(std::chrono::year(2030) / std::chrono::January / 31);
  // 4294967396 lies past the 32-bit range, so its message says u32 rather than the percentage
  // range; the long expires value is cut to its first 40 characters plus "..." in the message;
  // 2030-02-30 is no real day and a bare date lacks the time.
  const Case cases[] = {
      {"", std::nullopt, 100, ""},
      {R"(,"expires":"2030-01-31T12:00:00Z")", Expiry{"2030-01-31T12:00:00Z", day + 12h}, 100, ""},
      {R"(,"expires":"2030-01-31T14:30:00.25+02:30")", Expiry{"2030-01-31T14:30:00.25+02:30", day + 12h}, 100, ""},
      {R"(,"rollout":1)", std::nullopt, 1, ""},
      {R"(,"rollout":100,"expires":"2030-01-31t00:00:00z")", Expiry{"2030-01-31t00:00:00z", day}, 100, ""},
      {R"(,"rollout":0)", std::nullopt, 0,
       "invalid value: integer `0` for field `rollout`, expected a whole percentage from 1 to 100"},
      {R"(,"rollout":101)", std::nullopt, 0,
       "invalid value: integer `101` for field `rollout`, expected a whole percentage from 1 to 100"},
      {R"(,"rollout":12.5)", std::nullopt, 0, "invalid type: floating point number for field `rollout`, expected u32"},
      {R"(,"rollout":"50")", std::nullopt, 0, "invalid type: string for field `rollout`, expected u32"},
      {R"(,"rollout":5,"rollout":6)", std::nullopt, 0, "duplicate field `rollout`"},
      {R"(,"rollout":-1)", std::nullopt, 0, "invalid type: negative integer for field `rollout`, expected u32"},
      {R"(,"rollout":4294967396)", std::nullopt, 0,
       "invalid value: integer `4294967396` for field `rollout`, expected u32"},
      {R"(,"rollout":1e2)", std::nullopt, 0, "invalid type: floating point number for field `rollout`, expected u32"},
      {R"(,"expires":null)", std::nullopt, 0, "invalid type: null for field `expires`, expected a string"},
      {R"(,"expires":"2030-02-30T00:00:00Z")", std::nullopt, 0,
       "invalid value for field `expires`: `2030-02-30T00:00:00Z` is not an RFC 3339 date and time (such as "
       "2030-01-31T12:00:00Z)"},
      {R"(,"expires":"2030-01-31")", std::nullopt, 0,
       "invalid value for field `expires`: `2030-01-31` is not an RFC 3339 date and time (such as "
       "2030-01-31T12:00:00Z)"},
      {R"(,"expires":"2030-01-31T00:00:00Z and a great deal more besides that")", std::nullopt, 0,
       "invalid value for field `expires`: `2030-01-31T00:00:00Z and a great deal mo...` is not an RFC 3339 date "
       "and time (such as 2030-01-31T12:00:00Z)"},
      {R"(,"expires":"2030-01-31T00:00:00Z","expires":"2031-01-31T00:00:00Z")", std::nullopt, 0,
       "duplicate field `expires`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto m = parse_manifest(base + c.members + "}");
    // A non-empty error marks a case that must fail with exactly that message; its expires and
    // rollout columns are then unused.
    if (*c.error != '\0') {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), c.error);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->expires, c.expires);
    EXPECT_EQ(m->rollout, c.rollout);
  }
}

// minBridge is optional; when present it must be an unsigned 32-bit integer and appear once, while
// unknown keys may repeat.
TEST(BuildFileReader, ReadsTheBridgeVersionABuildNeeds) {
  struct Case {
    const char* text;
    std::optional<BuildFile> want;
  };
  const Case cases[] = {
      {R"({"build":7,"version":"1.0","minBridge":2,"mode":"production"})", BuildFile{{7, "1.0"}, 2}},
      {R"({"build":7})", BuildFile{{7, ""}, std::nullopt}},
      {R"({"build":7,"minBridge":"1"})", std::nullopt},
      {R"({"build":7,"minBridge":4294967296})", std::nullopt},
      {R"({"build":7,"minBridge":1,"minBridge":1})", std::nullopt},
      {R"({"build":7,"mode":"a","mode":"b"})", BuildFile{{7, ""}, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = parse_build_file(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(SignedManifestReader, KeepsTheExactTextAndNeedsStrings) {
  auto env = parse_signed_manifest(R"({"manifest":"{\"build\": 1,\n\"x\":\"\u00e9\"}","signature":" c2ln\n"})");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->manifest, "{\"build\": 1,\n\"x\":\"\xc3\xa9\"}");
  EXPECT_EQ(env->signature, " c2ln\n");
  // The manifest must be a string, the signature must be present, and a repeated signature is
  // refused even though a repeated unknown key is not.
  EXPECT_FALSE(parse_signed_manifest(R"({"manifest":{"build":1},"signature":"x"})").has_value());
  EXPECT_FALSE(parse_signed_manifest(R"({"manifest":"{}"})").has_value());
  EXPECT_FALSE(parse_signed_manifest(R"({"manifest":"{}","signature":"a","signature":"b"})").has_value());
  EXPECT_TRUE(parse_signed_manifest(R"({"manifest":"{}","signature":"a","via":"cdn","via":"edge"})").has_value());

  // The envelope comes unauthenticated; each level would cost the reader memory.
  auto nested = [](std::size_t levels) {
    // The brackets add levels-1 levels under the outer object, so nested(64) is exactly 64 deep
    // and passes, and nested(65) is one too many.
    return R"({"manifest":"{}","signature":"a","via":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  EXPECT_TRUE(parse_signed_manifest(nested(64)).has_value());
  EXPECT_EQ(parse_signed_manifest(nested(65)).error(), "nested deeper than 64 levels");
  // A million unclosed brackets fail on depth rather than on running out of text.
  EXPECT_EQ(parse_signed_manifest(std::string(1'000'000, '[')).error(), "nested deeper than 64 levels");
}

// keyId is optional and must be exactly 16 hexadecimal digits in either case, kept as written
// without changing case; 15 digits, a non-hex g, a number or a repeat are refused.
TEST(SignedManifestReader, ReadsTheKeyIdWhenGiven) {
  struct Case {
    const char* text;
    std::optional<std::string> key_id;
    bool readable;
  };
  const Case cases[] = {
      {R"({"manifest":"{}","signature":"a"})", std::nullopt, true},
      {R"({"manifest":"{}","signature":"a","keyId":"0123456789abcdef"})", "0123456789abcdef", true},
      {R"({"manifest":"{}","signature":"a","keyId":"0123456789ABCDEF"})", "0123456789ABCDEF", true},
      {R"({"manifest":"{}","signature":"a","keyId":"0123456789abcde"})", std::nullopt, false},
      {R"({"manifest":"{}","signature":"a","keyId":"0123456789abcdeg"})", std::nullopt, false},
      {R"({"manifest":"{}","signature":"a","keyId":12})", std::nullopt, false},
      {R"({"manifest":"{}","signature":"a","keyId":"0123456789abcdef","keyId":"0123456789abcdef"})", std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto env = parse_signed_manifest(c.text);
    ASSERT_EQ(env.has_value(), c.readable);
    if (env) {
      EXPECT_EQ(env->key_id, c.key_id);
    }
  }
  // The envelope is unsigned: what it holds never reaches the message.
  auto odd = parse_signed_manifest(R"({"manifest":"{}","signature":"a","keyId":"\u001b[31mred"})");
  ASSERT_FALSE(odd.has_value());
  // The message names the field but not the refused value.
  EXPECT_EQ(odd.error(), "invalid value for field `keyId`, expected 16 hexadecimal digits");
}

// Absent optionals are written as null and an empty rejected list as [], with two-space indent and
// no final newline.
TEST(StateFile, IsWrittenByteForByte) {
  EXPECT_EQ(format_state(State{}),
            "{\n  \"active\": null,\n  \"staged\": null,\n  \"confirmed\": null,\n  \"booting\": null,\n"
            "  \"rejected\": []\n}");
  EXPECT_EQ(format_state(State{12, 13, 11, Boot{12, 2}, {5, 3}}),
            "{\n  \"active\": 12,\n  \"staged\": 13,\n  \"confirmed\": 11,\n  \"booting\": {\n    \"build\": 12,\n"
            "    \"attempts\": 2\n  },\n  \"rejected\": [\n    5,\n    3\n  ]\n}");
}

// The unknown key extra is dropped once the state is written back, and reading the written file
// gives the same state.
TEST(StateFile, RoundTripsAndDropsUnknownKeys) {
  TempDir tmp;
  const auto dir = tmp / "nested" / "web-bundles";
  write_file(dir / "state.json", R"({"active":4,"extra":1,"rejected":[2]})");
  State s = read_state(dir);
  EXPECT_EQ(s, (State{4, {}, {}, {}, {2}}));
  ASSERT_TRUE(write_state(dir, s).has_value());
  EXPECT_EQ(slurp(dir / "state.json"), format_state(s));
  EXPECT_EQ(read_state(dir), s);
}

TEST(StateFile, UnreadableFilesGiveTheEmptyState) {
  TempDir tmp;
  // Empty, truncated, non-object, wrongly typed and binary contents all read as the empty state.
  for (const char* text : {"", "{\"active\":", "null", "{\"rejected\":null}", "\x01\x02"}) {
    write_file(tmp / "state.json", text);
    EXPECT_EQ(read_state(tmp.path()), State{}) << text;
  }
  // A missing directory also gives the empty state, through both readers.
  EXPECT_EQ(read_state(tmp / "missing"), State{});
  EXPECT_EQ(read_state_file(tmp / "missing"), State{});

  // A file that exists but cannot be read is no empty state: saving one over
  // it would forget the rejected builds.
  fs::remove(tmp / "state.json");
  fs::create_directory(tmp / "state.json");
  auto unreadable = read_state_file(tmp.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), (tmp / "state.json").string() + " is not a regular file");
}

// A temporary file left by an earlier crash is written over and renamed away by the next save.
TEST(StateFile, WriteReplacesAStaleTempFileAndLeavesTheOldStateOnFailure) {
  TempDir tmp;
  const auto dir = tmp / "web-bundles";
  write_file(dir / "state.json.tmp", "garbage from a crash");
  ASSERT_TRUE(write_state(dir, State{1, {}, {}, {}, {}}).has_value());
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
  EXPECT_EQ(read_state(dir).active, 1u);

  // A directory in the way of the temporary file makes the write fail before
  // the rename: the old state stays in force.
  fs::create_directory(dir / "state.json.tmp");
  auto failed = write_state(dir, State{2, {}, {}, {}, {}});
  EXPECT_FALSE(failed.has_value());
  // The failed save left state.json as it was.
  EXPECT_EQ(read_state(dir).active, 1u);
}

// A missing file and a build given as a string both read as none.
TEST(BuildInfoFile, MissingOrUnreadableIsNone) {
  TempDir tmp;
  EXPECT_FALSE(read_build_info(tmp.path()).has_value());
  write_file(tmp / "native-build.json", R"({"build":3,"version":"x"})");
  EXPECT_EQ(read_build_info(tmp.path()), (BuildInfo{3, "x"}));
  write_file(tmp / "native-build.json", R"({"build":"3"})");
  EXPECT_FALSE(read_build_info(tmp.path()).has_value());
}

}  // namespace
}  // namespace web_bundle
