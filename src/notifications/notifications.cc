/*
 * Connects the native notification adapter to the application's commands through one process-wide
 * State, which only the first `init` installs. The adapter reports through imp::event, which
 * routes three kinds of news. Opened notifications are queued for the page, keeping the newest 20.
 * Push-token results are handed to every caller waiting for one. Availability changes are passed
 * on to watchers. The adapter gets its event callback lazily, from whichever comes first: an
 * availability report or a request. Requests go through imp::call, which hands the adapter a
 * heap-allocated promise as an opaque context and blocks until the adapter answers or drops it.
 */
#include "notifications/notifications.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "framework/log.h"
#include "framework/try.h"
#include "framework/utf8.h"
#include "notifications/notifications_internal.h"

namespace notifications {
namespace {

constexpr std::string_view kTarget = "ornix_chat_lib::notifications";
constexpr std::size_t kMaxOpened = 20;
constexpr std::size_t kMaxTextBytes = 2048;

// A missing or unusable member is kept as an empty optional and is written to JSON as null.
struct OpenedNotification {
  std::optional<std::string> url;
  std::optional<std::string> notification_id;
};

struct PushToken {
  std::string token;
  std::string environment;
  std::string topic;
  std::string platform;
};
using PushResult = std::expected<PushToken, std::string>;

fw::OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? fw::OrderedJson(*text) : fw::OrderedJson(nullptr);
}

fw::OrderedJson to_json(const OpenedNotification& entry) {
  fw::OrderedJson json = fw::OrderedJson::object();
  json["url"] = optional_text(entry.url);
  json["notificationId"] = optional_text(entry.notification_id);
  return json;
}

fw::OrderedJson to_json(const PushToken& token) {
  fw::OrderedJson json = fw::OrderedJson::object();
  json["token"] = token.token;
  json["environment"] = token.environment;
  json["topic"] = token.topic;
  json["platform"] = token.platform;
  return json;
}

struct State {
  std::function<void()> notify;
  // Whether the adapter was given the event callback. That happens once, the
  // first time a notification server is there: at `init`, or later when the
  // server starts after the shell (activation, a slow session start).
  enum class Adapter : std::uint8_t { Idle, Starting, Started };
  // Moves Idle to Starting to Started, and only through the compare-exchange in
  // available_and_started, so `init` on the adapter runs at most once.
  std::atomic<Adapter> adapter{Adapter::Idle};
  std::mutex opened_mutex;
  std::deque<OpenedNotification> opened;
  std::mutex push_mutex;
  // Each waiter carries its own id so that its time-out removes only that waiter, never one added
  // later.
  std::vector<std::pair<std::uint64_t, std::promise<PushResult>>> push_waiters;
  // -1 until the adapter first reports, then 0 or 1.
  std::atomic<int> availability{-1};
  std::mutex watchers_mutex;
  std::vector<std::function<void(bool)>> watchers;
};

// Written once by `init`; the pointer itself is swapped atomically so that
// adapter threads can read it without a lock.
std::atomic<std::shared_ptr<State>> g_state;
std::atomic<std::uint64_t> g_next_waiter{1};
// Stored as a raw millisecond count so that it can live in an atomic; tests shorten it.
std::atomic<std::chrono::milliseconds::rep> g_push_timeout_ms{20'000};

// A function-local static, so every caller shares the same adapter object.
Adapter& adapter_table() {
  static Adapter table;
  return table;
}

// A trimmed text of 1 to 2048 bytes under `key`, or nothing.
std::optional<std::string> bounded_text(const fw::Json& payload, const char* key) {
  // For example, "  /chat/7  " becomes "/chat/7", whitespace alone gives nothing, and a text
  // longer than 2048 bytes after trimming is dropped whole rather than cut.
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = fw::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty() || trimmed.size() > kMaxTextBytes) return std::nullopt;
  return std::string(trimmed);
}

// With 20 entries already queued, a 21st pushes out the oldest, so a page that never collects them
// keeps at most 20.
void push_opened(State& state, OpenedNotification entry) {
  std::lock_guard lock(state.opened_mutex);
  state.opened.push_back(std::move(entry));
  while (state.opened.size() > kMaxOpened) state.opened.pop_front();
}

// Accepts 64 or more hex digits in either case; a 63-character token or one with any other
// character fails.
bool is_hex_token(const std::string& text) {
  return text.size() >= 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string string_member(const fw::Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A `token_error` report uses its `error` member, which may be an empty string. A token report
// succeeds only with a hex token; its environment and topic default to empty, and the platform is
// always "macos".
PushResult registration_result(std::string_view kind, const std::string& payload) {
  const fw::Json parsed = ORNIX_TRY(fw::parse_json(payload, fw::DuplicateKeys::Allow));
  if (kind == "token_error") return std::unexpected(string_member(parsed, "error"));
  const fw::Json* token = nullptr;
  if (parsed.is_object()) {
    auto it = parsed.find("token");
    if (it != parsed.end()) token = &*it;
  }
  if (token == nullptr || !token->is_string() || !is_hex_token(token->get_ref<const std::string&>()))
    return std::unexpected("APNs returned an unexpected token");
  return PushToken{.token = token->get<std::string>(),
                   .environment = string_member(parsed, "environment"),
                   .topic = string_member(parsed, "topic"),
                   .platform = "macos"};
}

// An unparseable payload is ignored. A payload that parses but has no usable url or id is still
// queued with nulls, and the page is still notified.
void on_opened(State& state, const std::string& payload) {
  auto parsed = fw::parse_json(payload, fw::DuplicateKeys::Allow);
  if (!parsed) return;
  OpenedNotification entry{.url = bounded_text(*parsed, "url"),
                           .notification_id = bounded_text(*parsed, "notificationId")};
  fw::log::info(kTarget, "notification opened");
  push_opened(state, std::move(entry));
  // The page only learns that something arrived; the entries themselves are fetched and drained by
  // native_notifications_take_opened.
  if (state.notify) state.notify();
}

// The waiters list is swapped out empty under the lock, so one report answers every caller waiting
// at that moment with the same result.
void on_registration(State& state, std::string_view kind, const std::string& payload) {
  PushResult result = registration_result(kind, payload);
  if (!result) fw::log::warn(kTarget, "APNs registration failed: " + result.error());
  std::lock_guard lock(state.push_mutex);
  auto waiters = std::exchange(state.push_waiters, {});
  for (auto& [id, promise] : waiters) promise.set_value(result);
}

// The shared state keeps the waiters alive while this thread sleeps. If a registration result
// answered the waiter first, its id is gone and the time-out does nothing.
void push_timeout(std::shared_ptr<State> state, std::uint64_t id, std::chrono::milliseconds timeout) {
  std::this_thread::sleep_for(timeout);
  std::lock_guard lock(state->push_mutex);
  auto it = std::ranges::find(state->push_waiters, id, [](const auto& waiter) { return waiter.first; });
  if (it == state->push_waiters.end()) return;
  auto promise = std::move(it->second);
  state->push_waiters.erase(it);
  promise.set_value(std::unexpected("APNs did not answer"));
}

// Whether the desktop can show notifications now; starts the adapter the
// first time it can.
// A request made meanwhile on another thread waits for the start, so that
// it reaches a listening adapter.
bool available_and_started(State& state) {
  // Only the thread that wins the exchange from Idle calls `init`. A caller that finds Starting
  // blocks until Started, and one that finds Started returns at once because `wait` only blocks
  // while the value is still Starting.
  auto& a = adapter_table();
  if (a.available() != 1) return false;
  auto idle = State::Adapter::Idle;
  if (state.adapter.compare_exchange_strong(idle, State::Adapter::Starting)) {
    a.init(imp::event);
    state.adapter.store(State::Adapter::Started);
    state.adapter.notify_all();
  } else {
    state.adapter.wait(State::Adapter::Starting);
  }
  return true;
}

// For the requests that ask the adapter anyway: until the adapter runs, look
// for a server that appeared since, so that its clicks are heard.
void start_adapter_if_available() {
  // Does nothing before `init`, and does nothing once the adapter has started.
  auto state = g_state.load();
  if (state && state->adapter.load() != State::Adapter::Started) available_and_started(*state);
}

// The adapter is started before the new value is recorded. A repeated report, such as available
// twice, changes nothing and tells no watcher.
void on_availability(const std::shared_ptr<State>& state, const std::string& payload) {
  auto parsed = fw::parse_json(payload, fw::DuplicateKeys::Allow);
  if (!parsed || !parsed->is_object()) return;
  auto it = parsed->find("available");
  if (it == parsed->end() || !it->is_boolean()) return;
  const bool now = it->get<bool>();
  // The adapter hears clicks from the first server that appears on.
  if (now) available_and_started(*state);
  const int before = state->availability.exchange(now ? 1 : 0);
  if (before == (now ? 1 : 0)) return;
  fw::log::info(kTarget, now ? "a notification server is there" : "no notification server is there");
  // Watchers are copied under the lock and called outside it, so a watcher can register another
  // without blocking on the same mutex.
  std::vector<std::function<void(bool)>> watchers;
  {
    std::lock_guard lock(state->watchers_mutex);
    watchers = state->watchers;
  }
  for (auto& watcher : watchers) watcher(now);
}

}  // namespace

// False before `init` and before the adapter's first report.
bool available() {
  auto state = g_state.load();
  return state && state->availability.load() == 1;
}

// Does nothing before `init` or for an empty function. Once a value is known, the new watcher is
// told it straight away; before the first report, it hears only from on_availability.
void watch_availability(std::function<void(bool available)> changed) {
  auto state = g_state.load();
  if (!state || !changed) return;
  int known = -1;
  {
    std::lock_guard lock(state->watchers_mutex);
    state->watchers.push_back(changed);
    known = state->availability.load();
  }
  if (known >= 0) changed(known == 1);
}

// Any answer without a string `state`, including one that does not parse, reads as "denied".
std::string state_of(std::string_view answer) {
  auto parsed = fw::parse_json(answer, fw::DuplicateKeys::Allow);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("state");
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return "denied";
}

namespace imp {

Adapter& adapter() { return adapter_table(); }

// Both strings are converted lossily to UTF-8 first; kinds other than the four below are ignored.
void event(const char* kind, const char* json_payload) {
  auto state = g_state.load();
  if (!state) return;
  std::string kind_text = fw::utf8_lossy(kind);
  std::string payload = fw::utf8_lossy(json_payload);
  if (kind_text == "opened")
    on_opened(*state, payload);
  else if (kind_text == "token" || kind_text == "token_error")
    on_registration(*state, kind_text, payload);
  else if (kind_text == "availability")
    on_availability(state, payload);
}

// Takes back ownership of the promise released in `call`, answers it and frees it.
void result(void* context, const char* json_answer) {
  std::unique_ptr<std::promise<std::string>> sender(static_cast<std::promise<std::string>*>(context));
  sender->set_value(fw::utf8_lossy(json_answer));
}

// Frees the promise unanswered, so the waiting `get` throws future_error and `call` reports the
// call as dropped.
void drop(void* context) { delete static_cast<std::promise<std::string>*>(context); }

// The promise passes to the adapter as `context` and returns through `result` or `drop`; `get`
// blocks this thread until one of them runs.
std::expected<std::string, std::string> call(const std::function<void(ornix_result_fn, void*)>& start) {
  auto sender = std::make_unique<std::promise<std::string>>();
  auto answer = sender->get_future();
  start(result, sender.release());
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected("notification call was dropped");
  }
}

// Removes embedded NULs so that `c_str` carries the whole text; for example, "h\0i" becomes "hi".
std::string c_string(std::string_view text) {
  std::string out(text);
  std::erase(out, '\0');
  return out;
}

void reset_for_testing() { g_state.store(nullptr); }

void set_push_timeout_for_testing(std::chrono::milliseconds timeout) { g_push_timeout_ms.store(timeout.count()); }

}  // namespace imp

// A second call builds a state and discards it, because the exchange only succeeds while no state
// is installed.
void init(const fw::AppHandle& app) {
  auto state = std::make_shared<State>();
  // A weak handle: the process-wide state must not keep the application
  // alive past its own shutdown.
  state->notify = [weak = std::weak_ptr<fw::App>(app)] {
    auto handle = weak.lock();
    if (!handle) return;
    if (auto window = handle->window("main"))
      window->eval("window.dispatchEvent(new Event('ornix-native-notification-opened'))");
  };
  std::shared_ptr<State> empty;
  if (!g_state.compare_exchange_strong(empty, state)) return;
  // The adapter starts when its first news says a server is there.
  adapter_table().watch(imp::event);
}

std::expected<fw::Json, std::string> native_notifications_show(const std::string& id, const std::string& title,
                                                               const std::optional<std::string>& body,
                                                               const std::optional<std::string>& url,
                                                               const std::optional<std::string>& thread) {
  // The copies outlive the adapter call because `call` blocks until the answer arrives.
  std::string c_id = imp::c_string(id);
  std::string c_title = imp::c_string(title);
  std::string c_body = imp::c_string(body.value_or(""));
  std::string c_url = imp::c_string(url.value_or(""));
  std::string c_thread = imp::c_string(thread.value_or(""));
  start_adapter_if_available();
  const std::string answer = ORNIX_TRY(imp::call([&](ornix_result_fn done, void* context) {
    imp::adapter().show(c_id.c_str(), c_title.c_str(), c_body.c_str(), c_url.c_str(), c_thread.c_str(), done, context);
  }));
  // An answer with an `error` member fails the call, using a generic message when that member is
  // not a string. Any other answer, including one that does not parse, counts as shown.
  auto parsed = fw::parse_json(answer, fw::DuplicateKeys::Allow);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end()) {
      if (it->is_string()) return std::unexpected(it->get<std::string>());
      return std::unexpected("could not show the notification");
    }
  }
  return fw::Json(nullptr);
}

