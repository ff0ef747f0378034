// The update check against a real HTTP(S) server on loopback.
#include "web_bundle/update.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "framework/json.h"
#include "web_bundle/test_support.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::KeyPair;
using testing::LogCapture;
using testing::make_build_dir;
using testing::ScriptedFetcher;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// The test's own server process; it stops when its standard input closes.
class FileServer {
 public:
  // The server prints its port as its first line of output. A failed pipe, fork or exec leaves
  // port at 0, and callers assert against that value.
  FileServer(const fs::path& root, const std::vector<std::string>& extra = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    // In the child, the pipes become standard input and output and the parent's ends are closed.
    // Exit code 127 reports that exec failed.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<std::string> args{"python3", ORNIX_WB_TESTDATA "/http_server.py", root.string()};
      // Extra arguments, such as the TLS certificate and key, follow the served root.
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Reads one byte at a time up to the first newline, so nothing past the port line is consumed.
    // If the child died, the read hits end of file, the line stays empty and port becomes 0.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = line.empty() ? 0 : std::atoi(line.c_str());
  }
  // Closing standard input asks the server to stop. The destructor then polls for about one second
  // (50 × 20 ms) before killing the process and reaping it.
  ~FileServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(20'000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  // Copies are deleted because a copy would close the same descriptor and reap the same process a
  // second time.
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  int port = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST(JudgeOffer, TakesOnlyANewerBuildThatThisShellCanServe) {
  struct Case {
    const char* name;
    Manifest offer;
    OfferFacts facts;
    Offer want;
  };
  // The defaults give an offer that passes every rule except the build comparison: bridge 1, 1000
  // bytes and full rollout.
  auto offer = [](std::uint64_t build, std::uint32_t min_bridge = 1, std::uint64_t size = 1000,
                  std::uint32_t rollout = kFullRollout) {
    Manifest m{build, "v", "/w.tgz", "00", size, min_bridge};
    m.rollout = rollout;
    return m;
  };
  // The facts are listed as served, staged, rejected and bucket.
  const Case cases[] = {
      {"newer", offer(8), {7}, Offer::Take},
      {"equal to the served build", offer(7), {7}, Offer::NotNewer},
      {"older, though newer than a staged build", offer(6), {7, 5}, Offer::NotNewer},
      {"staged already", offer(8), {7, 8}, Offer::AlreadyStaged},
      {"newer than what is staged", offer(9), {7, 8}, Offer::Take},
      // Builds only move forward: the staged build gives way to a newer one only.
      {"between the served and the staged build", offer(8), {7, 9}, Offer::OlderThanStaged},
      {"just below the staged build", offer(8, 2, kMaxArchiveBytes + 1, 1), {7, 9, true, 99}, Offer::OlderThanStaged},
      {"older than the staged build and not newer than the served", offer(7), {7, 9}, Offer::NotNewer},
      {"rejected before", offer(8), {7, std::nullopt, true}, Offer::Rejected},
      {"needs a newer bridge", offer(8, 2), {7}, Offer::NeedsNewerBridge},
      {"bridge 0", offer(8, 0), {7}, Offer::Take},
      {"archive at the cap", offer(8, 1, kMaxArchiveBytes), {7}, Offer::Take},
      {"archive above the cap", offer(8, 1, kMaxArchiveBytes + 1), {7}, Offer::TooLarge},
      {"too large and not newer", offer(7, 1, kMaxArchiveBytes + 1), {7}, Offer::NotNewer},
      {"rolled out to the first bucket only", offer(8, 1, 1000, 1), {7, std::nullopt, false, 0}, Offer::Take},
      {"rolled out short of this bucket", offer(8, 1, 1000, 1), {7, std::nullopt, false, 1}, Offer::NotRolledOut},
      {"rolled out to half, the last bucket in", offer(8, 1, 1000, 50), {7, std::nullopt, false, 49}, Offer::Take},
      {"rolled out to half, the first bucket out",
       offer(8, 1, 1000, 50),
       {7, std::nullopt, false, 50},
       Offer::NotRolledOut},
      {"full rollout reaches the last bucket", offer(8), {7, std::nullopt, false, 99}, Offer::Take},
      // An installation that has the build keeps it, whatever the rollout.
      {"rolled back short of a bucket that has it staged",
       offer(8, 1, 1000, 1),
       {7, 8, false, 99},
       Offer::AlreadyStaged},
      {"rolled back short of a bucket that serves it",
       offer(8, 1, 1000, 1),
       {8, std::nullopt, false, 99},
       Offer::NotNewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_offer(c.offer, c.facts), c.want);
  }
  EXPECT_EQ(archive_size_error(kMaxArchiveBytes), std::nullopt);
  // The cap is 157286400 bytes, and one byte more produces the refusal text.
  EXPECT_EQ(archive_size_error(kMaxArchiveBytes + 1), "archive too large (157286401 bytes)");
}

// The rules an authentic manifest still has to pass: its keys, its expiry
// and its rollout, through the whole check with a scripted origin.
TEST(UpdateCheckRules, KeysExpiryAndRollout) {
  // k1 and k2 are separate key pairs. The shell's key list is their base64 public keys joined by
  // commas.
  KeyPair k1, k2;
  // The origin carries a path. The check is given it with a trailing "/", and the manifest URL it
  // asks for has that slash removed.
  const std::string origin = "https://updates.example.test/app";
  ArchiveBuilder a;
  a.file("native-build.json", R"({"build":42,"version":"v42"})").file("index.html", "<div id=root></div>");
  const auto archive = a.bytes();
  struct Case {
    const char* name;
    std::string keys;   // the shell's list
    const KeyPair* by;  // the signer
    fw::Json patch;     // members added to the manifest
    ExpiryRule rule;
    std::optional<std::uint32_t> bucket;  // kept before the check
    std::string want;                     // "staged", "current" or the error
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"rotation: old and new key, signed with the new",
       k1.public_base64() + "," + k2.public_base64(),
       &k2,
       fw::Json::object(),
       ExpiryRule::Optional,
       std::nullopt,
       "staged",
       {}},
      {"signed with a key the shell does not list",
       k1.public_base64(),
       &k2,
       fw::Json::object(),
       ExpiryRule::Optional,
       std::nullopt,
       "manifest signature does not verify",
       {}},
      {"expiry ahead",
       k1.public_base64(),
       &k1,
       {{"expires", "2999-01-01T00:00:00Z"}},
       ExpiryRule::Required,
       std::nullopt,
       "staged",
       {}},
      {"expired",
       k1.public_base64(),
       &k1,
       {{"expires", "2001-02-03T04:05:06Z"}},
       ExpiryRule::Optional,
       std::nullopt,
       "manifest expired at 2001-02-03T04:05:06Z",
       {}},
      {"no expiry where one is required",
       k1.public_base64(),
       &k1,
       fw::Json::object(),
       ExpiryRule::Required,
       std::nullopt,
       "manifest has no expiry date, which this app requires",
       {}},
      {"rollout short of this installation",
       k1.public_base64(),
       &k1,
       {{"rollout", 10}},
       ExpiryRule::Optional,
       10,
       "current",
       {"INFO web bundle 42 is rolled out to 10% of installations, not yet to this one (bucket 10)"}},
      {"rollout that reaches this installation",
       k1.public_base64(),
       &k1,
       {{"rollout", 11}},
       ExpiryRule::Optional,
       10,
       "staged",
       {"INFO web bundle 42 is rolled out to 11% of installations, this one included (bucket 10)"}},
      {"full rollout never draws a bucket",
       k1.public_base64(),
       &k1,
       {{"rollout", 100}},
       ExpiryRule::Optional,
       std::nullopt,
       "staged",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // A bucket is written before the check only in the rollout cases. The final assertion shows
    // that no check creates rollout.json when none was kept.
    if (c.bucket) write_file(tmp / "rollout.json", R"({"bucket":)" + std::to_string(*c.bucket) + "}");
    fw::OrderedJson m{{"build", 42},
                      {"version", "v42"},
                      {"url", "w.tgz"},
                      {"sha256", sha256_hex(archive)},
                      {"size", archive.size()},
                      {"minBridge", 1}};
    for (const auto& [k, v] : c.patch.items()) m[k] = v;
    // The envelope holds the manifest as a JSON string, and the signature covers exactly that
    // text.
    const fw::OrderedJson envelope{{"manifest", m.dump()}, {"signature", c.by->sign(m.dump())}};
    const std::string body = envelope.dump();
    ScriptedFetcher fetcher;
    // The scripted fetcher answers only these two URLs.
    fetcher.answers[origin + "/native/web-bundle.json"] =
        HttpResponse{200, "application/json", std::vector<std::uint8_t>(body.begin(), body.end())};
    fetcher.answers[origin + "/w.tgz"] = HttpResponse{200, "application/gzip", archive};

    auto bundle = std::make_shared<WebBundle>(c.keys, c.rule);
    bundle->select_at_launch(tmp / "web-bundles");
    LogCapture log;
    auto outcome = bundle->check_for_update(origin + "/", fetcher);
    // Maps the outcome to the error text, to "staged" when a build was returned, or to "current"
    // when nothing was taken.
    std::string got = !outcome ? outcome.error() : outcome->has_value() ? "staged" : "current";
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(log.lines(), c.log);
    // Neither body is read further than it can matter.
    if (c.want == "staged") {
      // Each read limit is one byte above what may be accepted: kMaxManifestBytes + 1 for the
      // manifest and the signed size + 1 for the archive. That single extra byte is enough to tell
      // a longer body.
      EXPECT_EQ(fetcher.limits, (std::vector<std::size_t>{kMaxManifestBytes + 1, archive.size() + 1}));
    }
    EXPECT_EQ(fs::exists(tmp / "rollout.json"), c.bucket.has_value());
  }
}

// A staged build that survived into a check because its launch could not be
// recorded (the confirmed build is served meanwhile), and a signed offer of a
// build between the two: the staged build stays, is served by the next launch
// and its folder survives the clean-up.
TEST(UpdateCheckOrder, AnOlderOfferNeverDisplacesTheStagedBuild) {
  KeyPair key;
  TempDir tmp;
  const fs::path dir = tmp / "web-bundles";
  const std::string origin = "https://updates.example.test";
  make_build_dir(dir / "5", 5);
  make_build_dir(dir / "7", 7);
  // Build 5 is served and build 7 is staged before this launch.
  ASSERT_TRUE(write_state(dir, State{5, 7, 5, {}, {}}).has_value());
  auto launch = [&] {
    auto bundle = std::make_shared<WebBundle>(key.public_base64());
    bundle->set_embedded(BuildInfo{1, "embedded"});
    bundle->select_at_launch(dir);
    return bundle;
  };
  // The launch's save fails once (the temporary name leads nowhere), so 7 is not tried.
  fs::create_symlink(dir / "missing" / "state", dir / "state.json.tmp");
  // The temporary state name is a symlink into a missing folder, so the launch cannot record that
  // it is trying 7 and keeps serving 5. Removing the symlink afterwards lets later saves succeed.
  auto bundle = launch();
  fs::remove(dir / "state.json.tmp");
  ASSERT_EQ(bundle->current_build(), 5u);
  ASSERT_EQ(bundle->state().staged, 7u);

  ArchiveBuilder a;
  a.file("native-build.json", R"({"build":6,"version":"v6"})").file("index.html", "<div id=root></div>");
  const auto archive = a.bytes();
  const fw::OrderedJson m{
      {"build", 6},    {"version", "v6"}, {"url", "w6.tgz"}, {"sha256", sha256_hex(archive)}, {"size", archive.size()},
      {"minBridge", 1}};
  const std::string body = fw::OrderedJson{{"manifest", m.dump()}, {"signature", key.sign(m.dump())}}.dump();
  ScriptedFetcher fetcher;
  fetcher.answers[origin + "/native/web-bundle.json"] =
      HttpResponse{200, "application/json", std::vector<std::uint8_t>(body.begin(), body.end())};
  fetcher.answers[origin + "/w6.tgz"] = HttpResponse{200, "application/gzip", archive};
  {
    LogCapture log;
    // Build 6 is newer than the served 5 but older than the staged 7. The check takes nothing and
    // only logs.
    EXPECT_EQ(bundle->check_for_update(origin, fetcher), CheckOutcome(std::optional<BuildInfo>{}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO web bundle 6 is offered, but the newer build 7 waits for "
                                                    "the next launch; keeping it"});
  }
  // Only the manifest was requested, so the archive for 6 was never downloaded.
  EXPECT_EQ(fetcher.asked, std::vector<std::string>{origin + "/native/web-bundle.json"});
  // Staging it by any other way is refused as well, and touches no folder the state keeps.
  const Manifest six{6, "v6", "w6.tgz", sha256_hex(archive), archive.size(), 1};
  // Staging the archive directly is refused the same way, and it creates neither the build folder
  // nor its .partial folder.
  EXPECT_EQ(bundle->stage_archive(archive, six).error(), "web bundle 6 is not newer than build 7, which is kept");
  EXPECT_FALSE(fs::exists(dir / "6"));
  EXPECT_FALSE(fs::exists(dir / "6.partial"));
  EXPECT_EQ(bundle->state().staged, 7u);
  EXPECT_EQ(read_state(dir).staged, 7u);

  // A fresh launch serves the staged 7. Folder 5 is kept alongside it.
  auto next = launch();
  EXPECT_EQ(next->current_build(), 7u);
  EXPECT_TRUE(fs::exists(dir / "7" / "index.html"));
  EXPECT_TRUE(fs::exists(dir / "5" / "index.html"));
}

// Each test gets its own server over root and a bundle at launch that serves embedded build 5. tmp
// is declared before root and key before bundle, because members are initialised in declaration
// order and each of these uses the one before it.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    server = std::make_unique<FileServer>(root);
    ASSERT_NE(server->port, 0);
    // The origin has no trailing slash, and no path.
    origin = "http://127.0.0.1:" + std::to_string(server->port);
    bundle->set_embedded(BuildInfo{5, "embedded"});
    bundle->select_at_launch(tmp / "web-bundles");
  }

