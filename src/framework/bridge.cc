// The two URI schemes of the app: "ornix" serves the web build, "ipc" carries
// commands from pages to the native side.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <variant>

#include <sys/random.h>

#include "framework/async.h"
#include "framework/body_stream.h"
#include "framework/command.h"
#include "framework/core/core_gtk.h"
#include "framework/file_stream.h"
#include "framework/gtk_internal.h"
#include "framework/log.h"
#include "framework/url.h"

namespace fw::detail {
namespace {

std::string_view mime_type(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(),
                         [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<char>(c))); });
  static const std::map<std::string, std::string_view, std::less<>> kTypes{
      {"html", "text/html"},       {"htm", "text/html"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"webp", "image/webp"},      {"avif", "image/avif"},
      {"ico", "image/x-icon"},     {"woff", "font/woff"},
      {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
      {"otf", "font/otf"},         {"wasm", "application/wasm"},
      {"txt", "text/plain"},       {"xml", "application/xml"},
      {"pdf", "application/pdf"},  {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},        {"mp4", "video/mp4"},
      {"webm", "video/webm"},      {"webmanifest", "application/manifest+json"}};
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

void finish_stream(WebKitURISchemeRequest* request, int status, std::string_view content_type, GInputStream* stream,
                   gint64 size, const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, std::string_view content_type, GBytes* bytes,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  gsize size = 0;
  g_bytes_get_data(bytes, &size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_stream(request, status, content_type, stream, static_cast<gint64>(size), headers);
  g_object_unref(stream);
}

// ---- ornix: the app origin -------------------------------------------------

std::string decode_path(const char* raw) {
  if (raw == nullptr) return {};
  char* decoded = g_uri_unescape_string(raw, nullptr);
  std::string out = decoded != nullptr ? decoded : raw;
  g_free(decoded);
  return out;
}

void serve_now(WebKitURISchemeRequest* request, GtkAppImpl* app);

// Files the engine is reading at once. Each holds a descriptor until the
// engine has read it or dropped it: a page asking for thousands at once
// would otherwise use up the process's descriptors, which the toolkit and
// the session bus need too. Requests beyond the bound wait their turn, in
// order, and are served as files close.
constexpr int kMaxServedFiles = 64;

struct ServedFiles {
  int open = 0;
  std::deque<std::pair<WebKitURISchemeRequest*, GtkAppImpl*>> waiting;  // each holds a reference
};

ServedFiles& served_files() {
  static auto* files = new ServedFiles();
  return *files;
}

void served_file_closed() {
  auto& files = served_files();
  --files.open;
  while (files.open < kMaxServedFiles && !files.waiting.empty()) {
    auto [request, app] = files.waiting.front();
    files.waiting.pop_front();
    serve_now(request, app);
    g_object_unref(request);
  }
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkAppImpl*>(data);
  if (auto& files = served_files(); files.open >= kMaxServedFiles || !files.waiting.empty()) {
    files.waiting.emplace_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), app);
    return;
  }
  serve_now(request, app);
}

void serve_now(WebKitURISchemeRequest* request, GtkAppImpl* app) {
  const char* host_uri = webkit_uri_scheme_request_get_uri(request);
  auto url = Url::parse(host_uri != nullptr ? host_uri : "");
  std::vector<std::pair<std::string, std::string>> headers;
  if (!url || url->host() != "localhost") {
    GBytes* empty = g_bytes_new_static("", 0);
    finish_bytes(request, 404, "text/plain", empty, headers);
    g_bytes_unref(empty);
    return;
  }
  if (const std::string& server = app->config().dev_server; !server.empty()) {
    serve_from_dev_server(request, server);
    return;
  }
  std::string path = decode_path(webkit_uri_scheme_request_get_path(request));
  while (path.starts_with('/')) path.erase(0, 1);
  const std::string candidates[] = {path.empty() ? std::string("index.html") : path, path + ".html",
                                    path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    auto asset = app->assets().open("/" + candidate);
    if (!asset) continue;
    if (auto* file = std::get_if<AssetFile>(&*asset)) {
      // Read by the engine a piece at a time, on GIO's workers.
      ++served_files().open;
      GInputStream* stream = file_input_stream(std::move(file->fd), file->size, [] { post_main(served_file_closed); });
      finish_stream(request, 200, mime_type(candidate), stream, static_cast<gint64>(file->size), headers);
      g_object_unref(stream);
      return;
    }
    auto* owned = new std::vector<std::uint8_t>(std::get<std::vector<std::uint8_t>>(std::move(*asset)));
    GBytes* gbytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
    finish_bytes(request, 200, mime_type(candidate), gbytes, headers);
    g_bytes_unref(gbytes);
    return;
  }
  GBytes* empty = g_bytes_new_static("", 0);
  finish_bytes(request, 404, "text/plain", empty, headers);
  g_bytes_unref(empty);
}

// ---- ipc: commands -----------------------------------------------------------

// Compares without stopping at the first difference, so that the time taken
// tells nothing of the value.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

