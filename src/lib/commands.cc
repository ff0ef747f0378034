#include "lib/commands.h"

#include <algorithm>
#include <array>

#include "apple_signin/apple_signin.h"
#include "audio_tap/audio_tap.h"
#include "deep_link/deep_link.h"
#include "framework/async.h"
#include "lib/args.h"
#include "notifications/notifications.h"
#include "shell/downloads.h"
#include "shell/external_links.h"
#include "shell/native_log.h"
#include "shell/printing.h"
#include "shell/system_bars.h"
#include "web_bundle/web_bundle.h"

namespace lib {
namespace {

// Lets a command body read `TRY(x, expr)` instead of repeating the early return.
#define ORNIX_TRY(var, expr)                                        \
  auto var##_result = (expr);                                       \
  if (!var##_result) return std::unexpected(var##_result.error());  \
  auto var = std::move(*var##_result)

CommandResult done() { return fw::Json(nullptr); }

// A body that answers nothing on success resolves the page's promise with null.
CommandResult null_or_error(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return done();
}

template <typename T>
std::expected<std::shared_ptr<T>, std::string> managed(fw::Invoke& call, std::string_view what) {
  auto value = call.app->state<T>();
  if (!value) return std::unexpected("state not managed for field `" + std::string(what) + "`");
  return value;
}

CommandResult native_log(fw::Invoke& call) {
  Args args(call.args, call.command);
  ORNIX_TRY(level, args.string("level"));
  ORNIX_TRY(message, args.string("message"));
  shell::native_log(level, message);
  return done();
}

CommandResult native_print(fw::Invoke& call) {
  return null_or_error(shell::native_print(*call.app, *call.window));
}

CommandResult native_open_external(fw::Invoke& call) {
  Args args(call.args, call.command);
  ORNIX_TRY(url, args.string("url"));
  return null_or_error(shell::native_open_external(*call.app, url));
}

CommandResult native_reveal_download(fw::Invoke& call) {
  ORNIX_TRY(downloads, managed<shell::Downloads>(call, "downloads"));
  Args args(call.args, call.command);
  ORNIX_TRY(id, args.u64("id"));
  return null_or_error(shell::native_reveal_download(*call.app, *downloads, id));
}

CommandResult native_take_open_urls(fw::Invoke& call) {
  ORNIX_TRY(urls, managed<deep_link::OpenUrls>(call, "urls"));
  return fw::Json(deep_link::native_take_open_urls(*urls));
}

CommandResult native_system_bars(fw::Invoke& call) {
  Args args(call.args, call.command);
  ORNIX_TRY(top, args.edge("top"));
  ORNIX_TRY(right, args.edge("right"));
  ORNIX_TRY(bottom, args.edge("bottom"));
  ORNIX_TRY(left, args.edge("left"));
  return null_or_error(shell::native_system_bars(*call.window, top, right, bottom, left));
}

CommandResult native_web_ready(fw::Invoke& call) {
  ORNIX_TRY(bundle, managed<web_bundle::WebBundle>(call, "bundle"));
  Args args(call.args, call.command);
  ORNIX_TRY(href, args.string("href"));
  web_bundle::native_web_ready(*bundle, href);
  return done();
}

CommandResult native_notifications_set_busy(fw::Invoke& call) {
  Args args(call.args, call.command);
  ORNIX_TRY(busy, args.boolean("busy"));
  notifications::native_notifications_set_busy(busy);
  return done();
}

CommandResult native_notifications_take_opened(fw::Invoke&) {
  return notifications::native_notifications_take_opened();
}

CommandResult native_notifications_show(fw::Invoke& call) {
  Args args(call.args, call.command);
  ORNIX_TRY(id, args.string("id"));
  ORNIX_TRY(title, args.string("title"));
  ORNIX_TRY(body, args.optional_string("body"));
  ORNIX_TRY(url, args.optional_string("url"));
  ORNIX_TRY(thread, args.optional_string("thread"));
  return notifications::native_notifications_show(id, title, body, url, thread);
}

CommandResult native_notifications_permission(fw::Invoke&) {
  return notifications::native_notifications_permission();
}

CommandResult native_notifications_request_permission(fw::Invoke&) {
  return notifications::native_notifications_request_permission();
}

CommandResult native_notifications_push_token(fw::Invoke&) {
  return notifications::native_notifications_push_token();
}

CommandResult native_apple_sign_in(fw::Invoke& call) {
  Args args(call.args, call.command);
  ORNIX_TRY(nonce, args.string("nonceSha256"));
  return apple_signin::native_apple_sign_in(nonce);
}

// Waits for the sound server's answer, so it never runs on the main thread.
CommandResult system_audio_start(fw::Invoke&) {
  return null_or_error(audio_tap::system_audio_start());
}

CommandResult system_audio_stop(fw::Invoke&) {
  audio_tap::system_audio_stop();
  return done();
}

CommandResult system_audio_peak(fw::Invoke&) { return audio_tap::system_audio_peak(); }

#undef ORNIX_TRY

constexpr std::array<Command, 17> kCommands{{
    {"native_log", Mode::Sync, native_log},
    {"native_print", Mode::Sync, native_print},
    {"native_open_external", Mode::Sync, native_open_external},
    {"native_reveal_download", Mode::Sync, native_reveal_download},
    {"native_take_open_urls", Mode::Sync, native_take_open_urls},
    {"native_system_bars", Mode::Sync, native_system_bars},
    {"native_web_ready", Mode::Sync, native_web_ready},
    {"native_notifications_set_busy", Mode::Sync, native_notifications_set_busy},
    {"native_notifications_take_opened", Mode::Sync, native_notifications_take_opened},
    {"native_notifications_show", Mode::Async, native_notifications_show},
    {"native_notifications_permission", Mode::Async, native_notifications_permission},
    {"native_notifications_request_permission", Mode::Async, native_notifications_request_permission},
    {"native_notifications_push_token", Mode::Async, native_notifications_push_token},
    {"native_apple_sign_in", Mode::Async, native_apple_sign_in},
    {"system_audio_start", Mode::InOrder, system_audio_start},
    {"system_audio_stop", Mode::InOrder, system_audio_stop},
    {"system_audio_peak", Mode::Sync, system_audio_peak},
}};

void answer(fw::Responder& responder, CommandResult result) {
  if (result) responder.resolve(std::move(*result));
  else responder.reject(fw::Json(std::move(result.error())));
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

bool dispatch(fw::Invoke& call) {
  auto it = std::ranges::find(kCommands, std::string_view(call.command), &Command::name);
  if (it == kCommands.end()) return false;
  if (it->mode == Mode::Sync) {
    answer(*call.responder, it->run(call));
    return true;
  }
  // The call moves to the task: copying its arguments would walk the whole
  // value on the main thread.
  auto task = [run = it->run, call = std::move(call)]() mutable { answer(*call.responder, run(call)); };
  if (it->mode == Mode::InOrder)
    fw::spawn_in_order(std::move(task));
  else
    fw::spawn_async(std::move(task));
  return true;
}

}  // namespace lib