  static std::vector<std::uint8_t> archive_of(std::uint64_t build) {
    ArchiveBuilder a;
    a.file("native-build.json", R"({"build":)" + std::to_string(build) + R"(,"version":"v"})")
        .file("index.html", "<div id=root></div>");
    return a.bytes();
  }

  // Publishes a signed manifest for `m` (its fields overridable by `patch`).
  void publish(std::uint64_t build, const std::vector<std::uint8_t>& bytes, const fw::Json& patch = fw::Json::object(),
               const std::string& content_type = "application/json") {
    // publish always writes the archive to /w.tgz. By default the manifest's url is that absolute
    // path.
    write_file(root / "w.tgz", std::string(bytes.begin(), bytes.end()));
    fw::OrderedJson m;
    m["build"] = build;
    m["version"] = "v" + std::to_string(build);
    m["url"] = "/w.tgz";
    m["sha256"] = sha256_hex(bytes);
    m["size"] = bytes.size();
    m["minBridge"] = 1;
    // A patch overrides fields after they are set but before signing, so each variant is still
    // validly signed.
    for (const auto& [k, v] : patch.items()) m[k] = v;
    const std::string text = m.dump();
    fw::OrderedJson envelope;
    envelope["manifest"] = text;
    envelope["signature"] = key.sign(text);
    write_file(root / "native" / "web-bundle.json", envelope.dump());
    // The .type file beside the manifest sets the media type the tests expect the server to answer
    // with.
    write_file(root / "native" / "web-bundle.json.type", content_type);
  }

