// The records of fetching only what changed: the file list, the manifest's
// `files` member with format_manifest beside its reader, and what the update
// check remembers between launches.
#include "web_bundle/file_list.h"

#include <gtest/gtest.h>

#include "web_bundle/records.h"
#include "web_bundle/test_support.h"
#include "web_bundle/update_memo.h"

namespace web_bundle {
namespace {

using testing::TempDir;
using testing::write_file;

// Two digests of valid form, one of all "a" and one of all "b".
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// A listed file of 3 bytes stored as itself under kA; `extra` is spliced in before the closing
// brace to add members. Every entry has the same digest and size, so lists built from them keep
// one size per digest.
std::string entry(std::string_view path, std::string_view extra = "") {
  return R"({"path":")" + std::string(path) + R"(","size":3,"sha256":")" + kA +
         R"(","encoding":"identity","storedSize":3)" + std::string(extra) + "}";
}

// Wraps the entries in a file list whose head defaults to format 1, build 7; a test passes another
// head to drop or change those members.
std::string list_of(std::initializer_list<std::string> entries, std::string_view head = R"("format":1,"build":7)") {
  std::string out = "{" + std::string(head) + R"(,"files":[)";
  bool first = true;
  for (const auto& e : entries) {
    out += (first ? "" : ",") + e;
    first = false;
  }
  return out + "]}";
}

