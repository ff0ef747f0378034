// Fixtures for the web bundle tests: scratch directories, signing keys,
// archives built entry by entry, and a capture of the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "framework/log.h"
#include "web_bundle/verify.h"

namespace web_bundle::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "ornix-wb-XXXXXX").string();
    path_ = ::mkdtemp(t.data()) != nullptr ? fs::path(t) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A usable build directory: "native-build.json" naming `build` and "index.html".
inline void make_build_dir(const fs::path& dir, std::uint64_t build, std::string_view page = "<div id=root></div>") {
  write_file(dir / "native-build.json", R"({"build":)" + std::to_string(build) + R"(,"version":"v)" +
                                            std::to_string(build) + R"(","minBridge":1})");
  write_file(dir / "index.html", page);
}

class KeyPair {
 public:
  KeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~KeyPair() { EVP_PKEY_free(key_); }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  std::string public_base64() const {
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return base64_encode(std::span<const std::uint8_t>(raw, len));
  }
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

  explicit ArchiveBuilder(Format format = Format::Pax, Gzip gzip = Gzip::Yes) : a_(archive_write_new()) {
    if (gzip == Gzip::Yes) archive_write_add_filter_gzip(a_);
    if (format == Format::Pax)
      archive_write_set_format_pax_restricted(a_);
    else
      archive_write_set_format_gnutar(a_);
    archive_write_set_bytes_in_last_block(a_, 1);
    archive_write_open(a_, this, nullptr, &ArchiveBuilder::on_write, nullptr);
  }
  ~ArchiveBuilder() {
    if (a_ != nullptr) archive_write_free(a_);
  }
  ArchiveBuilder(const ArchiveBuilder&) = delete;
  ArchiveBuilder& operator=(const ArchiveBuilder&) = delete;

  ArchiveBuilder& file(const std::string& path, std::string_view content, int perm = 0644, long mtime = 1'600'000'000) {
    return add(path, AE_IFREG, perm, content, mtime);
  }
  ArchiveBuilder& dir(const std::string& path, int perm = 0755) { return add(path, AE_IFDIR, perm, {}, 1'600'000'000); }
  ArchiveBuilder& symlink(const std::string& path, const std::string& target) {
    auto* e = entry(path, AE_IFLNK, 0777);
    archive_entry_set_symlink(e, target.c_str());
    archive_write_header(a_, e);
    archive_entry_free(e);
    return *this;
  }
  ArchiveBuilder& hardlink(const std::string& path, const std::string& target) {
    auto* e = entry(path, AE_IFREG, 0644);
    archive_entry_set_hardlink(e, target.c_str());
    archive_entry_set_size(e, 0);
    archive_write_header(a_, e);
    archive_entry_free(e);
    return *this;
  }
  ArchiveBuilder& device(const std::string& path) {
    auto* e = entry(path, AE_IFCHR, 0644);
    archive_entry_set_rdev(e, makedev(1, 3));
    archive_write_header(a_, e);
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
  static la_ssize_t on_write(archive*, void* self, const void* data, size_t n) {
    auto* me = static_cast<ArchiveBuilder*>(self);
    const auto* p = static_cast<const std::uint8_t*>(data);
    me->out_.insert(me->out_.end(), p, p + n);
    return static_cast<la_ssize_t>(n);
  }
  archive_entry* entry(const std::string& path, unsigned type, int perm) {
    auto* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, static_cast<mode_t>(perm));
    return e;
  }
  ArchiveBuilder& add(const std::string& path, unsigned type, int perm, std::string_view content, long mtime) {
    auto* e = entry(path, type, perm);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_mtime(e, mtime, 0);
    archive_write_header(a_, e);
    if (!content.empty()) archive_write_data(a_, content.data(), content.size());
    archive_entry_free(e);
    return *this;
  }

  archive* a_;
  std::vector<std::uint8_t> out_;
};

// Records what the web bundle module logs while it lives.
class LogCapture {
 public:
  LogCapture() {
    id_ = fw::log::add_observer([this](fw::log::Level level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(fw::log::level_name(level)) + " " + std::string(message));
    });
  }
  ~LogCapture() { fw::log::remove_observer(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  int id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace web_bundle::testing