  // Returns the request paths recorded in requests.log, one per line. Tests delete the log before
  // each check they count.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(root / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir tmp;
  fs::path root = tmp / "www";
  KeyPair key;
  std::shared_ptr<WebBundle> bundle = std::make_shared<WebBundle>(key.public_base64());
  std::unique_ptr<FileServer> server;
  std::string origin;
};

TEST_F(UpdateCheck, StagesANewerSignedBuild) {
  const auto bytes = archive_of(42);
  // A relative url resolves against the origin's path, which is "/" here.
  publish(42, bytes, {{"url", "w.tgz"}});  // relative to the origin's path
  // All trailing slashes of the origin are removed, so "//" still gives /native/web-bundle.json.
  auto outcome = bundle->check_for_update(origin + "//");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, (BuildInfo{42, "v42"}));
  // One manifest request and one archive request, in that order.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/native/web-bundle.json", "/w.tgz"}));
  EXPECT_EQ(read_state(tmp / "web-bundles").staged, 42u);
  EXPECT_TRUE(fs::exists(tmp / "web-bundles" / "42" / "index.html"));

  // The same offer again is already staged.
  EXPECT_EQ(bundle->check_for_update(origin), CheckOutcome(std::optional<BuildInfo>{}));
}

TEST_F(UpdateCheck, TakesNothingItShouldNot) {
  struct Case {
    const char* name;
    std::uint64_t build;
    fw::Json patch;
    std::string content_type;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"older", 4, fw::Json::object(), "application/json", {}},
      {"equal to the served build", 5, fw::Json::object(), "application/json", {}},
      {"rejected before", 9, fw::Json::object(), "application/json", {}},
      {"needs a newer bridge",
       42,
       {{"minBridge", 2}},
       "application/json",
       {"INFO web bundle 42 needs bridge 2 (this app has 1); waiting for an app update"}},
      {"served as a web page",
       42,
       fw::Json::object(),
       "text/html; charset=utf-8",
       {"INFO {origin}/native/web-bundle.json publishes no web bundle"}},
      {"served without a media type",
       42,
       fw::Json::object(),
       "",
       {"INFO {origin}/native/web-bundle.json publishes no web bundle"}},
  };
  // A rejected build as the earlier launch of a real store would have left it.
  {
    std::error_code ec;
    fs::remove(tmp / "web-bundles" / "state.json", ec);
    // The state lists build 9 in its last field, and the "rejected before" case offers build 9.
    // The fresh bundle reads that state at launch, and it serves embedded build 5, which is why 4
    // and 5 are not newer.
    ASSERT_TRUE(write_state(tmp / "web-bundles", State{{}, {}, {}, {}, {9}}).has_value());
    bundle = std::make_shared<WebBundle>(key.public_base64());
    bundle->set_embedded(BuildInfo{5, ""});
    bundle->select_at_launch(tmp / "web-bundles");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.build, archive_of(c.build), c.patch, c.content_type);
    // Each case clears the request log, so every case must have asked for the manifest alone and
    // never for the archive.
    fs::remove(root / "requests.log");
    LogCapture log;
    auto outcome = bundle->check_for_update(origin);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_FALSE(outcome->has_value());
    std::vector<std::string> want;
    for (auto line : c.log) {
      // "{origin}" is eight characters long and is replaced by the live origin, whose port changes
      // from run to run.
      if (auto at = line.find("{origin}"); at != std::string::npos) line.replace(at, 8, origin);
      want.push_back(line);
    }
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(requests(), std::vector<std::string>{"/native/web-bundle.json"});
  }
  fs::remove(root / "native" / "web-bundle.json");
  // With the manifest deleted the server answers 404. That means nothing is published, so the
  // outcome is empty rather than an error.
  EXPECT_EQ(bundle->check_for_update(origin), CheckOutcome(std::optional<BuildInfo>{}));  // 404
}

