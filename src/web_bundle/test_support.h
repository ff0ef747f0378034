// Fixtures for the web bundle tests: scratch directories, signing keys,
// archives built entry by entry, and a capture of the log.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include "framework/log.h"
#include "web_bundle/fetch.h"
#include "web_bundle/verify.h"

namespace web_bundle::testing {

namespace fs = std::filesystem;

// Owns a fresh directory under the system temporary directory and removes it with everything in it
// on destruction; not copyable, so only one owner removes it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so t ends up holding the created name; on
    // failure path_ stays empty.
    std::string t = (fs::temp_directory_path() / "ornix-wb-XXXXXX").string();
    path_ = ::mkdtemp(t.data()) != nullptr ? fs::path(t) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  // Lets tests write tmp / "data" for paths inside the directory.
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Creates missing parent directories, then writes the bytes as given; the stream closes at the end
// of the statement, and failures go unreported.
inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The whole file as bytes; a file that cannot be opened reads as an empty string.
inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A usable build directory: "native-build.json" naming `build` and "index.html".
inline void make_build_dir(const fs::path& dir, std::uint64_t build, std::string_view page = "<div id=root></div>") {
  // minBridge 1 makes the build usable; selection tests overwrite it with 2 to make a build need a
  // newer bridge.
  write_file(dir / "native-build.json", R"({"build":)" + std::to_string(build) + R"(,"version":"v)" +
                                            std::to_string(build) + R"(","minBridge":1})");
  write_file(dir / "index.html", page);
}

// A fresh Ed25519 key pair from OpenSSL, freed with the object; not copyable.
class KeyPair {
 public:
  KeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~KeyPair() { EVP_PKEY_free(key_); }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // The 32-byte raw public key, base64-encoded.
  std::string public_base64() const {
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return base64_encode(std::span<const std::uint8_t>(raw, len));
  }
  // Ed25519 signs the message in one pass with no separate digest, giving a 64-byte signature that
  // is returned base64-encoded.
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::uint8_t sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return base64_encode(std::span<const std::uint8_t>(sig, len));
  }

 private:
  EVP_PKEY* key_;
};

// Builds a tar archive in memory, gzip-compressed unless asked otherwise.
class ArchiveBuilder {
 public:
  enum class Format : std::uint8_t { Pax, Gnu };
  enum class Gzip : std::uint8_t { Yes, No };

  // Every byte libarchive produces goes through on_write into out_.
  explicit ArchiveBuilder(Format format = Format::Pax, Gzip gzip = Gzip::Yes) : a_(archive_write_new()) {
    if (gzip == Gzip::Yes) archive_write_add_filter_gzip(a_);
    if (format == Format::Pax)
      archive_write_set_format_pax_restricted(a_);
    else
      archive_write_set_format_gnutar(a_);
    // A last block of 1 byte means the final block is not padded out.
    archive_write_set_bytes_in_last_block(a_, 1);
    archive_write_open(a_, this, nullptr, &ArchiveBuilder::on_write, nullptr);
  }
  ~ArchiveBuilder() {
    if (a_ != nullptr) archive_write_free(a_);
  }
  ArchiveBuilder(const ArchiveBuilder&) = delete;
  ArchiveBuilder& operator=(const ArchiveBuilder&) = delete;

