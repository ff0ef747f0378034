// The image area: PNG and JPEG decoded with GdkPixbuf into RGBA pixels that
// the page reads back and that tray icons show. The header's claimed size
// and the work it implies (a JPEG's scans) are checked before the decoder
// starts, and the size again when the decoder reports it. Decoding runs on a
// worker, whatever the image: the answer comes when it is done, and the
// window goes on answering meanwhile.
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/async.h"
#include "framework/base64.h"
#include "framework/core/core_gtk.h"
#include "framework/core/image.h"
#include "framework/core/image_header.h"
#include "framework/core/path_ops.h"
#include "framework/try.h"

namespace fw::core {
namespace {

// All images of one page together; a page that decodes in a loop is refused
// before the process runs out of memory.
constexpr std::size_t kMaxImageBytesPerOwner = 512u * 1024u * 1024u;

struct LoadState {
  bool too_large = false;
  std::string reason;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* state = static_cast<LoadState*>(data);
  if (auto ok = check_image_size(width < 0 ? 0 : static_cast<std::uint64_t>(width),
                                 height < 0 ? 0 : static_cast<std::uint64_t>(height));
      !ok) {
    state->too_large = true;
    state->reason = ok.error();
    // Zero asks the decoder to allocate nothing and stop.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

// The decoder's buffer starts as whatever memory held; rows a broken image
// never reaches must not show it.
void on_area_prepared(GdkPixbufLoader* loader, gpointer) {
  if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gdk_pixbuf_fill(pixbuf, 0);
}

std::expected<Image, std::string> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxImageBytes)
    return std::unexpected("the image has more than " + std::to_string(kMaxImageBytes) + " bytes");
  const auto header = ORNIX_TRY(read_image_header(bytes));
  GError* error = nullptr;
  GdkPixbufLoader* loader =
      gdk_pixbuf_loader_new_with_type(std::string(image_format_name(header.format)).c_str(), &error);
  if (loader == nullptr) {
    std::string text = error != nullptr ? error->message : "no decoder";
    g_clear_error(&error);
    return std::unexpected("cannot decode " + std::string(image_format_name(header.format)) + ": " + text);
  }
  LoadState state;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &state);
  g_signal_connect(loader, "area-prepared", G_CALLBACK(on_area_prepared), nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) != FALSE;
  // Closing is needed in every case; it reports a truncated image.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) != FALSE && ok;
  std::string failure = error != nullptr ? error->message : "";
  g_clear_error(&error);
  GdkPixbuf* pixbuf = ok && !state.too_large ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) pixbuf = gdk_pixbuf_apply_embedded_orientation(pixbuf);  // new reference
  g_object_unref(loader);
  if (state.too_large) return std::unexpected(state.reason);
  if (pixbuf == nullptr)
    return std::unexpected("the image could not be decoded" + (failure.empty() ? "" : ": " + failure));

  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  if (auto fits = check_image_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)); !fits) {
    g_object_unref(pixbuf);
    return std::unexpected(fits.error());
  }
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
    g_object_unref(pixbuf);
    return std::unexpected("the image has an unsupported pixel layout");
  }
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  Image image{.width = static_cast<std::uint32_t>(width), .height = static_cast<std::uint32_t>(height), .rgba = {}};
  image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* out = image.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    for (int x = 0; x < width; ++x) {
      out[x * 4 + 0] = row[x * channels + 0];
      out[x * 4 + 1] = row[x * channels + 1];
      out[x * 4 + 2] = row[x * channels + 2];
      out[x * 4 + 3] = channels == 4 ? row[x * channels + 3] : 255;
    }
  }
  g_object_unref(pixbuf);
  return image;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& file) {
  if (!path::is_absolute(file)) return std::unexpected("the image path must be absolute");
  // Non-blocking, so that a named pipe cannot hold the main loop.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected("cannot open " + file + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(file + " is not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) {
    ::close(fd);
    return std::unexpected("the image has more than " + std::to_string(kMaxImageBytes) + " bytes");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(have);  // a file that shrank while read is decoded as it was read
  return bytes;
}