TEST(ArchiveLocation, StaysBelowTheOriginsPath) {
  struct Case {
    const char* origin;
    const char* url;
    const char* location;  // nullptr: refused
  };
  // Containment is decided by whole path segments. "/app-other" and "/apple.tgz" both begin with
  // "/app" and are still refused, as are "../" and a switch from https to http.
  const Case cases[] = {
      {"https://x.test/app/", "native/w.tgz", "https://x.test/app/native/w.tgz"},
      {"https://x.test/app", "/app/native/w.tgz", "https://x.test/app/native/w.tgz"},
      {"https://x.test", "/w.tgz", "https://x.test/w.tgz"},
      {"https://x.test/", "https://x.test/w.tgz", "https://x.test/w.tgz"},
      {"https://x.test/app/", "/app-other/w.tgz", nullptr},
      {"https://x.test/app", "/app-other/w.tgz", nullptr},
      {"https://x.test/app", "/apple.tgz", nullptr},
      {"https://x.test/app/", "../w.tgz", nullptr},
      {"https://x.test/app/", "http://x.test/app/w.tgz", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " + " + c.url);
    auto got = archive_location(c.origin, c.url);
    if (c.location == nullptr) {
      // On failure this prints the location that was wrongly accepted.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.location);
    }
  }
}

