// Fetching only what changed, through the whole update check against a
// scripted origin: what is taken from builds at hand, what is fetched, and
// every way the differential path fails falling back to the archive; the
// conditional manifest request and a requested wait.
#include "web_bundle/differential.h"

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include <brotli/encode.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/json.h"
#include "web_bundle/test_support.h"
#include "web_bundle/update.h"
#include "web_bundle/update_memo.h"
#include "web_bundle/web_bundle.h"

namespace {
std::atomic<bool> links_refused{false};
std::atomic<bool> partial_disk_full{false};
}  // namespace

// Stands in for the C library's for this test program: while
// `links_refused` is set, every hard link fails as it does across file
// systems.
extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  if (links_refused.load()) {
    errno = EXDEV;
    return -1;
  }
  using Link = int (*)(int, const char*, int, const char*, int);
  static const auto real = reinterpret_cast<Link>(::dlsym(RTLD_NEXT, "linkat"));
  return real(from_dir, from, to_dir, to, flags);
}

// While `partial_disk_full` is set, writes into a folder being assembled
// find no room.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (partial_disk_full.load()) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).find(".partial/") != std::string_view::npos) {
      errno = ENOSPC;
      return -1;
    }
  }
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  return real(fd, data, size);
}

namespace web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::as_bytes;
using testing::KeyPair;
using testing::LogCapture;
using testing::ScriptedFetcher;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

using Files = std::map<std::string, std::string>;

const std::string kOrigin = "https://updates.example.test/app/";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Text that compresses about as well as a minified script.
std::string vendor_code() {
  std::string out;
  std::uint32_t x = 12345;
  while (out.size() < 40000) {
    x = x * 1664525u + 1013904223u;
    out += "var v" + std::to_string(x % 9973) + "=" + std::to_string(x >> 12) + ";";
  }
  return out;
}

Files build_files(std::uint64_t build, const std::string& app) {
  return {{"native-build.json",
           R"({"build":)" + std::to_string(build) + R"(,"version":"v)" + std::to_string(build) + R"(","minBridge":1})"},
          {"index.html", "<div id=root></div><script src=/assets/app.js></script>"},
          {"assets/app.js", app},
          {"assets/vendor.js", vendor_code()},
          {"assets/copy-of-vendor.js", vendor_code()},
          {"media/logo.bin", "\x01\x02\x03 not worth compressing"}};
}

ListedFile listed(const std::string& path, const std::string& content, std::string* object) {
  ListedFile f{path, content.size(), sha256_hex(as_bytes(content)), Encoding::Identity, content.size()};
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
  std::size_t n = out.size();
  if (BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, content.size(), as_bytes(content).data(), &n, out.data()) &&
      n < content.size()) {
    f.encoding = Encoding::Brotli;
    f.stored_size = n;
    *object = std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    *object = content;
  }
  return f;
}

// An origin publishing builds as the publisher's tool does: the archive, the
// file list and the objects, under a signed manifest.
struct Origin {
  KeyPair key;
  ScriptedFetcher fetcher;
  std::map<std::string, std::string> objects;  // URL → bytes, all builds
  FileList list;
  std::string list_text;
  std::vector<std::uint8_t> archive;

  void publish(std::uint64_t build, const Files& files, const std::string& list_override = {}) {
    ArchiveBuilder a;
    list = {build, {}};
    for (const auto& [path, content] : files) {
      a.file(path, content);
      std::string object;
      list.files.push_back(listed(path, content, &object));
      objects[kOrigin + "native/objects/" + object_name(list.files.back())] = object;
    }
    archive = a.bytes();
    list_text = list_override.empty() ? format_file_list(list) : list_override;
    Manifest m{build, "v" + std::to_string(build), "native/web.tar.gz", sha256_hex(archive), archive.size(), 1};
    m.files = FilesRef{"native/web.files.json", sha256_hex(as_bytes(list_text)), list_text.size(), "native/objects/"};
    serve(format_manifest(m));
  }
  void serve(const std::string& manifest, std::optional<std::string> etag = std::nullopt) {
    const fw::OrderedJson envelope{{"manifest", manifest}, {"signature", key.sign(manifest)}};
    HttpResponse r{200, "application/json", bytes_of(envelope.dump())};
    r.etag = etag;
    fetcher.answers[kOrigin + "native/web-bundle.json"] = r;
    serve_files();
  }
  void serve_files() {
    fetcher.answers[kOrigin + "native/web.tar.gz"] = HttpResponse{200, "application/gzip", archive};
    fetcher.answers[kOrigin + "native/web.files.json"] = HttpResponse{200, "application/json", bytes_of(list_text)};
    for (const auto& [url, bytes] : objects) fetcher.answers[url] = HttpResponse{200, {}, bytes_of(bytes)};
  }
  std::size_t asked_objects() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        fetcher.asked, [](const std::string& u) { return u.find("/native/objects/") != std::string::npos; }));
  }
  bool asked(const std::string& path) const { return std::ranges::count(fetcher.asked, kOrigin + path) > 0; }
};