Result add_image(Core& core, const std::string& owner, Image image) {
  std::size_t held = image.rgba.size();
  for (const auto& [rid, object] : core.resources().of_kind(owner, ResourceKind::Image))
    held += static_cast<const Image*>(object.get())->rgba.size();
  if (held > kMaxImageBytesPerOwner)
    return std::unexpected("the page's images would hold more than " + std::to_string(kMaxImageBytesPerOwner) +
                           " bytes of pixels; close some first");
  const auto width = image.width, height = image.height;
  auto rid = ORNIX_TRY(core.resources().add(owner, ResourceKind::Image, std::make_shared<Image>(std::move(image))));
  return Json{{"rid", rid}, {"width", width}, {"height", height}};
}

// Decodes run one after another on a lane of their own: the two cores are
// shared with the page's engine, and a page that decodes in a loop waits
// for its own work instead of taking every core. Calls beyond this many
// waiting or running decodes (all pages together) are refused, so the
// encoded bytes held for them stay bounded.
constexpr int kMaxDecodes = 8;
std::atomic<int> decodes{0};

Lane& decode_lane() {
  static auto* lane = new Lane();  // outlives workers still running at exit
  return *lane;
}

using Encoded = std::function<std::expected<std::vector<std::uint8_t>, std::string>()>;

// Reads and decodes on the decode lane, then adds the image to the page's
// resources on the main thread and answers, unless the page has gone
// meanwhile.
Result decode_later(Core& core, const Call& call, Encoded encoded) {
  if (decodes.fetch_add(1) >= kMaxDecodes) {
    decodes.fetch_sub(1);
    return std::unexpected("too many images are being decoded (" + std::to_string(kMaxDecodes) +
                           "); try again when one has finished");
  }
  // Weak: the application must never end on a worker.
  decode_lane().submit([app = std::weak_ptr<App>(call.app), owner = call.owner, page = core.page(call.owner),
                        responder = call.responder, encoded = std::move(encoded)] {
    auto bytes = encoded();
    std::expected<Image, std::string> image =
        bytes ? decode(*bytes) : std::expected<Image, std::string>(std::unexpected(bytes.error()));
    decodes.fetch_sub(1);
    post_main([app, owner, page, responder, decoded = std::move(image)]() mutable {
      auto running = app.lock();
      Core* now = running ? core_of(running) : nullptr;
      Result answer = std::unexpected(decoded ? "the page that asked for the image is gone" : decoded.error());
      if (decoded && now != nullptr && now->page(owner) == page) answer = add_image(*now, owner, std::move(*decoded));
      if (answer)
        responder->resolve(std::move(*answer));
      else
        responder->reject(Json(std::move(answer.error())));
    });
  });
  return answered_later();
}

}  // namespace

std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes) { return decode(bytes); }

Result image_from_bytes(Core& core, const Call& call) {
  // Base64 of at most kMaxImageBytes.
  auto data = ORNIX_TRY(call.args.take_string("data", (kMaxImageBytes + 2) / 3 * 4));
  std::string invalid = call.args.error("data", "expected canonical base64");
  return decode_later(core, call,
                      [data = std::move(data),
                       invalid = std::move(invalid)]() -> std::expected<std::vector<std::uint8_t>, std::string> {
                        auto bytes = base64_decode(data);
                        if (!bytes) return std::unexpected(invalid);
                        return std::move(*bytes);
                      });
}

Result image_from_path(Core& core, const Call& call) {
  auto file = ORNIX_TRY(call.args.string("path", path::kMaxPathBytes));
  return decode_later(core, call, [file = std::move(file)] { return read_file(file); });
}

Result image_size(Core& core, const Call& call) {
  auto image = ORNIX_TRY(core.resources().get<Image>(call.owner, ORNIX_TRY(call.args.id("rid")), ResourceKind::Image));
  return Json{{"width", image->width}, {"height", image->height}};
}

Result image_rgba(Core& core, const Call& call) {
  auto image = ORNIX_TRY(core.resources().get<Image>(call.owner, ORNIX_TRY(call.args.id("rid")), ResourceKind::Image));
  return Json{{"width", image->width}, {"height", image->height}, {"rgba", base64_encode(image->rgba)}};
}

}  // namespace fw::core