TEST_F(UpdateCheck, FailsWithTheRightText) {
  const auto bytes = archive_of(42);
  // The archive padded with 4096 zero bytes, which will be served in place of the signed size.
  auto longer = bytes;
  longer.resize(bytes.size() + 4096, 0);
  struct Case {
    const char* name;
    fw::Json patch;
    std::string error;
    bool downloads;
  };
  // Only a size above the cap or a foreign location stops the check before the archive is
  // requested. A size at the cap is fetched, and the body then fails to match the smaller real
  // archive.
  const Case cases[] = {
      {"size above the cap", {{"size", 157286401}}, "archive too large (157286401 bytes)", false},
      {"size at the cap is fetched and then fails the size check",
       {{"size", 157286400}},
       "archive does not match the signed manifest",
       true},
      {"another host",
       {{"url", "http://127.0.0.2:" + std::to_string(server->port) + "/w.tgz"}},
       "archive must be served from the web origin",
       false},
      {"a host that begins with the origin's host",
       {{"url", "http://127.0.0.1.example:" + std::to_string(server->port) + "/w.tgz"}},
       "archive must be served from the web origin",
       false},
      {"user information that imitates the origin",
       {{"url", origin + "@example.test/w.tgz"}},
       "archive must be served from the web origin",
       false},
      {"missing archive", {{"url", "/none.tgz"}}, "archive: HTTP status 404", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(42, bytes, c.patch);
    fs::remove(root / "requests.log");
    auto outcome = bundle->check_for_update(origin);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error);
    // Two requests mean the archive was fetched, and one means only the manifest was.
    EXPECT_EQ(requests().size(), c.downloads ? 2u : 1u);
  }

  // A server that sends more than the signed size.
  publish(42, bytes);
  // The download reads no more than the signed size + 1 bytes, so the longer body is refused as a
  // mismatch.
  write_file(root / "w.tgz", std::string(longer.begin(), longer.end()));
  EXPECT_EQ(bundle->check_for_update(origin).error(), "archive does not match the signed manifest");

  // Bodies that are no signed manifest, and a failing server.
  write_file(root / "native" / "web-bundle.json", R"({"manifest":{"build":1},"signature":""})");
  // The manifest is an object where text is expected.
  EXPECT_TRUE(bundle->check_for_update(origin).error().starts_with("manifest: invalid type"));
  write_file(root / "native" / "web-bundle.json", "{not json");
  EXPECT_TRUE(bundle->check_for_update(origin).error().starts_with("manifest: "));
  publish(42, bytes);
  KeyPair other;
  // This bundle trusts a different key and lives in its own directory.
  auto foreign = std::make_shared<WebBundle>(other.public_base64());
  foreign->select_at_launch(tmp / "other-bundles");
  EXPECT_EQ(foreign->check_for_update(origin).error(), "manifest signature does not verify");
  // The .status file makes the server answer the manifest with 500.
  write_file(root / "native" / "web-bundle.json.status", "500");
  EXPECT_EQ(bundle->check_for_update(origin).error(), "manifest: HTTP status 500");

  // Nothing listens on port 1, so the failure comes from the client, prefixed "manifest: ".
  EXPECT_TRUE(bundle->check_for_update("http://127.0.0.1:1").error().starts_with("manifest: "));

  // A manifest body up to 1 MiB is read; a longer one is refused unparsed.
  fs::remove(root / "native" / "web-bundle.json.status");
  publish(42, bytes);
  const std::string envelope = slurp(root / "native" / "web-bundle.json");
  // Spaces pad the body to exactly kMaxManifestBytes + 1 bytes, which is refused. Exactly
  // kMaxManifestBytes bytes is accepted below.
  write_file(root / "native" / "web-bundle.json", envelope + std::string(kMaxManifestBytes - envelope.size() + 1, ' '));
  EXPECT_EQ(bundle->check_for_update(origin).error(), "manifest: larger than 1048576 bytes");
  write_file(root / "native" / "web-bundle.json", envelope + std::string(kMaxManifestBytes - envelope.size(), ' '));
  // A fresh bundle in its own directory takes the padded manifest.
  auto padded = std::make_shared<WebBundle>(key.public_base64());
  padded->select_at_launch(tmp / "padded-bundles");
  EXPECT_EQ(padded->check_for_update(origin), CheckOutcome(BuildInfo{42, "v42"}));

  // Without select_at_launch there is no directory, so the check fails before writing any state.
  WebBundle no_dir(key.public_base64());
  EXPECT_EQ(no_dir.check_for_update(origin).error(), "no web bundle directory");
  EXPECT_EQ(read_state(tmp / "web-bundles"), State{});
}

