#include "web_bundle/unpack.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web_bundle {
namespace {

namespace fs = std::filesystem;

std::string error_text(int err) { return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"; }

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool is_drive_prefix(std::string_view name) {
  return name.size() == 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Writes entries below one directory. Directories are created and entered one
// name at a time with O_NOFOLLOW, so neither a symbolic link that existed
// before nor anything an archive could create leads outside the destination.
class Writer {
 public:
  explicit Writer(Fd root) : root_(std::move(root)) {}

  std::expected<void, std::string> directory(const std::vector<std::string>& names) {
    auto dir = open_dirs(names, names.size());
    if (!dir) return std::unexpected(dir.error());
    return {};
  }

  std::expected<void, std::string> file(archive* a, archive_entry* entry, const std::vector<std::string>& names) {
    auto parent = open_dirs(names, names.size() - 1);
    if (!parent) return std::unexpected(parent.error());
    const std::string& name = names.back();
    // An existing file is replaced, not written through (it could be a link).
    if (::unlinkat(*parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(error_text(errno));
    Fd out(::openat(*parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(error_text(errno));

    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    off_t written_end = 0;
    for (;;) {
      int rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(archive_error(a));
      const char* p = static_cast<const char*>(block);
      off_t at = static_cast<off_t>(offset);
      while (size > 0) {
        ssize_t n = ::pwrite(out.get(), p, size, at);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(error_text(errno));
        }
        p += n;
        at += n;
        size -= static_cast<std::size_t>(n);
      }
      written_end = at;
    }
    // Sparse entries may end in a hole.
    const auto entry_size = static_cast<off_t>(archive_entry_size(entry));
    if (entry_size > written_end && ::ftruncate(out.get(), entry_size) != 0) return std::unexpected(error_text(errno));
    if (::fchmod(out.get(), static_cast<mode_t>(archive_entry_perm(entry) & 0777)) != 0)
      return std::unexpected(error_text(errno));
    if (archive_entry_mtime_is_set(entry)) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(archive_entry_mtime(entry));
      times[1].tv_nsec = archive_entry_mtime_nsec(entry);
      if (::futimens(out.get(), times) != 0) return std::unexpected(error_text(errno));
    }
    if (::close(out.release()) != 0) return std::unexpected(error_text(errno));
    return {};
  }

  static std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "corrupt archive";
  }

 private:
  // Opens (creating as needed) the first `count` names below the root and
  // answers the descriptor of the last; the root itself for zero.
  std::expected<int, std::string> open_dirs(const std::vector<std::string>& names, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) key += names[i] + "/";
    if (count == 0) return root_.get();
    if (cached_ && cached_key_ == key) return cached_.get();

    int at = root_.get();
    Fd current;
    for (std::size_t i = 0; i < count; ++i) {
      const char* name = names[i].c_str();
      if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
      Fd next(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return std::unexpected(error_text(errno));
      current = std::move(next);
      at = current.get();
    }
    cached_ = std::move(current);
    cached_key_ = std::move(key);
    return cached_.get();
  }

  Fd root_;
  Fd cached_;
  std::string cached_key_;
};

}  // namespace

std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  std::vector<std::string> names;
  if (path.starts_with('/')) return std::nullopt;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") {
      if (end == path.size()) break;
      continue;
    }
    if (name == ".." || (first && is_drive_prefix(name))) return std::nullopt;
    first = false;
    names.emplace_back(name);
    if (end == path.size()) break;
  }
  return names;
}

std::expected<void, std::string> unpack(std::span<const std::uint8_t> bytes, const fs::path& destination) {
  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(error_text(errno));
  Writer writer(std::move(root));

  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return std::unexpected("cannot allocate the archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory2(a.get(), bytes.data(), bytes.size(), 32 * 1024) != ARCHIVE_OK)
    return std::unexpected(Writer::archive_error(a.get()));

  bool checked_gzip = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(Writer::archive_error(a.get()));
    if (!checked_gzip) {
      // The reader would also take a plain tar stream; only gzip is published.
      if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return std::unexpected("not a gzip stream");
      checked_gzip = true;
    }

    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    const auto type = archive_entry_filetype(entry);
    const bool is_file = type == AE_IFREG && !hard_link;
    const bool is_dir = type == AE_IFDIR && !hard_link;
    if (!is_file && !is_dir) continue;

    const char* raw = archive_entry_pathname(entry);
    std::string path = raw != nullptr ? raw : "";
    if (raw == nullptr) return std::unexpected("unsafe path in archive: " + path);
    auto names = safe_components(path);
    if (!names) return std::unexpected("unsafe path in archive: " + path);
    if (names->empty()) continue;

    auto done = is_dir ? writer.directory(*names) : writer.file(a.get(), entry, *names);
    if (!done) return done;
  }
  if (!checked_gzip && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return std::unexpected("not a gzip stream");
  return {};
}

}  // namespace web_bundle