// Each case expects one of three things: an empty error means the list must be read, "*" means any
// refusal, and anything else is the exact text.
TEST(FileListReader, RefusesHostileListsNamingTheEntry) {
  struct Case {
    std::string text;
    std::string error;  // empty: readable; "*": any error
  };
  // Stored in 20 bytes for a 100-byte file, which only Brotli entries may do. Its own digest kB
  // keeps it clear of the size that the kA entries use.
  const std::string br = R"({"path":"a.js","size":100,"sha256":")" + kB + R"(","encoding":"br","storedSize":20})";
  // The 1073741825-byte file is one byte over the default total in its message. A duplicate of an
  // unlisted member such as "mode" passes, while a duplicate "path" is refused. Trailing text
  // after the object makes the whole read fail.
  const Case cases[] = {
      {list_of({entry("index.html"), entry("assets/app.js"), br}), ""},
      {list_of({}), ""},
      {list_of({entry("a")}, R"("format":2,"build":7)"), "unsupported file list format 2"},
      {list_of({entry("a")}, R"("build":7)"), "missing field `format`"},
      {R"({"format":1,"build":7})", "missing field `files`"},
      {R"({"format":1,"build":7,"files":{}})", "invalid type: map for field `files`, expected a sequence"},
      {list_of({entry("a"), entry("a")}), "a path listed twice: \"a\""},
      {list_of({entry("a"), entry("a/b")}), "a path listed as a file and as a folder: \"a\""},
      {list_of({entry("a/b"), entry("a")}), "a path listed as a file and as a folder: \"a\""},
      {list_of({entry("../etc/passwd")}), "a path that leaves the build: \"../etc/passwd\""},
      {list_of({entry("a/../../b")}), "a path that leaves the build: \"a/../../b\""},
      {list_of({entry("/etc/passwd")}), "a path that leaves the build: \"/etc/passwd\""},
      {list_of({entry("C:/x")}), "a path that leaves the build: \"C:/x\""},
      {list_of({entry("./a")}), "a path not in its plain form: \"./a\""},
      {list_of({entry("a//b")}), "a path not in its plain form: \"a//b\""},
      {list_of({entry("a/")}), "a path not in its plain form: \"a/\""},
      {list_of({entry("")}), "an empty path: \"\""},
      {list_of({entry("a\\u0000b")}), std::string("a path with a NUL character: \"a") + '\0' + "b\""},
      {list_of({entry(std::string(256, 'n'))}), "a name longer than 255 bytes: \"" + std::string(256, 'n') + "\""},
      {list_of({entry(".ornix-files.json")}), "the name of the build's index: \".ornix-files.json\""},
      {list_of({R"({"path":"a","size":3,"sha256":")" + std::string(64, 'A') +
                R"(","encoding":"identity","storedSize":3})"}),
       "the sha256 of \"a\" is not 64 lowercase hexadecimal digits"},
      {list_of({R"({"path":"a","size":3,"sha256":"abc","encoding":"identity","storedSize":3})"}),
       "the sha256 of \"a\" is not 64 lowercase hexadecimal digits"},
      {list_of({R"({"path":"a","size":3,"sha256":")" + kA + R"(","encoding":"gzip","storedSize":3})"}),
       "unknown encoding of \"a\" (\"br\" or \"identity\")"},
      {list_of({R"({"path":"a","size":3,"sha256":")" + kA + R"(","encoding":"identity","storedSize":4})"}),
       "the stored size of \"a\" differs from its size"},
      {list_of({R"({"path":"a","size":3,"sha256":")" + kA + R"(","encoding":"br","storedSize":157286401})"}),
       "the object of \"a\" is too large"},
      {list_of({R"({"path":"a","size":1073741825,"sha256":")" + kA + R"(","encoding":"br","storedSize":3})"}),
       "files of more than 1073741824 bytes"},
      {list_of({R"({"path":"a","size":-3,"sha256":")" + kA + R"(","encoding":"identity","storedSize":3})"}),
       "invalid type: negative integer for field `size`, expected u64"},
      {list_of({R"({"path":"a","path":"b","size":3,"sha256":")" + kA + R"(","encoding":"identity","storedSize":3})"}),
       "duplicate field `path`"},
      {list_of({entry("a", R"(,"mode":"0755","mode":1)")}), ""},  // members it does not list are ignored
      {list_of({R"("a")"}), "invalid type: string for field `files`, expected struct ListedFile"},
      {list_of({entry("a")}) + " x", "*"},
  };
  // Only the first 200 characters go into the trace, which keeps the 256-byte-name case short.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    auto got = parse_file_list(c.text);
    if (c.error == "*") {
      EXPECT_FALSE(got.has_value());
    } else if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      // ASSERT stops the case before error() is called on a list that was read.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(FileListReader, RefusesWhatStagingCouldNotKeepAsListed) {
  // Writing a build's index removes whatever stands at its name, so a file
  // below a folder of that name would be lost after it was checked.
  EXPECT_FALSE(parse_file_list(list_of({entry(".ornix-files.json/app.js")})).has_value());
  // One content has one size: a digest listed with two sizes is a lie about
  // one of them, and the shell fetches one object for both.
  const std::string four = R"({"path":"b","size":4,"sha256":")" + kA + R"(","encoding":"identity","storedSize":4})";
  // `four` uses kA with size 4, but entry("a") already listed kA with size 3.
  EXPECT_FALSE(parse_file_list(list_of({entry("a"), four})).has_value());
}

// Limits are given as {bytes, entries}. The three 3-byte files total 9 bytes, so a limit of 8
// refuses them and 9 accepts them. The folders "a" and "a/b" bring the entry count to five.
TEST(FileListReader, CapsEntriesAndBytesCountingImpliedFolders) {
  // Three files under two folders are five entries.
  const std::string text = list_of({entry("a/b/c"), entry("a/b/d"), entry("e")});
  EXPECT_TRUE(parse_file_list(text, {1000, 5}).has_value());
  EXPECT_EQ(parse_file_list(text, {1000, 4}).error(), "more than 4 entries");
  EXPECT_EQ(parse_file_list(text, {8, 100}).error(), "files of more than 8 bytes");
  EXPECT_TRUE(parse_file_list(text, {9, 100}).has_value());
}

