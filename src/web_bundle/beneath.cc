/*
 * Opens a file below a folder descriptor for reading, refusing absolute paths, empty, "." and ".."
 * names and any symbolic link on the way. open_beneath hands the whole path to openat2 with
 * RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; when the kernel lacks or filters that call, it falls
 * back to open_beneath_by_names, which enters each folder with O_NOFOLLOW and opens the leaf from
 * the last one. Both run plain first, so both ways refuse the same paths with EINVAL.
 */
#include "web_bundle/beneath.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace web_bundle {
namespace {

// O_NONBLOCK: opening a FIFO for reading would wait for a writer.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool plain(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // With no slash left, a count of npos takes the rest of the path as the last name.
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty name catches a leading slash, a trailing slash and doubled slashes: "sub//x" has an
    // empty name between its slashes.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::expected<fw::UniqueFd, int> open_beneath(int dir, std::string_view path) {
  if (dir < 0) return std::unexpected(EBADF);
  if (!plain(path)) return std::unexpected(EINVAL);
  const std::string name(path);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFileFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  if (fd >= 0) return fw::UniqueFd(static_cast<int>(fd));
  // EPERM is taken for a sandbox filter, so an EPERM from openat2 itself is also retried one name
  // at a time.
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
  return open_beneath_by_names(dir, path);
}

std::expected<fw::UniqueFd, int> open_beneath_by_names(int dir, std::string_view path) {
  if (dir < 0) return std::unexpected(EBADF);
  if (!plain(path)) return std::unexpected(EINVAL);
  // `at` starts as the caller's folder, which is never closed here; `current` owns each folder
  // entered and closes the one before when replaced.
  int at = dir;
  fw::UniqueFd current;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string folder(path.substr(start, slash - start));
    fw::UniqueFd next(::openat(at, folder.c_str(), kFolderFlags));
    if (!next) {
      // A link where a folder should be reads as "not a folder" here; it is a link, as the kernel's way says.
      const int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(at, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(ELOOP);
      return std::unexpected(err);
    }
    current = std::move(next);
    at = current.get();
  }
  const std::string leaf(path.substr(start));
  // O_NOFOLLOW on the leaf turns a final link into ELOOP.
  fw::UniqueFd file(::openat(at, leaf.c_str(), kFileFlags));
  if (!file) return std::unexpected(errno);
  return file;
}

}  // namespace web_bundle
