#include "web_bundle/disk.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web_bundle {
namespace {

namespace fs = std::filesystem;

// Levels of a tree being removed that keep their directory open; deeper trees
// close the shallowest levels and come back to them through "..".
constexpr std::size_t kOpenLevels = 32;

std::string error_text(int err) { return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"; }

bool is_dot(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

DIR* open_dir_at(int at, const char* name, int flags) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return dir;
}

// One directory on the way down: its stream (null while closed) and its name
// in the level above.
struct Level {
  DIR* dir = nullptr;
  std::string name;
};

class Removal {
 public:
  ~Removal() {
    for (auto& level : levels_)
      if (level.dir != nullptr) ::closedir(level.dir);
  }

  std::expected<void, std::string> run(const fs::path& path) {
    DIR* root = open_dir_at(AT_FDCWD, path.c_str(), O_NOFOLLOW);
    if (root == nullptr) return std::unexpected(error_text(errno));
    levels_.push_back({root, {}});
    while (levels_.size() > 1 || levels_.back().dir != nullptr) {
      Level& top = levels_.back();
      errno = 0;
      const dirent* entry = ::readdir(top.dir);
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(error_text(errno));
        if (levels_.size() == 1) {
          ::closedir(top.dir);
          top.dir = nullptr;
          break;
        }
        if (auto up = leave(); !up) return up;
        continue;
      }
      if (is_dot(entry->d_name)) continue;
      const std::string name = entry->d_name;
      bool directory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(top.dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return std::unexpected(error_text(errno));
        }
        directory = S_ISDIR(st.st_mode);
      }
      if (!directory) {
        if (::unlinkat(::dirfd(top.dir), name.c_str(), 0) != 0 && errno != ENOENT)
          return std::unexpected(error_text(errno));
        continue;
      }
      if (auto down = enter(name); !down) return down;
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(error_text(errno));
    return {};
  }

 private:
  std::expected<void, std::string> enter(const std::string& name) {
    DIR* child = open_dir_at(::dirfd(levels_.back().dir), name.c_str(), O_NOFOLLOW);
    if (child == nullptr) return std::unexpected(error_text(errno));
    if (levels_.size() - open_from_ >= kOpenLevels) {
      ::closedir(levels_[open_from_].dir);
      levels_[open_from_].dir = nullptr;
      ++open_from_;
    }
    levels_.push_back({child, name});
    return {};
  }

  // The top level is empty: goes up (reopening the level above when it was
  // closed; its listing then starts again) and removes it.
  std::expected<void, std::string> leave() {
    const std::size_t parent = levels_.size() - 2;
    if (levels_[parent].dir == nullptr) {
      levels_[parent].dir = open_dir_at(::dirfd(levels_.back().dir), "..", 0);
      if (levels_[parent].dir == nullptr) return std::unexpected(error_text(errno));
      open_from_ = parent;
    }
    const std::string name = std::move(levels_.back().name);
    ::closedir(levels_.back().dir);
    levels_.pop_back();
    if (::unlinkat(::dirfd(levels_.back().dir), name.c_str(), AT_REMOVEDIR) != 0)
      return std::unexpected(error_text(errno));
    return {};
  }

  std::vector<Level> levels_;
  std::size_t open_from_ = 0;  // levels below this index are closed
};

std::expected<void, std::string> sync_dir(const fs::path& dir, int (*sync)(int)) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text(errno));
  int rc = sync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(error_text(err));
  return {};
}

}  // namespace

std::expected<void, std::string> remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(error_text(errno));
    return {};
  }
  return Removal().run(path);
}

std::expected<void, std::string> flush_file_system(const fs::path& dir) { return sync_dir(dir, ::syncfs); }

std::expected<void, std::string> flush_directory(const fs::path& dir) { return sync_dir(dir, ::fsync); }

std::expected<void, std::string> replace_file_durably(const fs::path& dir, std::string_view name,
                                                      std::string_view temp_name, std::string_view bytes) {
  const fs::path tmp = dir / temp_name;
  // A link in the temporary file's place is not written through, and a FIFO
  // there fails the open at once instead of waiting for a reader.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(error_text(errno));
  // From here on the temporary file is ours: removed whenever it is not renamed.
  auto discard = [&](std::expected<void, std::string> failed) {
    ::unlink(tmp.c_str());
    return failed;
  };
  std::expected<void, std::string> written;
  while (written && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno != EINTR) written = std::unexpected(error_text(errno));
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Without this flush a power cut after the rename can leave an empty file:
  // the rename may reach the disk before the data does.
  if (written && ::fsync(fd) != 0) written = std::unexpected(error_text(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(error_text(errno));
  if (!written) return discard(written);

  if (::rename(tmp.c_str(), (dir / name).c_str()) != 0) return discard(std::unexpected(error_text(errno)));
  // Makes the rename itself durable.
  return flush_directory(dir);
}

bool for_each_entry(const fs::path& dir, const std::function<void(const std::string&, EntryKind)>& visit) {
  DIR* listing = open_dir_at(AT_FDCWD, dir.c_str(), 0);
  if (listing == nullptr) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    if (is_dot(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, 0) != 0) continue;
    visit(entry->d_name, S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other);
  }
  ::closedir(listing);
  return true;
}

}  // namespace web_bundle
