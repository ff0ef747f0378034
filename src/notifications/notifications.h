// The page-facing half of notifications: commands, the queue of opened
// notifications and push registration, over the flat adapter functions.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "framework/app.h"

namespace notifications {

// Sets the state up and starts following the desktop's notification server
// (without waiting for the bus).
void init(const fw::AppHandle& app);

// Whether a notification server was there at the last news of it; false
// until the first news arrives.
bool available();

// `changed` hears every change of availability, on the adapter's thread,
// and at once with the current availability when that is known already.
void watch_availability(std::function<void(bool available)> changed);

// Asynchronous commands: they block until the adapter answers.
std::expected<fw::Json, std::string> native_notifications_show(const std::string& id, const std::string& title,
                                                               const std::optional<std::string>& body,
                                                               const std::optional<std::string>& url,
                                                               const std::optional<std::string>& thread);
std::expected<fw::Json, std::string> native_notifications_permission();
std::expected<fw::Json, std::string> native_notifications_request_permission();
// {"token", "environment", "topic", "platform"}, in that order.
std::expected<fw::OrderedJson, std::string> native_notifications_push_token();

void native_notifications_set_busy(bool busy);
// [{"url", "notificationId"}, ...], oldest first; the queue is empty afterwards.
fw::OrderedJson native_notifications_take_opened();

}  // namespace notifications