std::expected<fw::Json, std::string> native_notifications_permission() {
  // Asks the adapter even when no server is known, after one last attempt to start it.
  start_adapter_if_available();
  return fw::Json(state_of(
      ORNIX_TRY(imp::call([](ornix_result_fn done, void* context) { imp::adapter().permission(done, context); }))));
}

std::expected<fw::Json, std::string> native_notifications_request_permission() {
  start_adapter_if_available();
  return fw::Json(state_of(ORNIX_TRY(
      imp::call([](ornix_result_fn done, void* context) { imp::adapter().request_permission(done, context); }))));
}

// Unlike the other requests, this one fails early when no server is available, because only a
// started adapter delivers the token report that answers it.
std::expected<fw::OrderedJson, std::string> native_notifications_push_token() {
  auto state = g_state.load();
  if (!state) return std::unexpected("notifications are not initialised");
  if (!available_and_started(*state)) return std::unexpected("notifications are not available");
  std::promise<PushResult> sender;
  auto answer = sender.get_future();
  std::uint64_t id = g_next_waiter.fetch_add(1);
  {
    std::lock_guard lock(state->push_mutex);
    // The waiter is registered before register_remote so that even an immediate report finds it.
    state->push_waiters.emplace_back(id, std::move(sender));
  }
  try {
    // The time-out thread is detached and holds its own reference to the state, so it can finish
    // after this call has returned.
    std::thread(push_timeout, state, id, std::chrono::milliseconds(g_push_timeout_ms.load())).detach();
  } catch (const std::system_error& error) {
    // Without its time-out the call still ends with the next registration result.
    fw::log::warn(kTarget, std::string("could not start the APNs time-out: ") + error.what());
  }
  imp::adapter().register_remote();
  try {
    // A failed registration comes back as its error string; a promise destroyed unanswered throws
    // future_error.
    return to_json(ORNIX_TRY(answer.get()));
  } catch (const std::future_error&) {
    return std::unexpected("APNs registration was dropped");
  }
}

// The adapter takes the flag as 1 or 0.
void native_notifications_set_busy(bool busy) { imp::adapter().set_busy(busy ? 1 : 0); }

// Drains the queue, so a second call returns an empty array; before `init` the result is also
// empty.
fw::OrderedJson native_notifications_take_opened() {
  fw::OrderedJson list = fw::OrderedJson::array();
  auto state = g_state.load();
  if (!state) return list;
  std::deque<OpenedNotification> taken;
  {
    std::lock_guard lock(state->opened_mutex);
    taken = std::exchange(state->opened, {});
  }
  for (const auto& entry : taken) list.push_back(to_json(entry));
  return list;
}

}  // namespace notifications
