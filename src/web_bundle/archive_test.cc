/*
 * Tests the web-bundle pipeline: unpacking gzip-compressed tar archives into a folder under size
 * and entry bounds, verifying signed manifests against lists of base64 public keys, strict base64,
 * and staging an archive into a bundle folder together with its state and its page events.
 * Archives come from ArchiveBuilder, which writes pax or GNU headers and can skip gzip, or from
 * RawTar for hand-made headers. Every case runs in its own TempDir. Most assertions compare tree()
 * of a folder, a set of relative paths, with the expected set. The Staging fixture opens a
 * WebBundle on tmp/web-bundles before each test and describes archives with manifest_for.
 */
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "web_bundle/test_support.h"
#include "web_bundle/unpack.h"
#include "web_bundle/verify.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::as_bytes;
using testing::FdLimit;
using testing::KeyPair;
using testing::LogCapture;
using testing::make_build_dir;
using testing::make_deep_tree;
using testing::RawTar;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// Lists every entry below root, relative and with '/' separators. Folders get a trailing "/", so a
// file "assets" and a folder "assets/" differ. For example, a folder holding assets/app.js gives
// {"assets/", "assets/app.js"}.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(fs::relative(it->path(), root).generic_string() + (it->is_directory() ? "/" : ""));
  return out;
}

// Each case unpacks into "<tmp>/dest"; nothing may appear anywhere else in <tmp>.
TEST(Unpack, WritesOnlySafeFilesAndDirectories) {
  // 120 characters exceed the 100-byte name field of a ustar header, so these paths need GNU
  // long-name or pax path records.
  const std::string long_dir(120, 'd');
  struct Case {
    const char* name;
    std::function<void(ArchiveBuilder&)> build;
    ArchiveBuilder::Format format;
    std::string error;  // empty: success
    std::set<std::string> written;
  };
  // written lists what is on disk even after a failure. In "parent traversal", for example, "ok"
  // stays because it came before the bad entry. Symbolic-link entries are never created, so a
  // later "link/evil" makes a real folder "link/" inside dest.
  const Case cases[] = {
      {"plain files, directories and ./ entries",
       [](auto& a) { a.dir("./").file("./index.html", "<p>").dir("assets").file("assets/./app.js", "x"); },
       ArchiveBuilder::Format::Pax,
       "",
       {"index.html", "assets/", "assets/app.js"}},
      {"parent traversal",
       [](auto& a) { a.file("ok", "1").file("../evil", "x"); },
       ArchiveBuilder::Format::Pax,
       "unsafe path in archive: ../evil",
       {"ok"}},
      {"traversal in the middle",
       [](auto& a) { a.file("a/../../evil", "x"); },
       ArchiveBuilder::Format::Pax,
       "unsafe path in archive: a/../../evil",
       {}},
      {"absolute path",
       [](auto& a) { a.file("/tmp/ornix-evil", "x"); },
       ArchiveBuilder::Format::Pax,
       "unsafe path in archive: /tmp/ornix-evil",
       {}},
      {"drive prefix",
       [](auto& a) { a.file("C:/evil", "x"); },
       ArchiveBuilder::Format::Pax,
       "unsafe path in archive: C:/evil",
       {}},
      {"symbolic link, then a file through its name",
       [](auto& a) { a.symlink("link", "..").file("link/evil", "x").symlink("abs", "/etc"); },
       ArchiveBuilder::Format::Pax,
       "",
       {"link/", "link/evil"}},
      {"hard link, device and FIFO are skipped",
       [](auto& a) { a.file("f", "1").hardlink("h", "/etc/passwd").hardlink("h2", "f").device("dev").fifo("fifo"); },
       ArchiveBuilder::Format::Pax,
       "",
       {"f"}},
      {"GNU long name",
       [&](auto& a) { a.file(long_dir + "/" + long_dir + ".js", "x"); },
       ArchiveBuilder::Format::Gnu,
       "",
       {long_dir + "/", long_dir + "/" + long_dir + ".js"}},
      {"GNU long name that climbs out",
       [&](auto& a) { a.file(long_dir + "/../../" + long_dir, "x"); },
       ArchiveBuilder::Format::Gnu,
       "unsafe path in archive: " + long_dir + "/../../" + long_dir,
       {}},
      {"PAX path",
       [&](auto& a) { a.file("p/" + long_dir + "/" + long_dir, "x"); },
       ArchiveBuilder::Format::Pax,
       "",
       {"p/", "p/" + long_dir + "/", "p/" + long_dir + "/" + long_dir}},
      {"PAX path that climbs out",
       [&](auto& a) { a.file(long_dir + "/../../x", "x"); },
       ArchiveBuilder::Format::Pax,
       "unsafe path in archive: " + long_dir + "/../../x",
       {}},
      // Staging puts the build's index there and removes what stood in its place.
      {"a folder named like a build's index",
       [](auto& a) { a.file("index.html", "<p>").file("./.ornix-files.json/chunk.js", "x"); },
       ArchiveBuilder::Format::Pax,
       "reserved name in archive: ./.ornix-files.json/chunk.js",
       {"index.html"}},
      {"a file named like a build's index",
       [](auto& a) { a.file(".ornix-files.json", "{}"); },
       ArchiveBuilder::Format::Pax,
       "reserved name in archive: .ornix-files.json",
       {}},
      {"a deeper name like the index's is an ordinary name",
       [](auto& a) { a.file("assets/.ornix-files.json", "{}"); },
       ArchiveBuilder::Format::Pax,
       "",
       {"assets/", "assets/.ornix-files.json"}},
  };
  // Each case gets a fresh TempDir, so nothing one case writes can affect another case's tree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directory(tmp / "dest");
    ArchiveBuilder builder(c.format);
    c.build(builder);
    auto done = unpack(builder.bytes(), tmp / "dest");
    if (c.error.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error();
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), c.error);
    }
    // This compares the contents of dest whether unpack succeeded or not.
    EXPECT_EQ(tree(tmp / "dest"), c.written);
    // tree(tmp) holds the written entries plus "dest/" itself, which is the + 1. Any extra entry
    // escaped dest.
    EXPECT_EQ(tree(tmp.path()).size(), c.written.size() + 1) << "something landed outside dest";
    // The absolute-path case must not have written to the real /tmp.
    EXPECT_FALSE(fs::exists("/tmp/ornix-evil"));
  }
}