// A shell whose served build is `build` with `files` (and its index, as staging leaves it).
std::shared_ptr<WebBundle> shell_serving(const fs::path& bundles, const std::string& public_key, std::uint64_t build,
                                         const Files& files) {
  for (const auto& [path, content] : files) write_file(bundles / std::to_string(build) / path, content);
  auto list = list_build_dir(bundles / std::to_string(build), build);
  write_file(bundles / std::to_string(build) / std::string(kBuildIndexFile), format_file_list(*list));
  write_file(bundles / "state.json",
             R"({"active":)" + std::to_string(build) + R"(,"confirmed":)" + std::to_string(build) + "}");
  auto bundle = std::make_shared<WebBundle>(public_key);
  bundle->select_at_launch(bundles);
  return bundle;
}

std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out.insert(e.path().lexically_relative(dir).generic_string() + "=" + sha256_hex(as_bytes(slurp(e.path()))));
  return out;
}

std::set<std::string> expected_tree(const Files& files, const std::string& index) {
  std::set<std::string> out;
  for (const auto& [path, content] : files) out.insert(path + "=" + sha256_hex(as_bytes(content)));
  out.insert(std::string(kBuildIndexFile) + "=" + sha256_hex(as_bytes(index)));
  return out;
}

TEST(Differential, TakesWhatIsAtHandAndFallsBackOnAnyFailure) {
  const Files v7 = build_files(7, "console.log('seven')");
  const Files v8 = build_files(8, "console.log('eight')");
  struct Case {
    const char* name;
    std::function<void(Origin&, const fs::path& served)> spoil;  // what goes wrong
    int objects;                                                 // objects asked for (-1: any number)
    bool archive;                                                // the archive fetched
    std::string line;                                            // the one line about the path taken
  };
  auto object_of = [&](Origin& o, const std::string& path) {
    const auto& f = *std::ranges::find(o.list.files, path, &ListedFile::path);
    return kOrigin + "native/objects/" + object_name(f);
  };
  const Case cases[] = {
      {"one changed script: two objects, the rest from the served build", nullptr, 2, false,
       "INFO web bundle 8 assembled from 4 files at hand and 2 fetched objects"},
      {"a missing object",
       [&](Origin& o, const fs::path&) {
         o.fetcher.answers[object_of(o, "assets/app.js")] = std::unexpected(HttpFailure{"HTTP status 404", 404});
       },
       -1, true, "WARN web bundle 8: object "},
      {"an object unavailable without a wait asked for",
       [&](Origin& o, const fs::path&) {
         o.fetcher.answers[object_of(o, "assets/app.js")] = std::unexpected(HttpFailure{"HTTP status 503", 503});
       },
       -1, true, "HTTP status 503; fetching the whole archive"},
      {"an object whose content is not its name",
       [&](Origin& o, const fs::path&) {
         const auto& f = *std::ranges::find(o.list.files, "native-build.json", &ListedFile::path);
         o.fetcher.answers[object_of(o, "native-build.json")] =
             HttpResponse{200, {}, bytes_of(std::string(f.stored_size, 'x'))};
       },
       -1, true, "does not match its name; fetching the whole archive"},
      {"a short object",
       [&](Origin& o, const fs::path&) {
         o.fetcher.answers[object_of(o, "assets/app.js")] = HttpResponse{200, {}, {}};
       },
       -1, true, "; fetching the whole archive"},
      {"a file list that is not the signed one",
       [&](Origin& o, const fs::path&) {
         o.fetcher.answers[kOrigin + "native/web.files.json"] = HttpResponse{200, {}, bytes_of(o.list_text + " ")};
       },
       0, true, "WARN web bundle 8: file list does not match the signed manifest; fetching the whole archive"},
      {"a base file changed on the disk is fetched instead",
       [&](Origin&, const fs::path& served) { write_file(served / "assets/copy-of-vendor.js", "changed"); }, 3, false,
       "2 files at hand had changed and were fetched instead"},
      {"base files that vanished", [&](Origin&, const fs::path& served) { fs::remove_all(served / "assets"); }, 3,
       false, "INFO web bundle 8 assembled from 2 files at hand and 3 fetched objects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Origin o;
    auto bundle = shell_serving(tmp / "web-bundles", o.key.public_base64(), 7, v7);
    o.publish(8, v8);
    if (c.spoil) c.spoil(o, tmp / "web-bundles" / "7");
    LogCapture log;
    auto outcome = bundle->check_for_update(kOrigin, o.fetcher);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_TRUE(outcome->has_value());
    if (c.objects >= 0) {
      EXPECT_EQ(o.asked_objects(), static_cast<std::size_t>(c.objects));
    }
    EXPECT_EQ(o.asked("native/web.tar.gz"), c.archive);
    const auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.find(c.line) != std::string::npos; }))
        << ::testing::PrintToString(lines);
    // Whichever way it came, the build is exactly its files (and its index).
    const fs::path staged = tmp / "web-bundles" / "8";
    EXPECT_EQ(tree(staged), expected_tree(v8, c.archive ? format_file_list(*list_build_dir(staged, 8)) : o.list_text));
    EXPECT_FALSE(fs::exists(tmp / "web-bundles" / "8.partial"));
    EXPECT_EQ(bundle->state().staged, 8u);
  }
}

