#include "web_bundle/unpack.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "framework/try.h"
#include "framework/unique_fd.h"
#include "web_bundle/file_list.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;

std::string error_text(int err) { return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"; }

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

using Fd = fw::UniqueFd;

bool is_drive_prefix(std::string_view name) {
  return name.size() == 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

std::string too_many(const UnpackLimits& limits) {
  return "archive has more than " + std::to_string(limits.entries) + " entries";
}

// Writes entries below one directory. Directories are created and entered one
// name at a time with O_NOFOLLOW, so neither a symbolic link that existed
// before nor anything an archive could create leads outside the destination.
// Counts the entries, and the directories that only their paths imply (a
// short path header can otherwise make directories by the million).
class Writer {
 public:
  Writer(Fd root, const UnpackLimits& limits) : root_(std::move(root)), umask_(current_umask()), limits_(limits) {}

  // False once the archive has more entries than the limit.
  bool count_entry() { return ++entries_ <= limits_.entries; }

  std::expected<void, std::string> directory(const std::vector<std::string>& names) {
    ORNIX_TRY(open_dirs(names, names.size()));
    return {};
  }

  std::expected<void, std::string> file(archive* a, archive_entry* entry, const std::vector<std::string>& names) {
    auto parent = open_dirs(names, names.size() - 1);
    if (!parent) return std::unexpected(parent.error());
    const std::string& name = names.back();
    // An existing file is replaced, not written through (it could be a link).
    const auto perm = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd out(::openat(*parent, name.c_str(), flags, perm));
    if (!out && errno == EEXIST) {
      if (::unlinkat(*parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(error_text(errno));
      out = Fd(::openat(*parent, name.c_str(), flags, perm));
    }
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
    if (written_end != static_cast<off_t>(archive_entry_size(entry))) return std::unexpected("corrupt archive");
    // The process's umask may have taken bits away at creation.
    if ((perm & umask_) != 0 && ::fchmod(out.get(), perm) != 0) return std::unexpected(error_text(errno));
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
      if (::mkdirat(at, name, 0777) == 0) {
        if (i + 1 < names.size() && !count_entry()) return std::unexpected(too_many(limits_));
      } else if (errno != EEXIST) {
        return std::unexpected(error_text(errno));
      }
      Fd next(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return std::unexpected(error_text(errno));
      current = std::move(next);
      at = current.get();
    }
    cached_ = std::move(current);
    cached_key_ = std::move(key);
    return cached_.get();
  }

  // The umask as the kernel reports it (reading it with umask() would change
  // it for a moment for every thread); all bits when it cannot be read.
  static mode_t current_umask() {
    Fd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    char text[4096];
    const ssize_t n = status ? ::read(status.get(), text, sizeof text - 1) : -1;
    if (n <= 0) return 0777;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr) return 0777;
    return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8) & 0777);
  }

  Fd root_;
  const mode_t umask_;
  const UnpackLimits& limits_;
  std::uint64_t entries_ = 0;
  Fd cached_;
  std::string cached_key_;
};

std::string too_large(const UnpackLimits& limits) {
  return "archive unpacks to more than " + std::to_string(limits.bytes) + " bytes";
}

// Inflates the gzip stream chunk by chunk for the tar reader and keeps the
// latest output, so that the raw headers of the entry just read can still be
// looked at: the tar reader turns every unknown type flag (contiguous files,
// for one) into a regular file.
class GzipFeed {
 public:
  GzipFeed(std::span<const std::uint8_t> bytes, const UnpackLimits& limits)
      // The tar stream may hold this much beyond the files it unpacks to
      // (headers, padding, skipped entries); more ends the unpack as too large.
      : limits_(limits), max_stream_(limits.bytes + limits.entries * 4096), window_(kWindow) {
    z_.next_in = const_cast<Bytef*>(bytes.data());
    z_.avail_in = static_cast<uInt>(bytes.size());
    ok_ = bytes.size() <= std::numeric_limits<uInt>::max() && ::inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipFeed() {
    if (ok_) ::inflateEnd(&z_);
  }
  GzipFeed(const GzipFeed&) = delete;
  GzipFeed& operator=(const GzipFeed&) = delete;

  static la_ssize_t read(archive* a, void* self, const void** buffer) {
    auto* feed = static_cast<GzipFeed*>(self);
    auto produced = feed->next();
    if (!produced) {
      archive_set_error(a, EINVAL, "%s", produced.error().c_str());
      return ARCHIVE_FATAL;
    }
    *buffer = feed->window_.data() + feed->used_ - *produced;
    return static_cast<la_ssize_t>(*produced);
  }

  // `n` bytes of the uncompressed stream from `offset`, if still held.
  const std::uint8_t* at(std::uint64_t offset, std::size_t n) const {
    if (offset < start_ || offset + n > start_ + used_) return nullptr;
    return window_.data() + (offset - start_);
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kWindow = 8 * 1024 * 1024;
  static constexpr std::size_t kKeep = 2 * 1024 * 1024;

  std::expected<std::size_t, std::string> next() {
    if (!ok_) return std::unexpected("cannot start the gzip decoder");
    if (used_ + kChunk > window_.size()) {
      std::memmove(window_.data(), window_.data() + used_ - kKeep, kKeep);
      start_ += used_ - kKeep;
      used_ = kKeep;
    }
    z_.next_out = window_.data() + used_;
    z_.avail_out = kChunk;
    while (z_.avail_out > 0 && z_.avail_in > 0) {
      int rc = ::inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        in_member_ = false;
        if (z_.avail_in >= 2 && z_.next_in[0] == 0x1f && z_.next_in[1] == 0x8b) {
          ::inflateReset(&z_);  // another gzip member follows
          in_member_ = true;
          continue;
        }
        z_.avail_in = 0;  // padding after the last member is no part of the stream
        break;
      }
      if (rc != Z_OK) {
        if (z_.total_out == 0 && start_ + used_ == 0) return std::unexpected("not a gzip stream");
        return std::unexpected(std::string("corrupt gzip stream: ") + (z_.msg != nullptr ? z_.msg : "inflate failed"));
      }
    }
    const std::size_t produced = kChunk - z_.avail_out;
    if (produced == 0 && in_member_) return std::unexpected("unexpected end of the gzip stream");
    used_ += produced;
    if (start_ + used_ > max_stream_) return std::unexpected(too_large(limits_));
    return produced;
  }

  const UnpackLimits& limits_;
  const std::uint64_t max_stream_;
  z_stream z_{};
  bool ok_ = false;
  bool in_member_ = true;
  std::vector<std::uint8_t> window_;
  std::size_t used_ = 0;
  std::uint64_t start_ = 0;  // stream offset of window_[0]
};

// A numeric header field as the tar reader reads it: octal after leading
// blanks, or base-256 when the first byte has its high bit set.
std::optional<std::uint64_t> header_number(const std::uint8_t* field, std::size_t size) {
  std::uint64_t n = 0;
  if ((field[0] & 0x80) != 0) {
    if (field[0] != 0x80) return std::nullopt;  // negative or huge
    for (std::size_t i = 1; i < size; ++i) {
      if (n > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
      n = (n << 8) | field[i];
    }
    return n;
  }
  std::size_t i = 0;
  while (i < size && (field[i] == ' ' || field[i] == '\t')) ++i;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) n = (n << 3) | (field[i] - '0');
  return n;
}

// The type flag of the entry whose headers begin at `offset`: the flag of the
// first header past the extension headers (pax, GNU long names, ACLs,
// volume labels), which must end exactly where the tar reader stopped.
std::optional<char> entry_type(const GzipFeed& feed, std::uint64_t offset, std::uint64_t header_end) {
  constexpr std::size_t kBlock = 512;
  for (int chained = 0; chained < 64; ++chained) {
    const std::uint8_t* h = feed.at(offset, kBlock);
    if (h == nullptr) return std::nullopt;
    const char type = static_cast<char>(h[156]);
    switch (type) {
      case 'A':
      case 'g':
      case 'K':
      case 'L':
      case 'X':
      case 'x': {
        auto size = header_number(h + 124, 12);
        if (!size || *size > (1U << 30)) return std::nullopt;
        offset += kBlock + ((*size + kBlock - 1) & ~std::uint64_t{kBlock - 1});
        break;
      }
      case 'V':
        offset += kBlock;
        break;
      default:
        if (offset + kBlock != header_end) return std::nullopt;
        return type;
    }
  }
  return std::nullopt;
}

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

std::expected<void, std::string> unpack(std::span<const std::uint8_t> bytes, const fs::path& destination,
                                        const UnpackLimits& limits) {
  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(error_text(errno));
  Writer writer(std::move(root), limits);

  GzipFeed feed(bytes, limits);
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return std::unexpected("cannot allocate the archive reader");
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &feed, nullptr, &GzipFeed::read, nullptr) != ARCHIVE_OK)
    return std::unexpected(Writer::archive_error(a.get()));

  std::uint64_t unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(Writer::archive_error(a.get()));
    if (!writer.count_entry()) return std::unexpected(too_many(limits));

    // Only plain files ("0", or NUL in old archives) and directories ("5");
    // links, devices, FIFOs, contiguous and sparse files are skipped.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_sparse_count(entry) > 0) continue;
    const auto filetype = archive_entry_filetype(entry);
    if (filetype != AE_IFREG && filetype != AE_IFDIR) continue;
    auto type = entry_type(feed, static_cast<std::uint64_t>(archive_read_header_position(a.get())),
                           static_cast<std::uint64_t>(archive_filter_bytes(a.get(), 0)));
    if (!type) return std::unexpected("corrupt archive");
    const bool plain = *type == '0' || *type == '\0';
    const bool is_dir = filetype == AE_IFDIR && (plain || *type == '5');
    const bool is_file = filetype == AE_IFREG && plain;
    if (!is_file && !is_dir) continue;

    const char* raw = archive_entry_pathname(entry);
    std::string path = raw != nullptr ? raw : "";
    if (raw == nullptr) return std::unexpected("unsafe path in archive: " + path);
    auto names = safe_components(path);
    if (!names) return std::unexpected("unsafe path in archive: " + path);
    if (names->empty()) continue;
    // Staging writes a build's index under this name and removes what stands
    // there: an archive holding it would lose those entries after their check.
    if (names->front() == kBuildIndexFile) return std::unexpected("reserved name in archive: " + path);

    if (is_file) {
      const auto size = archive_entry_size(entry);
      if (size < 0) return std::unexpected("corrupt archive");
      unpacked += static_cast<std::uint64_t>(size);
      if (unpacked > limits.bytes) return std::unexpected(too_large(limits));
    }
    auto done = is_dir ? writer.directory(*names) : writer.file(a.get(), entry, *names);
    if (!done) return done;
  }
  return {};
}

}  // namespace web_bundle
