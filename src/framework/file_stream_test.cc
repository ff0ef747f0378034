#include "framework/file_stream.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fw {
namespace {

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ornix-stream-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  void write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
  UniqueFd open() const { return UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

  struct Outcome {
    std::string bytes;
    std::string error;  // empty when the stream ended as promised
    bool operator==(const Outcome&) const = default;
  };

  // Reads the stream to its end as the engine does: asynchronously, in
  // small pieces, the main context turning meanwhile.
  static Outcome read_all(GInputStream* stream, GCancellable* cancel = nullptr) {
    struct State {
      Outcome out;
      char piece[3];
      bool done = false;
    } state;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::function<void()> next;
    struct Call {
      State* state;
      std::function<void()>* next;
    } call{&state, &next};
    next = [&] {
      g_input_stream_read_async(
          stream, state.piece, sizeof state.piece, G_PRIORITY_DEFAULT, cancel,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* c = static_cast<Call*>(data);
            GError* error = nullptr;
            const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
            if (n < 0) {
              const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
              c->state->out.error = cancelled ? "(cancelled)" : error->message;
              g_error_free(error);
              c->state->done = true;
            } else if (n == 0) {
              c->state->done = true;
            } else {
              c->state->out.bytes.append(c->state->piece, static_cast<std::size_t>(n));
              (*c->next)();
            }
          },
          &call);
    };
    next();
    while (!state.done) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return state.out;
  }

  std::string path_;
};

// The stream serves the file as it was checked: its first `size` bytes,
// however the file changed since; a file cut short fails rather than
// passing for whole.
TEST_F(FileStreamTest, ServesExactlyTheCheckedLength) {
  struct Case {
    const char* name;
    std::string file;
    std::uint64_t size;
    Outcome want;
  };
  const Case cases[] = {
      {"as checked", "0123456789", 10, {"0123456789", ""}},
      {"grown since", "0123456789 and more", 10, {"0123456789", ""}},
      {"empty", "", 0, {"", ""}},
      {"cut short", "0123", 10, {"0123", "the file ended after 4 of its 10 bytes"}},
      {"emptied", "", 10, {"", "the file ended after 0 of its 10 bytes"}},
  };
  for (const auto& c : cases) {
    write(c.file);
    GInputStream* stream = file_input_stream(open(), c.size);
    EXPECT_EQ(read_all(stream), c.want) << c.name;
    g_object_unref(stream);
  }
}

TEST_F(FileStreamTest, ReadsFromItsOwnOffsetAndClosesItsFile) {
  write("0123456789");
  UniqueFd fd = open();
  ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);  // whoever opened it moved on: the stream starts at 0
  const int raw = fd.get();
  struct stat opened {};
  ASSERT_EQ(::fstat(raw, &opened), 0);
  // Closed, or the number already taken by another thread for another file.
  auto still_open = [&] {
    struct stat now {};
    return ::fstat(raw, &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
  };
  GInputStream* stream = file_input_stream(std::move(fd), 10);
  EXPECT_EQ(read_all(stream), (Outcome{"0123456789", ""}));
  EXPECT_TRUE(still_open());
  g_object_unref(stream);  // never closed by its reader: the last reference closes the file
  // GIO's worker may hold the last reference for a moment after the read ended.
  for (int i = 0; i < 3000 && still_open(); ++i) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(10'000);
  }
  EXPECT_FALSE(still_open());
}

TEST_F(FileStreamTest, AReadCancelledStopsTheStream) {
  write("0123456789");
  GInputStream* stream = file_input_stream(open(), 10);
  GCancellable* cancel = g_cancellable_new();
  g_cancellable_cancel(cancel);
  EXPECT_EQ(read_all(stream, cancel), (Outcome{"", "(cancelled)"}));
  g_object_unref(cancel);
  g_object_unref(stream);
}

}  // namespace
}  // namespace fw