TEST(Differential, HostileFileListsAreRefusedAndTheArchiveTaken) {
  const std::string digest(64, 'a');
  const std::string line =
      R"({"path":"index.html","size":3,"sha256":")" + digest + R"(","encoding":"identity","storedSize":3})";
  struct Case {
    std::string list;
    std::string warning;
  };
  const Case cases[] = {
      {R"({"format":1,"build":8,"files":[)" + line + "," + line + "]}",
       "file list: a path listed twice: \"index.html\""},
      {R"({"format":1,"build":8,"files":[{"path":"../x","size":3,"sha256":")" + digest +
           R"(","encoding":"identity","storedSize":3}]})",
       "file list: a path that leaves the build: \"../x\""},
      {R"({"format":1,"build":9,"files":[]})", "file list is of build 9"},
      {"[", "file list: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    TempDir tmp;
    Origin o;
    auto bundle = shell_serving(tmp / "web-bundles", o.key.public_base64(), 7, build_files(7, "a"));
    o.publish(8, build_files(8, "b"), c.list);  // signed as it is
    LogCapture log;
    auto outcome = bundle->check_for_update(kOrigin, o.fetcher);
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ(o.asked_objects(), 0u);
    EXPECT_TRUE(o.asked("native/web.tar.gz"));
    const auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l.starts_with("WARN web bundle 8: " + c.warning) && l.ends_with("; fetching the whole archive");
    })) << ::testing::PrintToString(lines);
  }
}

TEST(Differential, TheBuiltInBuildIsABaseAndTheArchiveIsTakenWhenCheaper) {
  const Files built_in = build_files(1, "console.log('one')");
  TempDir tmp;
  Origin o;
  auto bundle = std::make_shared<WebBundle>(o.key.public_base64());
  FileList list{1, {}};
  for (const auto& [path, content] : built_in)
    list.files.push_back({path, content.size(), sha256_hex(as_bytes(content)), Encoding::Identity, content.size()});
  bundle->set_builtin_files(list, [&](const std::string& path) -> std::optional<std::vector<std::uint8_t>> {
    auto it = built_in.find(path);
    if (it == built_in.end()) return std::nullopt;
    return bytes_of(it->second);
  });
  bundle->select_at_launch(tmp / "web-bundles");
  o.publish(8, build_files(8, "console.log('eight')"));
  LogCapture log;
  auto outcome = bundle->check_for_update(kOrigin, o.fetcher);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ(o.asked_objects(), 2u);
  EXPECT_FALSE(o.asked("native/web.tar.gz"));

  // Everything new in many small files: their requests would cost more than the archive.
  TempDir tmp2;
  Origin fresh;
  auto other = shell_serving(tmp2 / "web-bundles", fresh.key.public_base64(), 7,
                             {{"index.html", "x"}, {"native-build.json", R"({"build":7})"}});
  Files big;
  for (int i = 0; i < 20; ++i) big["f" + std::to_string(i)] = std::to_string(i * 7919) + "unlike anything";
  big["native-build.json"] = R"({"build":8,"version":"v8","minBridge":1})";
  big["index.html"] = "<div id=root></div>";
  fresh.publish(8, big);
  LogCapture log2;
  outcome = other->check_for_update(kOrigin, fresh.fetcher);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ(fresh.asked_objects(), 0u);
  EXPECT_TRUE(fresh.asked("native/web.tar.gz"));
  const auto lines = log2.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.starts_with("INFO web bundle 8: the files it lacks add up to ") &&
           l.ends_with("no less than the archive; fetching the archive");
  })) << ::testing::PrintToString(lines);
}

