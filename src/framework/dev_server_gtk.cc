// The development shell's pages: each request of the app origin is asked of
// the development server without blocking the main loop (the server may take
// seconds to transform a module on first use) and answered with the server's
// status, type and body. The page's origin, its bridge script and the
// bridge's access rule stay those of the app origin.
#include <libsoup/soup.h>

#include "framework/dev_server.h"
#include "framework/gtk_internal.h"
#include "framework/log.h"

namespace fw::detail {
namespace {

constexpr std::string_view kLogTarget = "framework::dev_server";
// A first request may wait while the server pre-bundles dependencies.
constexpr guint kTimeoutSeconds = 120;
// Caching decides whether an edited module is fetched again; the server marks
// its sources "no-cache" and its pre-bundled dependencies immutable.
constexpr const char* kForwardedAnswerHeaders[] = {"Cache-Control"};
// The server tells a stylesheet from a module, and a document (answered with
// the index page for client-side routes) from a script, by these.
constexpr const char* kForwardedRequestHeaders[] = {"Accept", "Sec-Fetch-Dest"};

SoupSession* session() {
  // Lives as long as the process: the scheme handler has no end of its own.
  static SoupSession* shared = soup_session_new_with_options("timeout", kTimeoutSeconds, nullptr);
  return shared;
}

// Whether the last request reached the server; failures are logged once per outage.
bool g_reachable = true;

struct Pending {
  WebKitURISchemeRequest* request;  // referenced
  std::string server;
};

void answer_text(WebKitURISchemeRequest* request, int status, std::string_view type, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  finish_response(request, status, type, bytes, {{"Cache-Control", "no-store"}});
  g_bytes_unref(bytes);
}

std::string escape_html(const std::string& text) {
  char* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// The window shows this while the server is away, and asks again by itself.
void answer_unreachable(const Pending& pending, const std::string& reason) {
  if (g_reachable) {
    g_reachable = false;
    log::warn(kLogTarget, "the development server " + pending.server + " does not answer: " + reason);
  }
  std::string page =
      "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"2\">"
      "<title>Waiting for the development server</title>"
      "<body style=\"font:15px/1.5 sans-serif;margin:3em\">"
      "<h1 style=\"font-size:1.3em\">Waiting for the development server</h1>"
      "<p>" +
      escape_html(pending.server) + " does not answer: " + escape_html(reason) +
      "</p>"
      "<p>Start it with <code>npm run dev</code> in <code>web/</code> (<code>scripts/dev.sh</code> starts it "
      "together with the backend and this window). This page tries again every two seconds.</p>";
  answer_text(pending.request, 502, "text/html; charset=utf-8", page);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  if (body == nullptr) {
    std::string reason = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    answer_unreachable(*pending, reason);
    g_object_unref(pending->request);
    return;
  }
  if (!g_reachable) {
    g_reachable = true;
    log::info(kLogTarget, "the development server " + pending->server + " answers again");
  }
  SoupMessage* message = soup_session_get_async_result_message(SOUP_SESSION(source), result);
  SoupMessageHeaders* headers = soup_message_get_response_headers(message);
  const char* type = soup_message_headers_get_one(headers, "Content-Type");
  std::vector<std::pair<std::string, std::string>> forwarded;
  for (const char* name : kForwardedAnswerHeaders) {
    if (const char* value = soup_message_headers_get_one(headers, name)) forwarded.emplace_back(name, value);
  }
  finish_response(pending->request, static_cast<int>(soup_message_get_status(message)),
                  type != nullptr ? type : "application/octet-stream", body, forwarded);
  g_bytes_unref(body);
  g_object_unref(pending->request);
}

}  // namespace

void serve_from_dev_server(WebKitURISchemeRequest* request, const std::string& server) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string verb = method != nullptr ? method : "GET";
  if (verb != "GET" && verb != "HEAD") {
    answer_text(request, 405, "text/plain", "the development shell serves GET and HEAD only");
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto target = dev_server_request_url(server, uri != nullptr ? uri : "");
  if (!target) {
    answer_text(request, 400, "text/plain", target.error());
    return;
  }
  SoupMessage* message = soup_message_new(verb.c_str(), target->c_str());
  if (message == nullptr) {
    answer_text(request, 400, "text/plain", "the address cannot be asked of the development server");
    return;
  }
  // Only the checked address is asked: a redirect could name another host,
  // whose answer would run with the app origin's rights.
  soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
  if (SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request)) {
    for (const char* name : kForwardedRequestHeaders) {
      if (const char* value = soup_message_headers_get_one(asked, name))
        soup_message_headers_replace(soup_message_get_request_headers(message), name, value);
    }
  }
  auto* pending = new Pending{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), server};
  soup_session_send_and_read_async(session(), message, G_PRIORITY_DEFAULT, nullptr, on_answer, pending);
  g_object_unref(message);
}

}  // namespace fw::detail
