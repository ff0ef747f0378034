/*
 * Runs one table of paths through both open_beneath and open_beneath_by_names against a temporary
 * build folder holding a file, a nested file, a FIFO, and links placed first, in the middle and
 * last on the way, plus one pointing outside. Each case expects either the first byte read or the
 * exact errno, so the way without openat2 must give the kernel's errors.
 */
#include "web_bundle/beneath.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "web_bundle/test_support.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The kernel's way and the one taken without it agree on every case: a
// link anywhere on the way is refused, nothing outside the folder is reached.
TEST(OpenBeneath, ReachesFilesBelowTheFolderThroughNoLink) {
  TempDir tmp;
  const fs::path dir = tmp / "build";
  write_file(dir / "a.txt", "a");
  write_file(dir / "sub" / "deep" / "b.txt", "b");
  write_file(tmp / "outside" / "secret", "secret");
  fs::create_symlink(tmp / "outside", dir / "out");
  fs::create_symlink("sub", dir / "alias");
  // A link as the leaf itself, refused by O_NOFOLLOW on the final open.
  fs::create_symlink("a.txt", dir / "sub" / "last");
  // A link in the middle of the path, reached only after a real folder has been entered.
  fs::create_symlink("deep", dir / "sub" / "mid");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const fw::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);

  struct Case {
    const char* path;
    std::optional<std::string> want;  // the file's first byte, or
    int error = 0;                    // the errno
  };
  const Case cases[] = {
      {"a.txt", "a"},
      {"sub/deep/b.txt", "b"},
      {"fifo", ""},  // opened without waiting; what it is, the caller checks
      {"missing", std::nullopt, ENOENT},
      {"a.txt/x", std::nullopt, ENOTDIR},
      {"out/secret", std::nullopt, ELOOP},
      {"alias/deep/b.txt", std::nullopt, ELOOP},
      {"sub/mid/b.txt", std::nullopt, ELOOP},
      {"sub/last", std::nullopt, ELOOP},
      {"/etc/hostname", std::nullopt, EINVAL},
      {"../outside/secret", std::nullopt, EINVAL},
      {"sub/../a.txt", std::nullopt, EINVAL},
      {"./a.txt", std::nullopt, EINVAL},
      {"sub//deep/b.txt", std::nullopt, EINVAL},
      {"", std::nullopt, EINVAL},
  };
  using Open = std::function<std::expected<fw::UniqueFd, int>(int, std::string_view)>;
  // Held as std::function so one loop runs every case once per way.
  const std::pair<const char*, Open> ways[] = {{"openat2", open_beneath}, {"by names", open_beneath_by_names}};
  for (const auto& [way, open] : ways) {
    for (const auto& c : cases) {
      auto fd = open(folder.get(), c.path);
      if (!c.want) {
        // A success where an error was wanted reads as 0, which no case expects, so it fails.
        EXPECT_EQ(fd ? 0 : fd.error(), c.error) << way << ": " << c.path;
        continue;
      }
      ASSERT_TRUE(fd) << way << ": " << c.path << ": " << std::strerror(fd.error());
      char first = 0;
      const ssize_t n = ::read(fd->get(), &first, 1);
      // The FIFO has no writer, so the read returns 0 at once and its first byte compares as
      // empty.
      EXPECT_EQ(n > 0 ? std::string(1, first) : std::string(), *c.want) << way << ": " << c.path;
    }
    // A negative folder is refused with EBADF before the path is looked at.
    auto none = open(-1, "a.txt");
    EXPECT_EQ(none ? 0 : none.error(), EBADF) << way;
  }
}

}  // namespace
}  // namespace web_bundle