TEST(UpdateCheckTls, VerifiesTheServerCertificate) {
  TempDir tmp;
  const fs::path pki = tmp / "pki";
  fs::create_directories(pki);
  write_file(pki / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  const std::string p = pki.string();
  // Creates a local CA and a server certificate signed by it, both using EC P-256 keys and both
  // valid for two days.
  const std::string cmd =
      "cd '" + p +
      "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=OrnixTestCA && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
      "-subj /CN=127.0.0.1 && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
      "-extfile ext.cnf";
  // The test needs the openssl command-line tool.
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);

  const fs::path root = tmp / "www";
  KeyPair key;
  ArchiveBuilder a;
  a.file("native-build.json", R"({"build":7})").file("index.html", "x");
  const auto bytes = a.bytes();
  write_file(root / "w.tgz", std::string(bytes.begin(), bytes.end()));
  fw::OrderedJson m{{"build", 7},           {"version", ""}, {"url", "/w.tgz"}, {"sha256", sha256_hex(bytes)},
                    {"size", bytes.size()}, {"minBridge", 1}};
  fw::OrderedJson envelope{{"manifest", m.dump()}, {"signature", key.sign(m.dump())}};
  write_file(root / "native" / "web-bundle.json", envelope.dump());
  write_file(root / "native" / "web-bundle.json.type", "application/json");
  FileServer server(root, {"--cert", (pki / "srv.pem").string(), "--key", (pki / "srv.key").string()});
  ASSERT_NE(server.port, 0);
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port);

  auto bundle = std::make_shared<WebBundle>(key.public_base64());
  bundle->select_at_launch(tmp / "web-bundles");
  // Without the CA file the server's certificate is not trusted, so the check fails at the
  // manifest.
  auto untrusted = bundle->check_for_update(origin);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("manifest: ")) << untrusted.error();

  // A redirect from https to plain http is not followed, even to the same bytes.
  FileServer plain(root);
  // A plain HTTP server over the same root. Any request it received would appear in the shared
  // requests.log.
  ASSERT_NE(plain.port, 0);
  // The .status and .location files make /w.tgz answer as a 302 redirect to the plain server.
  write_file(root / "w.tgz.status", "302");
  write_file(root / "w.tgz.location", "http://127.0.0.1:" + std::to_string(plain.port) + "/moved.tgz");
  write_file(root / "moved.tgz", std::string(bytes.begin(), bytes.end()));
  // With the CA trusted, the manifest is fetched and the check fails at the archive, because the
  // redirect to plain HTTP is not followed.
  auto downgraded = bundle->check_for_update(origin, HttpOptions{pki / "ca.pem"});
  ASSERT_FALSE(downgraded.has_value());
  EXPECT_TRUE(downgraded.error().starts_with("archive: ")) << downgraded.error();
  EXPECT_FALSE(fs::exists(root / "requests.log") &&
               slurp(root / "requests.log").find("/moved.tgz") != std::string::npos)
      << "the plain origin was asked";

  // One from https to https is followed.
  write_file(root / "w.tgz.location", origin + "/moved.tgz");
  // The redirect now leads to /moved.tgz on the same HTTPS server, so it is followed and build 7
  // is staged.
  auto trusted = bundle->check_for_update(origin, HttpOptions{pki / "ca.pem"});
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_EQ(*trusted, (BuildInfo{7, ""}));
}

}  // namespace
}  // namespace web_bundle