// Checks the mode, time and contents that unpack gives each file.
TEST(Unpack, AppliesLimitedPermissionsModificationTimesAndReplacesFiles) {
  TempDir tmp;
  ArchiveBuilder a;
  // The second run.sh replaces the first, carries mode 04755, and carries modification time
  // 1'500'000'000 seconds.
  a.file("run.sh", "old", 0644).file("run.sh", "#!/bin/sh", 04755, 1'500'000'000).file("ro", "r", 0444);
  ASSERT_TRUE(unpack(a.bytes(), tmp.path()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "run.sh").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits, so 0755 shows that the 04000 bit was
  // dropped while the execute bits stayed.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(slurp(tmp / "run.sh"), "#!/bin/sh");
  ASSERT_EQ(::stat((tmp / "ro").c_str(), &st), 0);
  // A read-only mode from the archive is kept as given.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// The destination already holds a link to a file outside it and a link to a folder outside it.
TEST(Unpack, NeverFollowsALinkAlreadyInTheDestination) {
  TempDir tmp;
  fs::create_directories(tmp / "dest");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", tmp / "dest" / "sub");
  write_file(tmp / "outside" / "victim", "safe");
  fs::create_symlink(tmp / "outside" / "victim", tmp / "dest" / "victim");
  ArchiveBuilder a;
  a.file("victim", "replaced");
  ASSERT_TRUE(unpack(a.bytes(), tmp / "dest").has_value());
  // Writing "victim" replaced the link itself, and the file outside keeps "safe".
  EXPECT_EQ(slurp(tmp / "outside" / "victim"), "safe");
  EXPECT_EQ(slurp(tmp / "dest" / "victim"), "replaced");

  ArchiveBuilder b;
  b.file("sub/evil", "x");
  // An entry under the linked folder "sub" fails the whole unpack instead of being written through
  // the link.
  EXPECT_FALSE(unpack(b.bytes(), tmp / "dest").has_value());
  EXPECT_FALSE(fs::exists(tmp / "outside" / "evil"));
}

// Truncated, corrupted, empty and non-gzip input must all fail. An uncompressed tar must fail
// without writing anything.
TEST(Unpack, RefusesBrokenOrUncompressedStreams) {
  ArchiveBuilder good_builder;
  // 200'000 bytes of content make the half-way cut fall inside file data rather than between
  // entries.
  good_builder.file("index.html", std::string(200'000, 'x') + "tail").file("b", "y");
  const auto good = good_builder.bytes();
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto corrupt = good;
  // XORs bytes 40 to 399, 360 of them, with 0x5a. The bound on size() keeps short archives in
  // range.
  for (std::size_t i = 40; i < 400 && i < corrupt.size(); ++i) corrupt[i] ^= 0x5a;
  ArchiveBuilder plain(ArchiveBuilder::Format::Pax, ArchiveBuilder::Gzip::No);
  plain.file("index.html", "x");
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> garbage(1000, 0x42);
  for (const std::vector<std::uint8_t>* bytes :
       std::initializer_list<const std::vector<std::uint8_t>*>{&truncated, &corrupt, &empty, &garbage}) {
    TempDir tmp;
    EXPECT_FALSE(unpack(*bytes, tmp.path()).has_value());
  }
  TempDir tmp;
  auto refused = unpack(plain.bytes(), tmp.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(tree(tmp.path()).empty());

  // Two gzip members make one stream; padding after the last is ignored.
  ArchiveBuilder first_builder(ArchiveBuilder::Format::Pax, ArchiveBuilder::Gzip::No);
  first_builder.file("a.js", "1");
  auto first = first_builder.bytes();
  // Removes the last 1024 bytes, the two 512-byte zero blocks that end a tar, so the first
  // member's tar runs straight into the second's.
  first.resize(first.size() - 1024);  // no end-of-archive blocks between the members
  ArchiveBuilder second_builder(ArchiveBuilder::Format::Pax, ArchiveBuilder::Gzip::No);
  second_builder.file("b.js", "2");
  auto joined = testing::gzip(first);
  const auto tail = testing::gzip(second_builder.bytes());
  joined.insert(joined.end(), tail.begin(), tail.end());
  // Appends 4096 zero bytes after the last gzip member. The comment above says these are ignored.
  joined.resize(joined.size() + 4096, 0);
  TempDir members;
  auto done = unpack(joined, members.path());
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(tree(members.path()), (std::set<std::string>{"a.js", "b.js"}));
}

// The tar reader makes a regular file of every type flag it does not know, and
// a sparse file may declare any size: only "0"/NUL files and "5" directories
// are written.
TEST(Unpack, WritesOnlyPlainFilesAndDirectoriesByTheirTypeFlag) {
  // Declares a sparse file of 1 << 40 bytes backed by only 3 bytes of data.
  ArchiveBuilder pax_sparse;
  pax_sparse.file("index.html", "x").sparse("huge.bin", 1LL << 40, "abc");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::set<std::string> written;
  };
  // RawTar entries take a name, a type flag, a size and data. Type '7' (contiguous), 'Z' (unknown)
  // and 'D' (GNU dump folder) are skipped. NUL and '0' give files, and '5' gives a folder.
  const Case cases[] = {
      {"contiguous file",
       RawTar().entry("index.html", '0', 1, "x").entry("fast.bin", '7', 3, "abc").gz(),
       {"index.html"}},
      {"unknown type flag", RawTar().entry("odd", 'Z', 3, "abc").entry("plain", '\0', 3, "abc").gz(), {"plain"}},
      {"old GNU sparse file declaring a terabyte",
       RawTar().gnu_sparse("hole.bin", 1ULL << 40, "abc").entry("index.html", '0', 1, "x").gz(),
       {"index.html"}},
      {"pax sparse file declaring a terabyte", pax_sparse.bytes(), {"index.html"}},
      {"GNU dump directory", RawTar().entry("dump/", 'D', 0).entry("assets", '5', 0).gz(), {"assets/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto done = unpack(c.bytes, tmp.path());
    EXPECT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(tree(tmp.path()), c.written);
  }
}

// Far more than the decoder keeps of the stream, so entries are read across
// many refills of its window.
TEST(Unpack, KeepsEveryByteOfALargeArchive) {
  // A fixed seed 7 makes the content the same on every run. Each byte is the top 8 bits of a
  // linear congruential step.
  std::uint32_t seed = 7;
  auto noise = [&](std::size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>((seed = seed * 1'103'515'245U + 12'345U) >> 24);
    return out;
  };
  std::map<std::string, std::string> files;
  // 48 files of about 256 KiB each, over 12 MiB in all. The 400 small files include an empty
  // "small/0.js", since 0 * 13 is 0.
  for (int i = 0; i < 48; ++i) files["big/" + std::to_string(i)] = noise(256 * 1024 + static_cast<std::size_t>(i) * 37);
  for (int i = 0; i < 400; ++i) files["small/" + std::to_string(i) + ".js"] = noise(static_cast<std::size_t>(i) * 13);
  ArchiveBuilder a;
  for (const auto& [path, content] : files) a.file(path, content);
  TempDir tmp;
  auto done = unpack(a.bytes(), tmp.path());
  ASSERT_TRUE(done.has_value()) << done.error();
  // ASSERT stops at the first mismatch and names its path.
  for (const auto& [path, content] : files) ASSERT_EQ(read_file(tmp / path), content) << path;
}

// UnpackLimits holds the byte bound first and the entry bound second, as the error messages show.
TEST(Unpack, StopsAtItsBounds) {
  auto files = [](int n, std::size_t size) {
    ArchiveBuilder a;
    for (int i = 0; i < n; ++i) a.file("f" + std::to_string(i), std::string(size, 'x'));
    return a.bytes();
  };
  ArchiveBuilder links;
  links.file("a", "1").symlink("b", "a").symlink("c", "a").file("d", "2");
  auto deep = [] {
    ArchiveBuilder a;
    a.dir("x").file("x/a/b/c.js", "1").file("x/a/d.js", "2");
    return a.bytes();
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    UnpackLimits limits;
    std::string error;  // empty: success
  };
  // files(3, 10) makes 30 bytes, so 30 passes and 29 fails. links has 4 entries, two of them
  // skipped links. deep implies x/a and x/a/b besides its 3 entries, which makes 5. 64 KiB of
  // skipped type-7 data passes 1000.
  const Case cases[] = {
      {"files up to the byte bound", files(3, 10), {30, 100}, ""},
      {"one byte more", files(3, 10), {29, 100}, "archive unpacks to more than 29 bytes"},
      {"entries up to the bound", links.bytes(), {100, 4}, ""},
      {"skipped entries count too", links.bytes(), {100, 3}, "archive has more than 3 entries"},
      {"directories that only paths imply count as entries", deep(), {100, 5}, ""},
      {"one of them past the bound", deep(), {100, 4}, "archive has more than 4 entries"},
      {"a skipped entry's data counts against the stream",
       RawTar().entry("fast.bin", '7', 64 * 1024, std::string(64 * 1024, '\0')).gz(),
       {1000, 10},
       "archive unpacks to more than 1000 bytes"},
      {"a header declaring more than the bound, with no data behind it",
       RawTar().entry("big.bin", '0', kMaxUnpackedBytes + 1).gz(false),
       {},
       "archive unpacks to more than 1073741824 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto done = unpack(c.bytes, tmp.path(), c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error();
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), c.error);
    }
  }
  // At the bound itself the size passes and the missing data is the error.
  TempDir tmp;
  // A header declaring exactly kMaxUnpackedBytes with no data behind it must fail on the missing
  // data, not on the size bound.
  auto truncated = unpack(RawTar().entry("big.bin", '0', kMaxUnpackedBytes).gz(false), tmp.path());
  ASSERT_FALSE(truncated.has_value());
  EXPECT_NE(truncated.error(), "archive unpacks to more than 1073741824 bytes");
}

// ---- verify_manifest -------------------------------------------------------

class Verify : public ::testing::Test {
 protected:
  // Signs exactly the bytes of message and pairs them with the signature, as an envelope on the
  // wire does.
  SignedManifest sign(const std::string& message) { return SignedManifest{message, key.sign(message)}; }
  KeyPair key;
  // The signature covers these exact bytes, so the spacing and field order matter to the tests
  // below.
  const std::string text = R"({"build":42,"version":"2.0","url":"/w.tgz","sha256":"ab","size":3,"minBridge":1})";
};

TEST_F(Verify, AcceptsTheExactSignedTextOnly) {
  auto ok = verify_manifest(sign(text), key.public_base64());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->build, 42u);

  // Whitespace around the signature is accepted.
  auto with_newline = sign(text);
  with_newline.signature = " \t" + with_newline.signature + "\n";
  EXPECT_TRUE(verify_manifest(with_newline, key.public_base64()).has_value());

  auto reencoded = sign(text);
  // The same JSON re-serialized with indentation fails: the signature covers the text, not the
  // parsed value.
  reencoded.manifest = fw::Json::parse(text).dump(2);
  EXPECT_EQ(verify_manifest(reencoded, key.public_base64()).error(), "manifest signature does not verify");

  KeyPair other;
  EXPECT_EQ(verify_manifest(sign(text), other.public_base64()).error(), "manifest signature does not verify");
}

TEST_F(Verify, ReportsEachFailureWithItsText) {
  auto envelope = sign(text);
  // Without its "=" padding the signature is refused as an encoding error.
  std::string unpadded = envelope.signature;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  std::string noncanonical = envelope.signature;
  // 64 bytes leave four bits of the last sextet over; setting one is not canonical.
  {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 64 bytes encode to 86 characters plus "==", so size() - 3 is the last data character. ORing
    // its alphabet index with 1 sets one of the 4 spare bits.
    char& last = noncanonical[noncanonical.size() - 3];
    last = alphabet[alphabet.find(last) | 1];
  }

  struct Case {
    std::string key, signature, manifest, error;
  };
  const std::string pub = key.public_base64();
  // A 31-byte key is refused as a key. A 63-byte or cut signature is refused as an encoding. 64
  // zero bytes decode fine and fail only the verification.
  const Case cases[] = {
      {"not base64!", envelope.signature, text, "invalid public key"},
      {base64_encode(std::vector<std::uint8_t>(31, 1)), envelope.signature, text, "invalid public key"},
      {pub, unpadded, text, "invalid signature encoding"},
      {pub, envelope.signature.substr(4), text, "invalid signature encoding"},
      {pub, base64_encode(std::vector<std::uint8_t>(63, 1)), text, "invalid signature encoding"},
      {pub, noncanonical, text, "invalid signature encoding"},
      {pub, base64_encode(std::vector<std::uint8_t>(64, 0)), text, "manifest signature does not verify"},
  };
  for (const auto& c : cases) {
    auto got = verify_manifest(SignedManifest{c.manifest, c.signature}, c.key);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  // The signature verifies, so the error comes from reading the manifest: minBridge is required.
  const std::string incomplete = R"({"build":42,"version":"2.0","url":"/w.tgz","sha256":"ab","size":3})";
  auto unreadable = verify_manifest(sign(incomplete), pub);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "manifest: missing field `minBridge`");
}

// Keys may be separated by commas, whitespace or empty entries. A key_id that names a listed key
// restricts verification to that key, compared without regard to case. An id matching no listed
// key falls back to trying every key.
TEST_F(Verify, TakesASignatureUnderAnyListedKeyOrTheKeyItNames) {
  KeyPair second, stranger;
  const std::string k1 = key.public_base64(), k2 = second.public_base64();
  auto id_of = [](const std::string& pub) { return key_id(*base64_decode(pub)); };
  const SignedManifest by_second{text, second.sign(text)};
  auto named = [&](std::optional<std::string> id) {
    SignedManifest e = by_second;
    e.key_id = std::move(id);
    return e;
  };
  struct Case {
    const char* name;
    std::string keys;
    SignedManifest envelope;
    std::string error;  // empty: verifies
  };
  const Case cases[] = {
      {"old and new key, signed with the new", k1 + "," + k2, by_second, ""},
      {"separated by white space", " " + k1 + "\n\t" + k2 + " ", by_second, ""},
      {"empty entries between commas", k1 + ",, ," + k2 + ",", by_second, ""},
      {"the key it names", k1 + "," + k2, named(id_of(k2)), ""},
      {"the key it names, in capitals", k1 + "," + k2, named([&] {
         std::string id = id_of(k2);
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return id;
       }()),
       ""},
      {"a key this app does not list names nothing", k1 + "," + k2, named(id_of(stranger.public_base64())), ""},
      {"named key is the only one tried", k1 + "," + k2, named(id_of(k1)), "manifest signature does not verify"},
      {"signed with a key not listed", k1, by_second, "manifest signature does not verify"},
      {"one bad entry spoils the list", k2 + ",not-a-key", by_second, "invalid public key"},
      {"no key at all", " , ", by_second, "invalid public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify_manifest(c.envelope, c.keys);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // The id is the first 8 bytes of the key's SHA-256.
  EXPECT_EQ(key_id(std::vector<std::uint8_t>(32, 0)), "66687aadf862bd77");
  // A single space also separates keys, and each parsed key carries its id.
  auto keys = parse_public_keys(k1 + " " + k2);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].id, id_of(k2));
}

// Padding is required, and the bits left over at the end must be zero, as "TR==" and "TWF=" show.
// The URL-safe alphabet, embedded spaces, a trailing newline and padding in the middle are all
// refused.
TEST(Base64, IsStrictAndCanonical) {
  EXPECT_EQ(base64_decode(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(base64_decode("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(base64_decode("TQ=="), (std::vector<std::uint8_t>{'M'}));
  EXPECT_EQ(base64_decode("+/+/"), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
  for (const char* bad : {"TWE", "TQ", "TR==", "TWF=", "T===", "TQ==TQ==", "-_-_", "TW E", "TWE=\n", "=AAA"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

// ---- Staging ---------------------------------------------------------------

class Staging : public ::testing::Test {
 protected:
  // Selects dir as the bundle folder before each test. dir does not exist yet, since nothing is
  // written under tmp.
  void SetUp() override { bundle->select_at_launch(dir); }
  Manifest manifest_for(const std::vector<std::uint8_t>& bytes, std::uint64_t build = 42) {
    // The fields go in the manifest's order: build, version, url, sha256, size, minBridge. The
    // digest and size describe bytes exactly, so only a deliberately edited field makes a case
    // fail.
    return Manifest{build, "2.0", "/w.tgz", sha256_hex(bytes), bytes.size(), 1};
  }
  // Writes native-build.json for build, an index.html with a root element, and one asset. prefix
  // moves all three under a subfolder for the nested case.
  static std::vector<std::uint8_t> build_archive(std::uint64_t build, const std::string& prefix = "") {
    ArchiveBuilder a;
    a.file(prefix + "native-build.json", R"({"build":)" + std::to_string(build) + R"(,"version":"2.0"})")
        .file(prefix + "index.html", "<div id=root></div>")
        .file(prefix + "assets/app.js", "console.log(1)");
    return a.bytes();
  }
  TempDir tmp;
  fs::path dir = tmp / "web-bundles";
  std::shared_ptr<WebBundle> bundle = std::make_shared<WebBundle>();
};

// An existing folder 42 with stale.js is replaced whole, and an upper-case digest is accepted.
// Staging adds .ornix-files.json, leaves no 42.partial, and records staged 42 both in memory and
// on disk.
TEST_F(Staging, StagesAVerifiedArchiveReplacingAnOldDirectory) {
  make_build_dir(dir / "42", 42);
  write_file(dir / "42" / "stale.js", "old");
  const auto bytes = build_archive(42);
  auto m = manifest_for(bytes);
  for (auto& ch : m.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto staged = bundle->stage_archive(bytes, m);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(*staged, (BuildInfo{42, "2.0"}));
  EXPECT_EQ(tree(dir / "42"), (std::set<std::string>{"native-build.json", "index.html", "assets/", "assets/app.js",
                                                     ".ornix-files.json"}));
  EXPECT_FALSE(fs::exists(dir / "42.partial"));
  EXPECT_EQ(bundle->state().staged, 42u);
  EXPECT_EQ(read_state(dir).staged, 42u);
}

// Every failure must leave the state empty in memory and on disk, and no folder 42 and no escape
// outside. Only the nested case leaves 42.partial behind, as the partial_left column pins.
TEST_F(Staging, FailuresLeaveTheStateAndTheRightDirectories) {
  const auto good = build_archive(42);
  const auto nested = build_archive(42, "dist/");
  const auto other = build_archive(41);
  ArchiveBuilder unsafe_builder;
  unsafe_builder.file("index.html", "x").file("../escape", "x");
  const auto unsafe = unsafe_builder.bytes();
  ArchiveBuilder no_index_builder;
  no_index_builder.file("native-build.json", R"({"build":42})");
  const auto no_index = no_index_builder.bytes();
  ArchiveBuilder newer_bridge_builder;
  newer_bridge_builder.file("native-build.json", R"({"build":42,"minBridge":2})").file("index.html", "x");
  const auto newer_bridge = newer_bridge_builder.bytes();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Manifest manifest;
    std::string error;
    bool partial_left;
  };
  // An archive one byte longer than the one the manifest describes.
  auto longer = good;
  longer.push_back(0);
  auto wrong_digest = manifest_for(good);
  // Changes the first hex digit to another one, so the digest keeps its length but no longer
  // matches.
  wrong_digest.sha256[0] = wrong_digest.sha256[0] == '0' ? '1' : '0';
  auto short_digest = manifest_for(good);
  // A digest one character short.
  short_digest.sha256.pop_back();
  const Case cases[] = {
      {"more bytes than signed", longer, manifest_for(good), "archive does not match the signed manifest", false},
      {"other digest", good, wrong_digest, "archive does not match the signed manifest", false},
      {"digest of another length", good, short_digest, "archive does not match the signed manifest", false},
      {"files under a top-level folder", nested, manifest_for(nested), "bundle has no native-build.json", true},
      {"description of another build", other, manifest_for(other), "bundle content does not match the manifest", false},
      {"no index.html", no_index, manifest_for(no_index), "bundle content does not match the manifest", false},
      {"a build needing a newer bridge than its manifest said", newer_bridge, manifest_for(newer_bridge),
       "bundle content does not match the manifest", false},
      {"unsafe path", unsafe, manifest_for(unsafe), "unpack: unsafe path in archive: ../escape", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bundle->stage_archive(c.bytes, c.manifest);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(fs::exists(dir / "42.partial"), c.partial_left);
    EXPECT_FALSE(fs::exists(dir / "42"));
    EXPECT_FALSE(fs::exists(tmp / "escape"));
    EXPECT_EQ(bundle->state(), State{});
    EXPECT_EQ(read_state(dir), State{});
  }
}

TEST_F(Staging, ADeepTreeIsRemovedWithFewDescriptors) {
  std::string deep;
  // 300 nested levels against a limit of 48 descriptors. Removing the partial folder must not hold
  // a descriptor per level.
  for (int i = 0; i < 300; ++i) deep += "d/";  // six times the descriptors allowed
  ArchiveBuilder a;
  a.file("native-build.json", R"({"build":42})").file(deep + "x.js", "x");  // no index.html
  const auto bytes = a.bytes();
  FdLimit limit(48);
  auto got = bundle->stage_archive(bytes, manifest_for(bytes));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "bundle content does not match the manifest");
  EXPECT_FALSE(fs::exists(dir / "42.partial"));
}

TEST_F(Staging, NeverUnpacksIntoLeftoversItCouldNotRemove) {
  // Leftovers 200 levels deep in 42.partial, with a stale file, before the first attempt.
  make_deep_tree(dir / "42.partial", 200);
  write_file(dir / "42.partial" / "stale.js", "old");
  const auto bytes = build_archive(42);
  CheckOutcome got;
  {
    // With only 4 descriptors the removal of the leftovers fails, and staging stops instead of
    // unpacking into them.
    FdLimit limit(4);  // the removal runs out of descriptors
    got = bundle->stage_archive(bytes, manifest_for(bytes));
  }
  ASSERT_FALSE(got.has_value());
  // The error is the system's text for errno 24.
  EXPECT_EQ(got.error(), "Too many open files (os error 24)");
  EXPECT_FALSE(fs::exists(dir / "42.partial" / "index.html"));
  EXPECT_FALSE(fs::exists(dir / "42"));
  EXPECT_EQ(bundle->state(), State{});

  // With descriptors to spare the next attempt starts from a clean directory.
  ASSERT_TRUE(bundle->stage_archive(bytes, manifest_for(bytes)).has_value());
  // The retry yields a clean tree without stale.js.
  EXPECT_EQ(tree(dir / "42"), (std::set<std::string>{"native-build.json", "index.html", "assets/", "assets/app.js",
                                                     ".ornix-files.json"}));
}

// A staged outcome sends one event script and logs INFO. No outcome logs "is current (0)", and an
// error logs WARN. An empty PageSink still logs but sends nothing. The quotes in the version are
// escaped inside the JSON detail.
TEST_F(Staging, ReportLogsAndSendsTheStagedEventToThePage) {
  LogCapture log;
  std::vector<std::string> scripts;
  const PageSink to_page = [&](std::string script) { scripts.push_back(std::move(script)); };
  report_outcome(*bundle, to_page, std::optional<BuildInfo>(BuildInfo{42, "2.0 \"beta\""}));
  report_outcome(*bundle, to_page, std::optional<BuildInfo>{});
  report_outcome(*bundle, to_page, CheckOutcome(std::unexpected("manifest: boom")));
  report_outcome(*bundle, PageSink{}, std::optional<BuildInfo>(BuildInfo{43, ""}));  // nowhere to send it
  EXPECT_EQ(scripts,
            std::vector<std::string>{"window.dispatchEvent(new CustomEvent('ornix:web-bundle-staged', { detail: "
                                     "{\"build\":42,\"version\":\"2.0 \\\"beta\\\"\"} }))"});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO web bundle 42 staged for the next launch", "INFO web bundle is current (0)",
                                      "WARN web bundle update check failed: manifest: boom",
                                      "INFO web bundle 43 staged for the next launch"}));
  EXPECT_EQ(rejected_event_script(9),
            "window.dispatchEvent(new CustomEvent('ornix:web-bundle-rejected', { detail: {\"build\":9} }))");
}

// The state starts with 8 in its second field, and folder 8 is selected at launch. After staging
// 42, native_web_ready for the launched page must leave 42 waiting next to the confirmed 8.
TEST_F(Staging, ConfirmingTheCurrentBuildLeavesAStagedBuildWaiting) {
  make_build_dir(dir / "8", 8);
  ASSERT_TRUE(write_state(dir, State{{}, 8, {}, {}, {}}).has_value());
  auto launched = std::make_shared<WebBundle>();
  launched->select_at_launch(dir);
  const auto bytes = build_archive(42);
  ASSERT_TRUE(launched->stage_archive(bytes, manifest_for(bytes)).has_value());
  native_web_ready(*launched, "/");
  EXPECT_EQ(read_state(dir), (State{8, 42, 8, {}, {}}));
}

}  // namespace
}  // namespace web_bundle