TEST(FileListWriter, RoundTrips) {
  // The lists cover an empty one, a path with a non-ASCII character and a space, and two paths
  // sharing one digest and size.
  const FileList lists[] = {
      {0, {}},
      {7,
       {{"index.html", 3, kA, Encoding::Identity, 3},
        {"assets/ä b.js", 1000, kB, Encoding::Brotli, 120},
        {"assets/copy.js", 1000, kB, Encoding::Brotli, 120}}},
  };
  for (const auto& list : lists) {
    auto back = parse_file_list(format_file_list(list));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, list);
  }
  // An identity object is named by its digest alone; a Brotli one adds ".br".
  EXPECT_EQ(object_name(lists[1].files[0]), kA);
  EXPECT_EQ(object_name(lists[1].files[1]), kB + ".br");
}

TEST(ManifestWriter, RoundTripsEveryOptionalMember) {
  using namespace std::chrono_literals;
  // With every optional member left at its default, the text at the end has only the required
  // members.
  const Manifest plain{42, "2.0 \"quoted\"", "/native/web-42.tar.gz", std::string(64, 'C'), 1234, 1};
  const Expiry expiry{"2030-01-31T12:00:00Z", std::chrono::sys_days(std::chrono::year(2030) / 1 / 31) + 12h};
  const FilesRef files{"/native/web-42.files.json", kA, 999, "/native/objects/"};
  struct Case {
    const char* name;
    std::optional<Expiry> expires;
    std::uint32_t rollout;
    std::optional<FilesRef> files;
  };
  const Case cases[] = {
      {"only the required members", std::nullopt, kFullRollout, std::nullopt},
      {"expires", expiry, kFullRollout, std::nullopt},
      {"rollout", std::nullopt, 25, std::nullopt},
      {"files", std::nullopt, kFullRollout, files},
      {"all", expiry, 1, files},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = plain;
    m.expires = c.expires;
    m.rollout = c.rollout;
    m.files = c.files;
    const std::string text = format_manifest(m);
    auto back = parse_manifest(text);
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << text;
    EXPECT_EQ(*back, m);
    // The "files" member appears in the text exactly when it is set.
    EXPECT_EQ(text.find("\"files\"") != std::string::npos, c.files.has_value());
  }
  EXPECT_EQ(format_manifest(plain),
            R"({"build":42,"version":"2.0 \"quoted\"","url":"/native/web-42.tar.gz","sha256":")" +
                std::string(64, 'C') + R"(","size":1234,"minBridge":1})");
}

TEST(ManifestReader, ReadsTheFilesMemberWhole) {
  // The short top-level sha256 "AB" is accepted here, while the nested `files` sha256 must be 64
  // hexadecimal digits.
  const std::string base = R"({"build":42,"version":"2.0","url":"/a.tgz","sha256":"AB","size":10,"minBridge":1,)";
  const std::string good = R"("files":{"url":"w.files.json","sha256":")" + kA + R"(","size":5,"objects":"objects/"})";
  struct Case {
    std::string members;
    std::string error;
  };
  // An unknown member inside `files` is ignored, and null is refused. `objects` must end in "/",
  // and "o/?x=/" is refused even though it does.
  const Case cases[] = {
      {good, ""},
      {R"("files":{"url":"w","sha256":")" + kA + R"(","size":5,"objects":"o/","later":1})", ""},
      {R"("files":null)", "invalid type: null for field `files`, expected struct FilesRef"},
      {R"("files":{"url":"w","sha256":")" + kA + R"(","size":5})", "missing field `objects`"},
      {R"("files":{"url":"w","sha256":"xyz","size":5,"objects":"o/"})",
       "invalid value for field `sha256` of `files`, expected 64 hexadecimal digits"},
      {R"("files":{"url":"w","sha256":")" + kA + R"(","size":5,"objects":"objects"})",
       "invalid value for field `objects`, expected a folder reference ending in \"/\""},
      {R"("files":{"url":"w","sha256":")" + kA + R"(","size":5,"objects":"o/?x=/"})",
       "invalid value for field `objects`, expected a folder reference ending in \"/\""},
      {R"("files":{"url":"w","url":"v","sha256":")" + kA + R"(","size":5,"objects":"o/"})", "duplicate field `url`"},
      {good + "," + good, "duplicate field `files`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto m = parse_manifest(base + c.members + "}");
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error();
      EXPECT_TRUE(m->files.has_value());
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), c.error);
    }
  }
}

