/*
 * Adapts a GIO input stream to BodyStream and supplies a BodyStream that only reports a fixed
 * refusal. GioBodyStream owns one stream reference and drops it on destruction. read_now tries a
 * nonblocking read and returns nullopt when the stream cannot poll or would block, leaving the
 * caller to use read_later. read_later starts an asynchronous read that holds its own reference,
 * and ready hands its result to done. Errors become the GError's message text.
 */
#include "framework/body_stream.h"

#include <gio/gio.h>

namespace fw {
namespace {

class GioBodyStream final : public BodyStream {
 public:
  explicit GioBodyStream(GInputStream* stream) : stream_(stream) {}
  ~GioBodyStream() override { g_object_unref(stream_); }
  GioBodyStream(const GioBodyStream&) = delete;
  GioBodyStream& operator=(const GioBodyStream&) = delete;

  std::optional<Read> read_now(std::span<char> into) override {
    // Streams that cannot poll always defer to read_later, since a read here could block.
    if (!G_IS_POLLABLE_INPUT_STREAM(stream_) || !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream_)))
      return std::nullopt;
    GError* error = nullptr;
    gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(stream_), into.data(), into.size(),
                                                        nullptr, &error);
    // A count of 0 is end of stream in GIO, and it is passed on as a successful read.
    if (n >= 0) return Read(static_cast<std::size_t>(n));
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      g_error_free(error);
      return std::nullopt;
    }
    return Read(std::unexpected(take_message(error)));
  }

  void read_later(std::span<char> into, std::function<void(Read)> done) override {
    // The stream stays referenced by the operation, whatever happens to this object meanwhile.
    auto* pending = new Pending{.stream = G_INPUT_STREAM(g_object_ref(stream_)), .done = std::move(done)};
    // GIO fills into asynchronously, so that buffer must stay valid until done runs.
    g_input_stream_read_async(stream_, into.data(), into.size(), G_PRIORITY_DEFAULT_IDLE, nullptr,
                              &GioBodyStream::ready, pending);
  }

 private:
  struct Pending {
    GInputStream* stream;
    std::function<void(Read)> done;
  };

  static std::string take_message(GError* error) {
    // A failure without a GError still yields the text "read error". The error is freed here, so
    // the caller must not use it afterwards.
    std::string text = error != nullptr ? error->message : "read error";
    g_clear_error(&error);
    return text;
  }

  static void ready(GObject*, GAsyncResult* result, gpointer data) {
    // Owning pending here frees it after done has returned, on both success and failure.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    gssize n = g_input_stream_read_finish(pending->stream, result, &error);
    g_object_unref(pending->stream);
    pending->done(n >= 0 ? Read(static_cast<std::size_t>(n)) : Read(std::unexpected(take_message(error))));
  }

  GInputStream* stream_;
};

}  // namespace

namespace {

class RefusedBodyStream final : public BodyStream {
 public:
  explicit RefusedBodyStream(std::string why) : why_(std::move(why)) {}
  // Every call answers with the refusal at once, never nullopt, so a caller never waits on this
  // body.
  std::optional<Read> read_now(std::span<char>) override { return Read(std::unexpected(why_)); }
  // Never asked for: read_now answers every time.
  void read_later(std::span<char>, std::function<void(Read)> done) override { done(std::unexpected(why_)); }

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<BodyStream> refused_body_stream(std::string why) {
  return std::make_unique<RefusedBodyStream>(std::move(why));
}

std::unique_ptr<BodyStream> gio_body_stream(GInputStream* stream) {
  // A null stream yields a null BodyStream, which stands for a request without a body.
  if (stream == nullptr) return nullptr;
  return std::make_unique<GioBodyStream>(stream);
}

}  // namespace fw
