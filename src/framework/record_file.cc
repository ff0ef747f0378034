#include "framework/record_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/async.h"
#include "framework/unique_fd.h"

namespace fw {
namespace {

std::string error_text(int err) { return std::strerror(err); }

using Fd = UniqueFd;

// Saves being written anywhere in the process. Never destroyed: a writer
// may still be running when the process ends.
struct InFlight {
  std::mutex mutex;
  std::condition_variable none;
  int writers = 0;
};

InFlight& in_flight() {
  static auto* state = new InFlight();
  return *state;
}

// Ends with the process (exit, a return from main): waits for the writers,
// which the end of the process would otherwise stop wherever they are. A
// disk that takes longer than this is not waited for; the old record stays.
struct WaitAtExit {
  WaitAtExit() = default;
  WaitAtExit(const WaitAtExit&) = delete;
  WaitAtExit& operator=(const WaitAtExit&) = delete;
  ~WaitAtExit() {
    auto& state = in_flight();
    std::unique_lock lock(state.mutex);
    state.none.wait_for(lock, std::chrono::seconds(5), [&] { return state.writers == 0; });
  }
};

}  // namespace

std::expected<std::string, RecordError> read_small_record(const std::filesystem::path& path, std::size_t cap) {
  auto refused = [](std::string text) { return std::unexpected(RecordError{RecordProblem::Refused, std::move(text)}); };
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  // O_NOFOLLOW: a link planted in the record's place could lead to a device
  // or to a file that is none of ours.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(RecordError{RecordProblem::Missing, "does not exist"});
    if (err == ELOOP) return refused("is a symbolic link");
    return refused("cannot be opened: " + error_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused("cannot be read: " + error_text(errno));
  if (!S_ISREG(st.st_mode)) return refused("is not a regular file");
  const std::string too_large = "is larger than " + std::to_string(cap) + " bytes";
  // A sparse file claims its size without holding the bytes: refused before a byte is read.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > cap) return refused(too_large);
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  // A file that grows after fstat (or a kernel file that reports no size) is
  // read one byte past the cap at most: enough to tell it is too large.
  char buf[16384];
  for (;;) {
    const std::size_t room = std::min(sizeof buf, cap + 1 - text.size());
    const ssize_t n = ::read(fd.get(), buf, room);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return refused("cannot be read: " + error_text(errno));
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > cap) return refused(too_large);
  }
  return text;
}

std::expected<void, std::string> write_record(const std::filesystem::path& dir, std::string_view name,
                                              std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  const std::filesystem::path target = dir / name;
  const std::filesystem::path temp = dir / (std::string(name) + ".tmp");
  // The temporary name is ours: whatever holds it (a file left by a write
  // that was cut short, or something planted there: a link, a FIFO that
  // would block the open, a hard link to another file the truncation would
  // empty) goes, and the file is then made afresh, never opened.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("cannot write " + temp.string() + ": " + error_text(errno));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return std::unexpected("cannot write " + temp.string() + ": " + error_text(errno));
  auto fail = [&](const std::string& what, int err) -> std::expected<void, std::string> {
    if (fd.get() >= 0) ::close(fd.release());
    ::unlink(temp.c_str());
    return std::unexpected(what + ": " + error_text(err));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + temp.string(), errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) return fail("cannot flush " + temp.string(), errno);
  if (::close(fd.release()) != 0) return fail("cannot write " + temp.string(), errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("cannot replace " + target.string(), errno);
  // The rename reaches the disk with the directory; a lost flush here only
  // risks the old record coming back after a power loss.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void RecordWriter::save(std::filesystem::path dir, std::string text) {
  {
    std::lock_guard lock(state_->mutex);
    state_->next.emplace(std::move(dir), std::move(text));
    if (state_->writing) return;
    state_->writing = true;
  }
  static WaitAtExit wait_at_exit;
  {
    std::lock_guard lock(in_flight().mutex);
    ++in_flight().writers;
  }
  spawn_async([state = state_] {
    for (;;) {
      std::pair<std::filesystem::path, std::string> job;
      {
        std::lock_guard lock(state->mutex);
        if (!state->next) {
          state->writing = false;
          state->idle.notify_all();
          break;
        }
        job = std::move(*state->next);
        state->next.reset();
      }
      if (auto written = write_record(job.first, state->name, job.second); !written && state->on_failure)
        state->on_failure(written.error());
    }
    auto& all = in_flight();
    {
      std::lock_guard lock(all.mutex);
      --all.writers;
    }
    all.none.notify_all();
  });
}

void RecordWriter::flush() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return !state_->writing; });
}

}  // namespace fw