TEST(UpdateMemo, RoundTripsAndBoundsTheWait) {
  // Sets all six fields; the memo beside it in the loop sets only the manifest URL, and both must
  // read back equal. A memo without a manifest URL is refused.
  const UpdateMemo full{"https://o/native/web-bundle.json",     "\"v1\"", "Wed, 21 Oct 2026 07:28:00 GMT",
                        R"({"manifest":"{}","signature":"x"})", 2000,     1000};
  for (const auto& memo : {full, UpdateMemo{"https://o/native/web-bundle.json", {}, {}, {}, {}, {}}}) {
    auto back = parse_update_memo(format_update_memo(memo));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, memo);
  }
  EXPECT_FALSE(parse_update_memo(R"({"etag":"x"})").has_value());

  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  const auto t = [](std::int64_t s) { return sys_seconds(seconds(s)); };
  // The cap on a retry wait, in seconds; the case names call it a week.
  const std::int64_t week = std::chrono::seconds(kMaxRetryWait).count();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> until, noted;
    std::int64_t now;
    std::optional<sys_seconds> want;
  };
  // A wait applies only while noted <= now < until and until - noted is at most the cap. With
  // until 2000 and noted 1000, now 1500 gives 2000, while now 2000 and now 999 give nothing. An
  // end before its start gives nothing.
  const Case cases[] = {
      {"nothing asked", std::nullopt, std::nullopt, 1500, std::nullopt},
      {"within the wait", 2000, 1000, 1500, t(2000)},
      {"at its end", 2000, 1000, 2000, std::nullopt},
      {"after it", 2000, 1000, 2500, std::nullopt},
      {"a clock set back before the request", 2000, 1000, 999, std::nullopt},
      {"a wait of a week at most", static_cast<std::uint64_t>(1000 + week), 1000, 1001, t(1000 + week)},
      {"longer than a week imposes nothing", static_cast<std::uint64_t>(1001 + week), 1000, 1001, std::nullopt},
      {"an end before its start", 900, 1000, 950, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateMemo memo = full;
    memo.wait_until = c.until;
    memo.wait_noted = c.noted;
    EXPECT_EQ(waiting_until(memo, t(c.now)), c.want);
  }
  // An origin asking for a year gets a week.
  const UpdateMemo asked = asked_to_wait(full, t(5000), std::chrono::hours(24 * 365));
  EXPECT_EQ(asked.wait_until, static_cast<std::uint64_t>(5000 + week));
  EXPECT_EQ(waiting_until(asked, t(5001)), t(5000 + week));
}

// A missing file and a file with a mistyped member both read as a default memo. Writing and then
// reading gives the memo back and leaves no ".tmp" file behind.
TEST(UpdateMemo, AnUnreadableFileIsForgotten) {
  TempDir dir;
  EXPECT_EQ(read_update_memo(dir.path()), UpdateMemo{});
  write_file(dir / "update-check.json", "{\"manifestUrl\": 3}");
  EXPECT_EQ(read_update_memo(dir.path()), UpdateMemo{});
  const UpdateMemo memo{"u", "\"e\"", {}, "{}", {}, {}};
  ASSERT_TRUE(write_update_memo(dir.path(), memo).has_value());
  EXPECT_EQ(read_update_memo(dir.path()), memo);
  EXPECT_FALSE(std::filesystem::exists(dir / "update-check.json.tmp"));
}

}  // namespace
}  // namespace web_bundle
