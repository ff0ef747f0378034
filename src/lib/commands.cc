/*
 * Defines the commands a page may call and the table that registers them. Each handler reads its
 * arguments, calls one module, and answers null, a JSON value or an error text. It answers
 * answered_later when a responder will settle the page's promise afterwards. ORNIX_TRY returns the
 * first error of an argument read or a call straight out of the handler. kCommands pairs each name
 * with its mode, grant, parameters, declared TypeScript result and handler. registry joins that
 * table with the framework's core and opener commands.
 */
#include "lib/commands.h"

#include <array>
#include <atomic>

#include "apple_signin/apple_signin.h"
#include "audio_tap/audio_tap.h"
#include "deep_link/deep_link.h"
#include "framework/args.h"
#include "framework/async.h"
#include "framework/core/commands.h"
#include "framework/try.h"
#include "notifications/notifications.h"
#include "shell/downloads.h"
#include "shell/external_links.h"
#include "shell/native_log.h"
#include "shell/printing.h"
#include "shell/system_bars.h"
#include "web_bundle/web_bundle.h"

namespace lib {
namespace {

using fw::Answer;
using fw::Args;
using fw::Invoke;
using fw::Mode;
using fw::Param;
using fw::Presence;
using fw::Type;

// An answer holding JSON null, which resolves the page's promise with null.
Answer done() { return fw::OrderedJson(nullptr); }

// A body that answers nothing on success resolves the page's promise with null.
Answer null_or_error(std::expected<void, std::string> outcome) {
  ORNIX_TRY(std::move(outcome));
  return done();
}

// Fetches the application state of type T. When none was registered, the answer is an error that
// names the field, not a null dereference.
template <typename T>
std::expected<std::shared_ptr<T>, std::string> managed(const Invoke& call, std::string_view what) {
  auto value = call.app->state<T>();
  if (!value) return std::unexpected("state not managed for field `" + std::string(what) + "`");
  return value;
}

// The page's texts: any length the body may carry, NUL characters included
// (the bodies that hand a text to the platform remove them).
std::expected<std::string, std::string> text(const Args& args, std::string_view key) {
  return args.string(key, fw::kAnyLength, fw::Nul::Keep);
}

std::expected<std::optional<std::string>, std::string> optional_text(const Args& args, std::string_view key) {
  return args.optional_string(key, fw::kAnyLength, fw::Nul::Keep);
}

Answer native_log(const Invoke&, const Args& args) {
  auto level = ORNIX_TRY(text(args, "level"));
  auto message = ORNIX_TRY(text(args, "message"));
  shell::native_log(level, message);
  return done();
}

Answer native_print(const Invoke& call, const Args&) {
  return null_or_error(shell::native_print(*call.app, *call.window));
}

Answer native_open_external(const Invoke& call, const Args& args) {
  return null_or_error(shell::native_open_external(*call.app, ORNIX_TRY(text(args, "url"))));
}

// The answer comes later: the responder is copied into the callback, which reports whether the
// download was shown. ORNIX_TRY still turns an immediate failure into a direct error answer.
Answer native_reveal_download(const Invoke& call, const Args& args) {
  auto downloads = ORNIX_TRY(managed<shell::Downloads>(call, "downloads"));
  auto id = ORNIX_TRY(args.u64("id"));
  ORNIX_TRY(shell::native_reveal_download(
      *call.app, *downloads, id, [responder = call.responder](auto shown) { fw::answer_done(*responder, shown); }));
  return fw::answered_later();
}

Answer native_take_open_urls(const Invoke& call, const Args&) {
  auto urls = ORNIX_TRY(managed<deep_link::OpenUrls>(call, "urls"));
  return fw::OrderedJson(deep_link::native_take_open_urls(*urls));
}

// The four edges are read in the order top, right, bottom, left, and the first one that fails is
// the error answered.
Answer native_system_bars(const Invoke& call, const Args& args) {
  auto top = ORNIX_TRY(shell::read_edge(args, "top"));
  auto right = ORNIX_TRY(shell::read_edge(args, "right"));
  auto bottom = ORNIX_TRY(shell::read_edge(args, "bottom"));
  auto left = ORNIX_TRY(shell::read_edge(args, "left"));
  return null_or_error(shell::native_system_bars(*call.window, top, right, bottom, left));
}

Answer native_web_ready(const Invoke& call, const Args& args) {
  auto bundle = ORNIX_TRY(managed<web_bundle::WebBundle>(call, "bundle"));
  web_bundle::native_web_ready(*bundle, ORNIX_TRY(text(args, "href")));
  return done();
}

Answer native_notifications_set_busy(const Invoke&, const Args& args) {
  notifications::native_notifications_set_busy(ORNIX_TRY(args.boolean("busy")));
  return done();
}

Answer native_notifications_take_opened(const Invoke&, const Args&) {
  return notifications::native_notifications_take_opened();
}

// Notifications are shown one after another on a lane of their own: a
// notification server that stops answering then holds one worker for as long
// as it keeps each call, never every worker of the pool that the other
// commands, image decodes and large command bodies share. Beyond this many
// waiting, a notification is refused.
constexpr int kMaxWaitingNotifications = 64;
// Counts notifications that were accepted but whose call to the notification server has not yet
// returned.
std::atomic<int> waiting_notifications{0};

fw::Lane& notification_lane() {
  static auto* lane = new fw::Lane();  // outlives workers still running at exit
  return *lane;
}

Answer native_notifications_show(const Invoke& call, const Args& args) {
  auto id = ORNIX_TRY(text(args, "id"));
  auto title = ORNIX_TRY(text(args, "title"));
  auto body = ORNIX_TRY(optional_text(args, "body"));
  auto url = ORNIX_TRY(optional_text(args, "url"));
  auto thread = ORNIX_TRY(optional_text(args, "thread"));
  // fetch_add returns the count before the increment. At 63 the notification is accepted as the
  // 64th, while at 64 the increment is undone and the call is refused.
  if (waiting_notifications.fetch_add(1) >= kMaxWaitingNotifications) {
    waiting_notifications.fetch_sub(1);
    return std::unexpected("too many notifications are waiting for the notification server (" +
                           std::to_string(kMaxWaitingNotifications) + ")");
  }
  // The texts are moved into the task so that it owns them after this handler returns. The
  // responder is copied so that the task can still answer the page.
  notification_lane().submit([responder = call.responder, id = std::move(id), title = std::move(title),
                              body = std::move(body), url = std::move(url), thread = std::move(thread)] {
    auto shown = notifications::native_notifications_show(id, title, body, url, thread);
    // The count drops as soon as the server call returns, whether or not it succeeded, so a
    // failure never keeps a place in the queue.
    waiting_notifications.fetch_sub(1);
    if (shown)
      responder->resolve(std::move(*shown));
    else
      responder->reject(fw::Json(std::move(shown.error())));
  });
  return fw::answered_later();
}

Answer native_notifications_permission(const Invoke&, const Args&) {
  return notifications::native_notifications_permission();
}

Answer native_notifications_request_permission(const Invoke&, const Args&) {
  return notifications::native_notifications_request_permission();
}

Answer native_notifications_push_token(const Invoke&, const Args&) {
  return notifications::native_notifications_push_token();
}

Answer native_apple_sign_in(const Invoke&, const Args& args) {
  return apple_signin::native_apple_sign_in(ORNIX_TRY(text(args, "nonceSha256")));
}

// Waits for the sound server's answer, so it never runs on the main thread.
Answer system_audio_start(const Invoke&, const Args&) { return null_or_error(audio_tap::system_audio_start()); }

Answer system_audio_stop(const Invoke&, const Args&) {
  audio_tap::system_audio_stop();
  return done();
}

Answer system_audio_peak(const Invoke&, const Args&) { return audio_tap::system_audio_peak(); }

// All application commands use this one grant.
constexpr fw::Grant kOwn = fw::Grant::App;
// Edges are declared with the Any type and the edge type text. Their shape is checked by
// shell::read_edge when the handler runs.
constexpr Param edge_param(std::string_view key) { return {key, Type::Any, Presence::Required, shell::kEdgeType}; }
constexpr Param optional_text_param(std::string_view key) { return {key, Type::String, Presence::Optional}; }
// Records whose shape the page checks member by member.
constexpr std::string_view kRecord = "unknown";
// The declared result type of the permission commands, written as a TypeScript union of string
// literals.
constexpr std::string_view kPermission = "'default' | 'denied' | 'granted'";

// clang-format off
constexpr std::array kCommands = std::to_array<fw::Command>({
    {"native_log", Mode::Sync, kOwn, {{"level", Type::String}, {"message", Type::String}},
     "null", native_log},
    {"native_print", Mode::Sync, kOwn, {},
     "null", native_print},
    {"native_open_external", Mode::Sync, kOwn, {{"url", Type::String}},
     "null", native_open_external},
    {"native_reveal_download", Mode::Sync, kOwn, {{"id", Type::Integer}},
     "null", native_reveal_download},
    {"native_take_open_urls", Mode::Sync, kOwn, {},
     "string[]", native_take_open_urls},
    {"native_system_bars", Mode::Sync, kOwn, {edge_param("top"), edge_param("right"), edge_param("bottom"), edge_param("left")},
     "null", native_system_bars},
    {"native_web_ready", Mode::Sync, kOwn, {{"href", Type::String}},
     "null", native_web_ready},
    {"native_notifications_set_busy", Mode::Sync, kOwn, {{"busy", Type::Boolean}},
     "null", native_notifications_set_busy},
    {"native_notifications_take_opened", Mode::Sync, kOwn, {},
     kRecord, native_notifications_take_opened},
    {"native_notifications_show", Mode::Async, kOwn, {{"id", Type::String}, {"title", Type::String},
       optional_text_param("body"), optional_text_param("url"), optional_text_param("thread")},
     "null", native_notifications_show},
    {"native_notifications_permission", Mode::Async, kOwn, {},
     kPermission, native_notifications_permission},
    {"native_notifications_request_permission", Mode::Async, kOwn, {},
     kPermission, native_notifications_request_permission},
    {"native_notifications_push_token", Mode::Async, kOwn, {},
     kRecord, native_notifications_push_token},
    {"native_apple_sign_in", Mode::Async, kOwn, {{"nonceSha256", Type::String}},
     kRecord, native_apple_sign_in},
    {"system_audio_start", Mode::InOrder, kOwn, {},
     "null", system_audio_start},
    {"system_audio_stop", Mode::InOrder, kOwn, {},
     "null", system_audio_stop},
    {"system_audio_peak", Mode::Sync, kOwn, {},
     "number | null", system_audio_peak},
});
// clang-format on

}  // namespace

// A view of the static table, valid for the whole run of the program.
std::span<const fw::Command> app_commands() { return kCommands; }

const fw::Registry& registry() {
  // Built on the first call only. A function-local static is initialised once, even when several
  // threads call this at the same time.
  static const fw::Registry kRegistry{app_commands(), fw::core_commands(), fw::opener_commands()};
  return kRegistry;
}

}  // namespace lib
