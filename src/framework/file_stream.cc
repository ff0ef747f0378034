/*
 * Defines a GInputStream subclass over a descriptor that is already open, with a fixed length.
 * file_input_stream hands the descriptor and a close callback to a new object. Each read goes
 * through read_piece, which uses pread at the stream's own offset until size bytes have been
 * delivered. close_once releases the descriptor and runs the callback at most once, whether it is
 * reached from an explicit close or from finalize.
 */
#include "framework/file_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <gio/gio.h>
#include <unistd.h>

// A plain C type, as GObject wants it; the fields are touched by one
// operation at a time (GInputStream allows one pending read).
struct OrnixFileStream {
  GInputStream parent;
  int fd;
  guint64 size;
  guint64 offset;
  // Held on the heap so the C-laid-out instance never has to construct a std::function in place;
  // it is null before file_input_stream sets it and after the callback has run.
  std::function<void()>* closed;
};

struct OrnixFileStreamClass {
  GInputStreamClass parent_class;
};

// GLib's type macros cast as C does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(OrnixFileStream, ornix_file_stream, G_TYPE_INPUT_STREAM)
#pragma GCC diagnostic pop

namespace {

OrnixFileStream* self_of(gpointer stream) { return reinterpret_cast<OrnixFileStream*>(stream); }

gssize read_piece(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  OrnixFileStream* self = self_of(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // This subtraction cannot wrap: offset only grows by bytes actually read, and each read is
  // capped at what is left.
  const guint64 left = self->size - self->offset;
  if (left == 0 || count == 0) return 0;
  // Capped at the bytes left, so a file that grew since it was checked is never read past size.
  // With size 10, offset 8 and a 3-byte buffer, want is 2.
  const auto want = static_cast<std::size_t>(std::min<guint64>(left, count));
  for (;;) {
    const ssize_t n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    // A signal interrupting pread is retried rather than reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "cannot read the file: %s", std::strerror(err));
      return -1;
    }
    // End of file came before size bytes. With a 4-byte file and size 10 the message reads "after
    // 4 of its 10 bytes", so a truncated file never passes as complete.
    if (n == 0) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                  "the file ended after %" G_GUINT64_FORMAT " of its %" G_GUINT64_FORMAT " bytes", self->offset,
                  self->size);
      return -1;
    }
    self->offset += static_cast<guint64>(n);
    return n;
  }
}

void close_once(OrnixFileStream* self) {
  if (self->fd >= 0) ::close(std::exchange(self->fd, -1));
  // The exchange leaves nullptr behind, so a second call does nothing and the callback runs at
  // most once even though both close and finalize reach here.
  if (auto* closed = std::exchange(self->closed, nullptr)) {
    if (*closed) (*closed)();
    delete closed;
  }
}

gboolean close_file(GInputStream* stream, GCancellable*, GError**) {
  close_once(self_of(stream));
  return TRUE;
}

}  // namespace

static void ornix_file_stream_init(OrnixFileStream* self) {
  self->fd = -1;
  self->size = 0;
  self->offset = 0;
  self->closed = nullptr;
}

static void ornix_file_stream_finalize(GObject* object) {
  OrnixFileStream* self = self_of(object);
  // Closes a stream whose last reference goes without close being called, so its descriptor is not
  // left open.
  close_once(self);
  G_OBJECT_CLASS(ornix_file_stream_parent_class)->finalize(object);
}

static void ornix_file_stream_class_init(OrnixFileStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = ornix_file_stream_finalize;
  // No read_async: GIO then runs each read on its workers, a regular file
  // not being pollable.
  G_INPUT_STREAM_CLASS(klass)->read_fn = read_piece;
  G_INPUT_STREAM_CLASS(klass)->close_fn = close_file;
}

namespace fw {

GInputStream* file_input_stream(UniqueFd fd, std::uint64_t size, std::function<void()> closed) {
  auto* stream = static_cast<OrnixFileStream*>(g_object_new(ornix_file_stream_get_type(), nullptr));
  stream->fd = fd.release();
  stream->size = size;
  // Always wrapped, even when the callback is empty; close_once tests it before calling.
  stream->closed = new std::function<void()>(std::move(closed));
  return G_INPUT_STREAM(stream);
}

}  // namespace fw