TEST(PlanUpdate, MatchesContentNotPaths) {
  auto file = [](std::string path, char digest, std::uint64_t size = 3) {
    return ListedFile{std::move(path), size, std::string(64, digest), Encoding::Brotli, 2};
  };
  const FileList wanted{9, {file("a", '1'), file("moved/b", '2'), file("c", '3'), file("c2", '3'), file("d", '4', 9)}};
  const std::vector<Base> bases{{"build 8", {8, {file("b", '2'), file("d", '4', 5)}}, "/x", {}},
                                {"built-in", {1, {file("a", '1'), file("b-old", '2')}}, {}, {}}};
  const Plan plan = plan_update(wanted, bases);
  ASSERT_EQ(plan.take.size(), 2u);
  EXPECT_EQ(plan.take[0].file, 0u);  // "a" from the built-in build
  EXPECT_EQ(plan.take[0].base, 1u);
  EXPECT_EQ(plan.take[1].path, "b");  // the served build first, under its old path
  EXPECT_EQ(plan.take[1].base, 0u);
  // One object for the two files with the same content; a size that differs is another content.
  EXPECT_EQ(plan.fetch, (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(plan.fetch_bytes, 4u);
}

TEST(DecodeObject, ChecksSizeBoundAndName) {
  std::string object;
  const std::string content(5000, 'z');
  const ListedFile f = listed("a", content, &object);
  ASSERT_EQ(f.encoding, Encoding::Brotli);
  EXPECT_EQ(decode_object(f, as_bytes(object)).value(), bytes_of(content));
  ListedFile longer = f;
  longer.size = 4999;  // a stream that decodes to more than the list says stops there
  longer.sha256 = sha256_hex(as_bytes(content.substr(0, 4999)));
  EXPECT_FALSE(decode_object(longer, as_bytes(object)).has_value());
  ListedFile renamed = f;
  renamed.sha256 = std::string(64, '0');
  EXPECT_EQ(decode_object(renamed, as_bytes(object)).error(),
            "object " + object_name(renamed) + " does not match its name");
  EXPECT_FALSE(decode_object(f, as_bytes(object.substr(1))).has_value());
}

TEST(ConditionalCheck, A304IsDecidedOnTheKeptManifest) {
  TempDir tmp;
  Origin o;
  auto first = shell_serving(tmp / "web-bundles", o.key.public_base64(), 7, build_files(7, "a"));
  o.publish(8, build_files(8, "b"));
  const std::string manifest_url = kOrigin + "native/web-bundle.json";
  auto answer = o.fetcher.answers[manifest_url];
  answer->etag = "\"m8\"";
  answer->last_modified = "Wed, 16 Dec 2026 10:00:00 GMT";
  o.fetcher.answers[manifest_url] = answer;
  // The first check accepts the manifest but cannot fetch the build.
  o.fetcher.answers[kOrigin + "native/web.files.json"] = std::unexpected(HttpFailure{"HTTP status 500", 500});
  o.fetcher.answers[kOrigin + "native/web.tar.gz"] = std::unexpected(HttpFailure{"HTTP status 500", 500});
  EXPECT_EQ(first->check_for_update(kOrigin, o.fetcher).error(), "archive: HTTP status 500");
  EXPECT_FALSE(o.fetcher.conditions.front().etag.has_value());

  // The next launch asks whether it changed; the 304 is decided like the
  // full answer, so the build is fetched now.
  o.fetcher.conditions.clear();
  o.serve_files();
  o.fetcher.answers[manifest_url] = HttpResponse{304, {}, {}};
  auto second = std::make_shared<WebBundle>(o.key.public_base64());
  second->select_at_launch(tmp / "web-bundles");
  auto outcome = second->check_for_update(kOrigin, o.fetcher);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(**outcome, (BuildInfo{8, "v8"}));
  ASSERT_FALSE(o.fetcher.conditions.empty());
  EXPECT_EQ(o.fetcher.conditions.front().etag, "\"m8\"");
  EXPECT_EQ(o.fetcher.conditions.front().last_modified, "Wed, 16 Dec 2026 10:00:00 GMT");

  // A validator a server could smuggle a header line into is never kept.
  HttpResponse full = *answer;
  full.etag = "\"x\"\r\nX-Evil: 1";
  full.last_modified.reset();
  o.fetcher.answers[manifest_url] = full;
  auto third = std::make_shared<WebBundle>(o.key.public_base64());
  third->select_at_launch(tmp / "web-bundles");
  (void)third->check_for_update(kOrigin, o.fetcher);
  EXPECT_EQ(read_update_memo(tmp / "web-bundles").etag, std::nullopt);
  EXPECT_EQ(read_update_memo(tmp / "web-bundles").envelope, std::nullopt);

  // One kept all the same (written by hand, or by an older shell) is not
  // sent, so the request is not conditional and a 304 to it is no answer.
  UpdateMemo kept;
  kept.manifest_url = manifest_url;
  kept.envelope = std::string(answer->body.begin(), answer->body.end());
  kept.etag = "\"x\"\r\nX-Evil: 1";
  ASSERT_TRUE(write_update_memo(tmp / "web-bundles", kept).has_value());
  o.fetcher.conditions.clear();
  o.fetcher.answers[manifest_url] = HttpResponse{304, {}, {}};
  auto fourth = std::make_shared<WebBundle>(o.key.public_base64());
  fourth->select_at_launch(tmp / "web-bundles");
  auto unconditional = fourth->check_for_update(kOrigin, o.fetcher);
  ASSERT_FALSE(unconditional.has_value());
  EXPECT_EQ(unconditional.error(), "manifest: HTTP status 304 to a request that was not conditional");
  ASSERT_FALSE(o.fetcher.conditions.empty());
  EXPECT_EQ(o.fetcher.conditions.front().etag, std::nullopt);
}

TEST(ConditionalCheck, AWaitTheOriginAsksForIsHonouredAcrossLaunches) {
  TempDir tmp;
  Origin o;
  const std::string manifest_url = kOrigin + "native/web-bundle.json";
  o.fetcher.answers[manifest_url] = std::unexpected(HttpFailure{"HTTP status 503", 503, std::chrono::seconds(3600)});
  auto first = std::make_shared<WebBundle>(o.key.public_base64());
  first->select_at_launch(tmp / "web-bundles");
  auto failed = first->check_for_update(kOrigin, o.fetcher);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("manifest: HTTP status 503 (the update origin asks to wait until "))
      << failed.error();

  o.fetcher.asked.clear();
  auto second = std::make_shared<WebBundle>(o.key.public_base64());
  second->select_at_launch(tmp / "web-bundles");
  LogCapture log;
  auto skipped = second->check_for_update(kOrigin, o.fetcher);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(o.fetcher.asked.empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(
      log.lines()[0].starts_with("INFO web bundle update check skipped: the update origin asked to wait until "));

  // A clock set back below the time of the request asks again.
  UpdateMemo memo = read_update_memo(tmp / "web-bundles");
  *memo.wait_noted += 10 * 24 * 3600;
  *memo.wait_until += 10 * 24 * 3600;
  ASSERT_TRUE(write_update_memo(tmp / "web-bundles", memo).has_value());
  auto third = std::make_shared<WebBundle>(o.key.public_base64());
  third->select_at_launch(tmp / "web-bundles");
  (void)third->check_for_update(kOrigin, o.fetcher);
  EXPECT_EQ(o.fetcher.asked, (std::vector<std::string>{manifest_url}));
}

// An origin that answers the manifest with 304 only when asked with the
// validator it holds, as a real server does; everything else as scripted.
class ValidatingOrigin final : public Fetcher {
 public:
  ValidatingOrigin(ScriptedFetcher& inner, std::string manifest_url, std::string etag)
      : inner_(inner), manifest_url_(std::move(manifest_url)), etag_(std::move(etag)) {}
  std::expected<HttpResponse, HttpFailure> get(const std::string& url, std::size_t limit, std::size_t expected,
                                               const Conditions& when) override {
    if (url == manifest_url_ && when.etag == etag_) {
      inner_.asked.push_back(url);
      inner_.conditions.push_back(when);
      HttpResponse r{304, {}, {}};
      r.etag = etag_;
      return r;
    }
    return inner_.get(url, limit, expected, when);
  }

 private:
  ScriptedFetcher& inner_;
  std::string manifest_url_;
  std::string etag_;
};

// A fetcher whose many-at-once path gives up without reporting the requests
// it had not finished (what CurlFetcher::run does when curl_multi_perform fails).
class GivesUpFetcher final : public Fetcher {
 public:
  explicit GivesUpFetcher(ScriptedFetcher& inner) : inner_(inner) {}
  std::expected<HttpResponse, HttpFailure> get(const std::string& url, std::size_t limit, std::size_t expected,
                                               const Conditions& when) override {
    return inner_.get(url, limit, expected, when);
  }
  void get_all(const std::vector<Request>& requests, const RequestDone& done) override {
    if (!requests.empty()) (void)done(0, inner_.get(requests[0].url, requests[0].limit, 0, {}));
  }

 private:
  ScriptedFetcher& inner_;
};

TEST(DifferentialFaults, AnOriginAskingToWaitIsNotAnsweredWithTheWholeArchive) {
  // 429/503 with Retry-After on the file list, an object or the archive: the
  // origin is overloaded; taking the archive at once would multiply what it
  // asked to be spared, and asking again at every launch too. The check ends
  // with the wait recorded, and the next launch does not ask.
  const std::string manifest_url = kOrigin + "native/web-bundle.json";
  const HttpFailure busy{"HTTP status 503", 503, std::chrono::seconds(3600)};
  struct Case {
    const char* name;
    std::function<void(Origin&)> spoil;
    std::string error;  // how the check's error begins
    bool archive;       // the archive asked for
  };
  const Case cases[] = {
      {"on the file list",
       [&](Origin& o) { o.fetcher.answers[kOrigin + "native/web.files.json"] = std::unexpected(busy); },
       "file list: HTTP status 503 (the update origin asks to wait until ", false},
      {"on the objects",
       [&](Origin& o) {
         for (const auto& [url, bytes] : o.objects) o.fetcher.answers[url] = std::unexpected(busy);
       },
       "object ", false},
      {"on the archive, after the file list failed otherwise",
       [&](Origin& o) {
         o.fetcher.answers[kOrigin + "native/web.files.json"] = std::unexpected(HttpFailure{"HTTP status 404", 404});
         o.fetcher.answers[kOrigin + "native/web.tar.gz"] = std::unexpected(busy);
       },
       "archive: HTTP status 503 (the update origin asks to wait until ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Origin o;
    auto bundle = shell_serving(tmp / "web-bundles", o.key.public_base64(), 7, build_files(7, "a"));
    o.publish(8, build_files(8, "b"));
    c.spoil(o);
    auto outcome = bundle->check_for_update(kOrigin, o.fetcher);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
    EXPECT_NE(outcome.error().find(": HTTP status 503 (the update origin asks to wait until "), std::string::npos)
        << outcome.error();
    EXPECT_EQ(o.asked("native/web.tar.gz"), c.archive);
    EXPECT_FALSE(fs::exists(tmp / "web-bundles" / "8.partial"));
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const UpdateMemo memo = read_update_memo(tmp / "web-bundles");
    EXPECT_EQ(memo.manifest_url, manifest_url);
    EXPECT_TRUE(waiting_until(memo, now).has_value());

    o.fetcher.asked.clear();
    auto next = std::make_shared<WebBundle>(o.key.public_base64());
    next->select_at_launch(tmp / "web-bundles");
    auto skipped = next->check_for_update(kOrigin, o.fetcher);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_TRUE(o.fetcher.asked.empty());
  }
}

TEST(DifferentialFaults, AKeptManifestThatNoLongerVerifiesDoesNotStopUpdates) {
  TempDir tmp;
  Origin o;
  const fs::path bundles = tmp / "web-bundles";
  auto first = shell_serving(bundles, o.key.public_base64(), 7, build_files(7, "a"));
  o.publish(8, build_files(8, "b"));
  const std::string manifest_url = kOrigin + "native/web-bundle.json";
  auto answer = o.fetcher.answers[manifest_url];
  answer->etag = "\"m8\"";
  o.fetcher.answers[manifest_url] = answer;
  // The first check keeps the manifest but cannot fetch the build.
  o.fetcher.answers[kOrigin + "native/web.files.json"] = std::unexpected(HttpFailure{"HTTP status 500", 500});
  o.fetcher.answers[kOrigin + "native/web.tar.gz"] = std::unexpected(HttpFailure{"HTTP status 500", 500});
  ASSERT_FALSE(first->check_for_update(kOrigin, o.fetcher).has_value());
  // The kept body is damaged on the disk (a bit flipped, an editor, a bad copy).
  UpdateMemo memo = read_update_memo(bundles);
  ASSERT_TRUE(memo.envelope.has_value());
  const auto at = memo.envelope->find("v8");
  ASSERT_NE(at, std::string::npos);
  memo.envelope->replace(at, 2, "v9");
  ASSERT_TRUE(write_update_memo(bundles, memo).has_value());

  o.serve_files();
  ValidatingOrigin origin(o.fetcher, manifest_url, "\"m8\"");
  // Each launch asks again; the origin's manifest has not changed, and it is
  // authentic and wanted: at the latest the launch after next must take it.
  std::vector<std::string> outcomes;
  bool staged = false;
  for (int launch = 0; launch < 2 && !staged; ++launch) {
    auto shell = std::make_shared<WebBundle>(o.key.public_base64());
    shell->select_at_launch(bundles);
    auto outcome = shell->check_for_update(kOrigin, origin);
    outcomes.push_back(outcome ? "ok" : outcome.error());
    staged = outcome && outcome->has_value();
  }
  EXPECT_TRUE(staged) << ::testing::PrintToString(outcomes);
}

TEST(DifferentialFaults, EveryObjectAskedForMustArriveBeforeTheBuildIsStaged) {
  const Files v8 = build_files(8, "console.log('eight')");
  TempDir tmp;
  Origin o;
  auto bundle = shell_serving(tmp / "web-bundles", o.key.public_base64(), 7, build_files(7, "console.log('seven')"));
  o.publish(8, v8);
  GivesUpFetcher fetcher(o.fetcher);
  auto outcome = bundle->check_for_update(kOrigin, fetcher);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_TRUE(outcome->has_value());
  const fs::path staged = tmp / "web-bundles" / "8";
  for (const auto& [path, content] : v8) EXPECT_TRUE(fs::exists(staged / path)) << path << " is missing";
}

TEST(DifferentialFaults, ABaseFolderThatLinksOutsideIsNotTaken) {
  // The served build's "assets" replaced by a link to a folder elsewhere
  // holding the same contents: nothing of the new build may share a file
  // with a place outside the bundles folder.
  const Files v7 = build_files(7, "console.log('seven')");
  TempDir tmp;
  Origin o;
  const fs::path bundles = tmp / "web-bundles";
  auto bundle = shell_serving(bundles, o.key.public_base64(), 7, v7);
  const fs::path outside = tmp / "elsewhere";
  fs::rename(bundles / "7" / "assets", outside);
  fs::create_directory_symlink(outside, bundles / "7" / "assets");
  o.publish(8, build_files(8, "console.log('eight')"));
  auto outcome = bundle->check_for_update(kOrigin, o.fetcher);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  for (const char* name : {"vendor.js", "copy-of-vendor.js"}) {
    struct stat in_build {};
    ASSERT_EQ(::stat((bundles / "8" / "assets" / name).c_str(), &in_build), 0);
    for (const auto& e : fs::directory_iterator(outside)) {
      struct stat elsewhere {};
      ASSERT_EQ(::stat(e.path().c_str(), &elsewhere), 0);
      EXPECT_FALSE(in_build.st_dev == elsewhere.st_dev && in_build.st_ino == elsewhere.st_ino)
          << "assets/" << name << " of build 8 is a hard link to " << e.path();
    }
  }
}

TEST(DifferentialFaults, ABaseThatVanishedFallsBackToTheArchive) {
  // The served build's files are gone but its index is still there: every
  // file becomes one request, which together cost more than the archive.
  Files v7{{"native-build.json", R"({"build":7,"version":"v7","minBridge":1})"}, {"index.html", "<div id=root></div>"}};
  for (int i = 0; i < 40; ++i) v7["f" + std::to_string(i) + ".js"] = "console.log(" + std::to_string(i * 7919) + ")";
  Files v8 = v7;
  v8["native-build.json"] = R"({"build":8,"version":"v8","minBridge":1})";
  TempDir tmp;
  Origin o;
  const fs::path bundles = tmp / "web-bundles";
  auto bundle = shell_serving(bundles, o.key.public_base64(), 7, v7);
  for (const auto& [path, content] : v7)
    if (path != "native-build.json" && path != "index.html") fs::remove(bundles / "7" / path);
  o.publish(8, v8);
  std::uint64_t objects_cost = 0;
  for (const auto& f : o.list.files) objects_cost += f.stored_size + Plan::kRequestOverhead;
  ASSERT_GT(objects_cost, o.archive.size());  // the premise: fetching it all costs more
  auto outcome = bundle->check_for_update(kOrigin, o.fetcher);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_TRUE(o.asked("native/web.tar.gz"));
  EXPECT_LT(o.asked_objects(), 10u);
}

TEST(DifferentialFaults, AFolderNamedLikeTheIndexDoesNotLoseTheFilesInIt) {
  // A signed build whose root folder ".ornix-files.json" holds a script
  // (the publisher's tool refuses it, another tool need not): writing the
  // index would remove that folder, and the staged build would lack a file
  // it lists. Its list and its archive are refused; nothing is staged.
  Files v8 = build_files(8, "console.log('eight')");
  v8[".ornix-files.json/chunk.js"] = "console.log('in the folder')";
  TempDir tmp;
  Origin o;
  auto bundle = shell_serving(tmp / "web-bundles", o.key.public_base64(), 7, build_files(7, "console.log('7')"));
  o.publish(8, v8);
  auto outcome = bundle->check_for_update(kOrigin, o.fetcher);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "unpack: reserved name in archive: .ornix-files.json/chunk.js");
  EXPECT_TRUE(o.asked("native/web.tar.gz"));
  EXPECT_EQ(bundle->state().staged, std::nullopt);
  EXPECT_FALSE(fs::exists(tmp / "web-bundles" / "8"));
}

}  // namespace
}  // namespace web_bundle