  // The default mtime is fixed, so archives come out the same on every run.
  ArchiveBuilder& file(const std::string& path, std::string_view content, int perm = 0644, long mtime = 1'600'000'000) {
    return add(path, AE_IFREG, perm, content, mtime);
  }
  ArchiveBuilder& dir(const std::string& path, int perm = 0755) { return add(path, AE_IFDIR, perm, {}, 1'600'000'000); }
  // Header only: a link carries its target and no data.
  ArchiveBuilder& symlink(const std::string& path, const std::string& target) {
    auto* e = entry(path, AE_IFLNK, 0777);
    archive_entry_set_symlink(e, target.c_str());
    archive_write_header(a_, e);
    archive_entry_free(e);
    return *this;
  }
  // A hard link is a header naming its target, with size 0.
  ArchiveBuilder& hardlink(const std::string& path, const std::string& target) {
    auto* e = entry(path, AE_IFREG, 0644);
    archive_entry_set_hardlink(e, target.c_str());
    archive_entry_set_size(e, 0);
    archive_write_header(a_, e);
    archive_entry_free(e);
    return *this;
  }
  // A character device header, with no data.
  ArchiveBuilder& device(const std::string& path) {
    auto* e = entry(path, AE_IFCHR, 0644);
    archive_entry_set_rdev(e, makedev(1, 3));
    archive_write_header(a_, e);
    archive_entry_free(e);
    return *this;
  }
  // A sparse file of `size` bytes whose only data is `head` at its start.
  ArchiveBuilder& sparse(const std::string& path, std::int64_t size, std::string_view head) {
    auto* e = entry(path, AE_IFREG, 0644);
    archive_entry_set_size(e, size);
    archive_entry_sparse_add_entry(e, 0, static_cast<la_int64_t>(head.size()));
    archive_write_header(a_, e);
    archive_write_data(a_, head.data(), head.size());
    archive_entry_free(e);
    return *this;
  }
  ArchiveBuilder& fifo(const std::string& path) {
    auto* e = entry(path, AE_IFIFO, 0644);
    archive_write_header(a_, e);
    archive_entry_free(e);
    return *this;
  }
  // The complete archive.
  std::vector<std::uint8_t> bytes() {
    if (a_ != nullptr) {
      archive_write_close(a_);
      archive_write_free(a_);
      a_ = nullptr;
    }
    return out_;
  }
  std::string text() {
    auto b = bytes();
    return {b.begin(), b.end()};
  }

 private:
  // Appends each chunk and reports all n bytes as written.
  static la_ssize_t on_write(archive*, void* self, const void* data, size_t n) {
    auto* me = static_cast<ArchiveBuilder*>(self);
    const auto* p = static_cast<const std::uint8_t*>(data);
    me->out_.insert(me->out_.end(), p, p + n);
    return static_cast<la_ssize_t>(n);
  }
  // A new entry the caller frees once its header is written.
  archive_entry* entry(const std::string& path, unsigned type, int perm) {
    auto* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, static_cast<mode_t>(perm));
    return e;
  }
  // The size comes from content; data is written only when there is any.
  ArchiveBuilder& add(const std::string& path, unsigned type, int perm, std::string_view content, long mtime) {
    auto* e = entry(path, type, perm);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_mtime(e, mtime, 0);
    archive_write_header(a_, e);
    if (!content.empty()) archive_write_data(a_, content.data(), content.size());
    archive_entry_free(e);
    return *this;
  }

  // Null once bytes() has finished the archive.
  archive* a_;
  std::vector<std::uint8_t> out_;
};

// gzip of `bytes` (one member).
inline std::vector<std::uint8_t> gzip(std::span<const std::uint8_t> bytes) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 64);
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A tar stream written block by block, for headers that no archive writer
// makes (unknown type flags, old GNU sparse files, lying sizes).
class RawTar {
 public:
  // One header; `size` is what it declares, `data` what follows it.
  RawTar& entry(const std::string& name, char type, std::uint64_t size, std::string_view data = {},
                std::string_view magic = std::string_view("ustar\0"
                                                          "00",
                                                          8)) {
    // Zeroed 512-byte header: name at 0 (cut to 100 bytes), mode 0644, uid and gid 0, size at 124,
    // mtime at 136, type flag at 156, magic at 257.
    std::uint8_t h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
    // A GNU sparse header gives the stored bytes here and the real size below.
    const std::uint64_t stored = type == 'S' ? data.size() : size;
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011llo", static_cast<unsigned long long>(stored));
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 1'600'000'000U);
    h[156] = static_cast<std::uint8_t>(type);
    std::memcpy(h + 257, magic.data(), magic.size());
    if (type == 'S') {
      // Old GNU sparse map: one block of data at offset 0, then the real size.
      std::snprintf(reinterpret_cast<char*>(h + 386), 12, "%011o", 0U);
      std::snprintf(reinterpret_cast<char*>(h + 398), 12, "%011llo", static_cast<unsigned long long>(data.size()));
      std::snprintf(reinterpret_cast<char*>(h + 483), 12, "%011llo", static_cast<unsigned long long>(size));
    }
    // The checksum is summed with its own field set to 8 spaces, then written as 6 octal digits
    // and a NUL, leaving the last byte a space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (auto b : h) sum += b;
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    out_.insert(out_.end(), h, h + 512);
    // Data is appended as given and padded to the next 512 boundary, so it may disagree with the
    // declared size.
    out_.insert(out_.end(), data.begin(), data.end());
    out_.resize((out_.size() + 511) / 512 * 512, 0);
    return *this;
  }
  // A GNU sparse entry: declares `size` bytes and stores `data`.
  RawTar& gnu_sparse(const std::string& name, std::uint64_t size, std::string_view data) {
    // Old GNU archives use "ustar  \0" as their magic.
    return entry(name, 'S', size, data, std::string_view("ustar  \0", 8));
  }
  // The stream with its end-of-archive blocks, gzip-compressed.
  std::vector<std::uint8_t> gz(bool terminate = true) const {
    // Two zero blocks end the archive; without them the stream looks truncated.
    auto bytes = out_;
    if (terminate) bytes.resize(bytes.size() + 1024, 0);
    return gzip(bytes);
  }

