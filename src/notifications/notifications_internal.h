// Internals of the notification bridge, visible to its tests: the adapter
// seam, the callbacks handed to the adapter and the push time-out.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "adapters/adapters.h"

namespace notifications {

// The adapter functions the bridge calls. They default to the platform
// adapter; unit tests put scripted functions in their place.
struct Adapter {
  int (*available)() = ornix_notifications_available;
  void (*init)(ornix_event_fn) = ornix_notifications_init;
  void (*show)(const char*, const char*, const char*, const char*, const char*, ornix_result_fn,
               void*) = ornix_notifications_show;
  void (*permission)(ornix_result_fn, void*) = ornix_notifications_permission;
  void (*request_permission)(ornix_result_fn, void*) = ornix_notifications_request_permission;
  void (*set_busy)(int) = ornix_notifications_set_busy;
  void (*register_remote)() = ornix_notifications_register_remote;
  void (*watch)(ornix_event_fn) = ornix_notifications_watch;
};

// The permission state in an adapter answer; "denied" when it has none.
std::string state_of(std::string_view answer);

namespace imp {

Adapter& adapter();

void event(const char* kind, const char* json_payload);
void result(void* context, const char* json_answer);
// Frees a request's context without answering: the adapter gave up on it.
void drop(void* context);
std::expected<std::string, std::string> call(const std::function<void(ornix_result_fn, void*)>& start);
std::string c_string(std::string_view text);

// Test hooks: forget the state (as if `init` never ran) and shorten the wait
// for a push registration result.
void reset_for_testing();
void set_push_timeout_for_testing(std::chrono::milliseconds timeout);

}  // namespace imp
}  // namespace notifications