namespace web_bundle {
namespace {

// A base of many files, enough to be taken on several threads, and a new
// build that changes some of them; objects stored plain.
struct ManyFiles {
  TempDir tmp;
  fs::path base_dir = tmp / "7";
  fs::path work = tmp / "8.partial";
  Files old_files, new_files;
  ScriptedFetcher fetcher;
  std::vector<Base> bases;
  FileList wanted{8, {}};

  explicit ManyFiles(int count, int changed) {
    for (int i = 0; i < count; ++i) {
      const std::string path = "assets/d" + std::to_string(i % 17) + "/f" + std::to_string(i) + ".js";
      old_files[path] =
          "console.log(" + std::to_string(i * 7919) + ");" + std::string(static_cast<std::size_t>(64 + i % 300), 'x');
      new_files[path] = old_files[path];
      if (i < changed) new_files[path] += "/* new */";
    }
    for (const auto& [path, content] : old_files) write_file(base_dir / path, content);
    bases.push_back({"build 7", *list_build_dir(base_dir, 7), base_dir, {}});
    for (const auto& [path, content] : new_files) {
      wanted.files.push_back({path, content.size(), sha256_hex(as_bytes(content)), Encoding::Identity, content.size()});
      fetcher.answers[url(wanted.files.back())] = HttpResponse{200, {}, bytes_of(content)};
    }
    fs::create_directory(work);
  }
  static std::string url(const ListedFile& f) { return kOrigin + "objects/" + object_name(f); }
  // What the new build must hold, as `tree` tells it.
  std::set<std::string> wanted_tree() const {
    std::set<std::string> want;
    for (const auto& [path, content] : new_files) want.insert(path + "=" + sha256_hex(as_bytes(content)));
    return want;
  }
  std::expected<AssemblyReport, OriginFailure> assemble(const Prechecked* prechecked = nullptr) {
    return assemble_build(
        wanted, bases, fetcher, [](const std::string& name) { return kOrigin + "objects/" + name; }, work,
        std::uint64_t{1} << 30, prechecked);
  }
};

TEST(Assembly, ManyFilesAreTakenOnSeveralThreadsAndEveryOneChecked) {
  ManyFiles m(600, 10);
  // Checked while the list was on its way; then two files are replaced
  // (a new file under the same name): one with the same content, one with
  // other content of the same size. Neither may be taken on the strength of
  // the earlier check.
  const std::atomic<bool> enough{false};
  const Prechecked prechecked = precheck_bases(m.bases, enough);
  ASSERT_EQ(prechecked.size(), 600u);
  const std::string same = "assets/d3/f20.js", other = "assets/d4/f21.js";
  for (const auto& [path, content] :
       {std::pair{same, m.old_files[same]}, std::pair{other, std::string(m.old_files[other].size(), 'y')}}) {
    write_file(m.tmp / "replacement", content);
    fs::rename(m.tmp / "replacement", m.base_dir / path);
  }
  auto report = m.assemble(&prechecked);
  ASSERT_TRUE(report.has_value()) << report.error().text;
  EXPECT_EQ(report->taken, 589u);
  EXPECT_EQ(report->base_mismatches, 1u);
  EXPECT_EQ(report->fetched, 11u);
  // Exactly the wanted files, each with its content; taken files are the
  // very files checked (hard links), the replaced one the new file.
  EXPECT_EQ(tree(m.work), m.wanted_tree());
  struct stat st {
  }, base{};
  ASSERT_EQ(::stat((m.work / same).c_str(), &st), 0);
  ASSERT_EQ(::stat((m.base_dir / same).c_str(), &base), 0);
  EXPECT_EQ(st.st_ino, base.st_ino);
  ASSERT_EQ(::stat((m.work / other).c_str(), &st), 0);
  ASSERT_EQ(::stat((m.base_dir / other).c_str(), &base), 0);
  EXPECT_NE(st.st_ino, base.st_ino);
}

TEST(Assembly, WhereLinksAreRefusedTheFilesAtHandAreCopied) {
  // A base on another file system: every file at hand is copied, a piece at
  // a time, and checked as it is copied.
  ManyFiles m(600, 10);
  links_refused = true;
  auto report = m.assemble();
  links_refused = false;
  ASSERT_TRUE(report.has_value()) << report.error().text;
  EXPECT_EQ(report->taken, 590u);
  EXPECT_EQ(report->base_mismatches, 0u);
  EXPECT_EQ(report->fetched, 10u);
  EXPECT_EQ(tree(m.work), m.wanted_tree());
  for (const auto& [path, content] : m.old_files) {
    struct stat st {};
    ASSERT_EQ(::stat((m.work / path).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << path;
  }

  // No room for the copies: the assembly ends naming the file, which is
  // not left half written.
  ManyFiles full(600, 0);
  links_refused = true;
  partial_disk_full = true;
  auto failed = full.assemble();
  partial_disk_full = false;
  links_refused = false;
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text.starts_with("\"assets/")) << failed.error().text;
  EXPECT_NE(failed.error().text.find(std::strerror(ENOSPC)), std::string::npos) << failed.error().text;
  for (const auto& e : fs::recursive_directory_iterator(full.work)) {
    if (e.is_regular_file()) {
      EXPECT_GT(fs::file_size(e.path()), 0u) << e.path() << " is left half written";
    }
  }
}

TEST(Assembly, AFailureOnAnyThreadEndsTheAssembly) {
  struct Case {
    const char* name;
    std::function<void(ManyFiles&)> spoil;
    std::string error;  // how the failure begins
  };
  const Case cases[] = {
      {"an object missing",
       [](ManyFiles& m) {
         m.fetcher.answers.erase(
             ManyFiles::url(*std::ranges::find(m.wanted.files, "assets/d1/f1.js", &ListedFile::path)));
       },
       "object "},
      {"a file in the way of a taken one", [](ManyFiles& m) { write_file(m.work / "assets/d3/f20.js", "in the way"); },
       "\"assets/d3/f20.js\": "},
      {"a folder in the way of a fetched object",
       [](ManyFiles& m) { fs::create_directories(m.work / "assets/d0/f0.js"); }, "\"assets/d0/f0.js\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManyFiles m(600, 10);
    c.spoil(m);
    auto report = m.assemble();
    ASSERT_FALSE(report.has_value());
    EXPECT_TRUE(report.error().text.starts_with(c.error)) << report.error().text;
  }
}

}  // namespace
}  // namespace web_bundle