class SchemeResponder final : public Responder {
 public:
  SchemeResponder(WebKitURISchemeRequest* request, std::string origin)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), origin_(std::move(origin)) {}

  ~SchemeResponder() override {
    if (!answered_.exchange(true)) {
      finish(400, OrderedJson("command was dropped without an answer"), request_, origin_);
    } else {
      WebKitURISchemeRequest* request = request_;
      post_main([request] { g_object_unref(request); });
    }
  }

  void resolve(OrderedJson value) override { answer(200, std::move(value)); }
  void reject(Json value) override { answer(400, OrderedJson(std::move(value))); }

  static void finish(int status, OrderedJson value, WebKitURISchemeRequest* request, std::string origin) {
    post_main([status, value = std::move(value), request, origin = std::move(origin)] {
      std::string text = value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      finish_bytes(request, status, "application/json", bytes, cors_headers(origin));
      g_bytes_unref(bytes);
      g_object_unref(request);
    });
  }

  static std::vector<std::pair<std::string, std::string>> cors_headers(const std::string& origin) {
    return {{"Access-Control-Allow-Origin", origin.empty() ? "*" : origin},
            {"Access-Control-Allow-Methods", "POST, OPTIONS"},
            {"Access-Control-Allow-Headers", "Content-Type"},
            {"Cache-Control", "no-store"},
            {"Vary", "Origin"}};
  }

 private:
  void answer(int status, OrderedJson value) {
    if (answered_.exchange(true)) return;
    g_object_ref(request_);
    finish(status, std::move(value), request_, origin_);
  }

  WebKitURISchemeRequest* request_;
  std::string origin_;
  std::atomic<bool> answered_{false};
};

std::string request_origin(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return origin != nullptr ? origin : "";
}

// The engine cannot hand over a body that refers to a Blob or a file (a
// Blob, FormData holding one), and no interface tells such a body before
// asking for it: asking ends the whole application. So a body is read only
// from the page's own bridge, which sends text and marks its requests with
// a value that page code never sees; anything else that page code, a frame
// or a worker sends is refused unread.
std::unique_ptr<BodyStream> body_stream(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* call = headers != nullptr ? soup_message_headers_get_one(headers, "Content-Language") : nullptr;
  if (call == nullptr || !same_text(call, command_call_token()))
    return refused_body_stream("commands are taken only from the page's bridge (window.__ORNIX_IPC__.invoke)");
  return gio_body_stream(webkit_uri_scheme_request_get_http_body(request));
}

void handle_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkAppImpl*>(data);
  std::string origin = request_origin(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::string_view(method) == "OPTIONS") {
    GBytes* empty = g_bytes_new_static("", 0);
    finish_bytes(request, 204, "text/plain", empty, SchemeResponder::cors_headers(origin));
    g_bytes_unref(empty);
    return;
  }
  auto responder = std::make_shared<SchemeResponder>(request, origin);
  const char* path = webkit_uri_scheme_request_get_path(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto window = view != nullptr ? app->window_for_view(view) : nullptr;
  static const Registry kNone({});
  const Registry& registry = app->commands() != nullptr ? *app->commands() : kNone;
  // The page that sent it: a request still waiting when it is gone runs
  // against no other page.
  auto gone = [weak = std::weak_ptr<App>(app->handle()), label = window ? window->label() : std::string(),
               page = window ? app->core().page(window->label()) : 0] {
    auto handle = weak.lock();
    auto* core = handle ? core::core_of(handle) : nullptr;
    return core == nullptr || core->page(label) != page;
  };
  // Large bodies are read a piece at a time and parsed off the main loop;
  // everything after them waits its turn.
  static auto* admission = new OrderedAdmission();
  admission->admit(
      {.path = path != nullptr ? path : "",
       .origin = origin,
       .from_app_window = window != nullptr,
       .method = method != nullptr ? method : ""},
      registry, [request] { return body_stream(request); }, std::move(gone),
      // Weak: the application must never end on a worker.
      [weak = std::weak_ptr<App>(app->handle()), window, responder](std::expected<Admitted, std::string> admitted) {
        auto handle = weak.lock();
        if (!handle) return;  // the responder answers that the command was dropped
        if (!admitted) return responder->reject(Json(std::move(admitted.error())));
        dispatch(*admitted->command, Invoke{.command = std::move(admitted->name),
                                            .args = std::move(admitted->args),
                                            .app = std::move(handle),
                                            .window = window,
                                            .responder = responder});
      });
}

}  // namespace

const std::string& command_call_token() {
  static const std::string token = [] {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fatal("no random bytes for the command bridge");
      got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
      text += kHex[b >> 4];
      text += kHex[b & 0xF];
    }
    return text;
  }();
  return token;
}

void finish_response(WebKitURISchemeRequest* request, int status, std::string_view content_type, GBytes* bytes,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  finish_bytes(request, status, content_type, bytes, headers);
}

void register_schemes(GtkAppImpl& app) {
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"ornix", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "ornix", serve_asset, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", handle_ipc, &app, nullptr);
}

}  // namespace fw::detail