 private:
  std::vector<std::uint8_t> out_;
};

// Lowers the soft limit of open descriptors to `headroom` above those open
// now, for as long as it lives.
class FdLimit {
 public:
  // Counts the open descriptors, including the one the listing itself holds. The soft limit is set
  // to that count plus headroom, e.g. 10 open with 48 headroom gives 58, and the saved limits are
  // restored on destruction.
  explicit FdLimit(std::size_t headroom) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open;
    rlimit lower = saved_;
    lower.rlim_cur = open + headroom;
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;

 private:
  rlimit saved_{};
};

// Makes `depth` nested directories named "d" below `root` (far past PATH_MAX),
// with a file at the bottom; never holds more than two descriptors.
inline void make_deep_tree(const fs::path& root, int depth) {
  // Creates each level relative to the last open one, so no path ever grows long; any failed open
  // stops the descent.
  fs::create_directories(root);
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && at >= 0; ++i) {
    ::mkdirat(at, "d", 0755);
    int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  if (at >= 0) {
    // The bottom file gives the tree something other than directories to remove.
    int f = ::openat(at, "leaf.js", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (f >= 0) ::close(f);
    ::close(at);
  }
}

// Records what the web bundle module logs while it lives.
class LogCapture {
 public:
  // The observer keeps each message as its level name, a space and the text. It holds `this`,
  // which is why the capture cannot be copied. The mutex guards lines_ against logging from other
  // threads.
  LogCapture() {
    id_ = fw::log::add_observer([this](fw::log::Level level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(fw::log::level_name(level)) + " " + std::string(message));
    });
  }
  ~LogCapture() { fw::log::remove_observer(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // A copy taken under the lock.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  int id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A byte view of the string's storage, valid only while that storage is.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Answers from a table of URLs, as an origin would; records what is asked.
class ScriptedFetcher final : public Fetcher {
 public:
  // Answers keyed by the full URL.
  std::map<std::string, std::expected<HttpResponse, HttpFailure>> answers;
  std::vector<std::string> asked;
  std::vector<std::size_t> limits;  // the most each request would read

  std::vector<Conditions> conditions;

  // Records each request's URL, read limit and conditions. A URL not in the table gets a 404
  // failure, and a body longer than the limit is cut to it, as a reader stopping at its cap would;
  // the third argument is ignored.
  std::expected<HttpResponse, HttpFailure> get(const std::string& url, std::size_t limit, std::size_t,
                                               const Conditions& when) override {
    asked.push_back(url);
    limits.push_back(limit);
    conditions.push_back(when);
    auto it = answers.find(url);
    if (it == answers.end()) return std::unexpected(HttpFailure{"HTTP status 404", 404});
    // A copy, so cutting the body leaves the table intact for later requests.
    auto answer = it->second;
    if (answer && answer->body.size() > limit) answer->body.resize(limit);
    return answer;
  }
};

}  // namespace web_bundle::testing
