#include "notifications/notifications.h"

namespace notifications {

void init(const fw::AppHandle&) {}
std::expected<fw::Json, std::string> native_notifications_show(const std::string&, const std::string&,
                                                               const std::optional<std::string>&,
                                                               const std::optional<std::string>&,
                                                               const std::optional<std::string>&) {
  return std::unexpected("notifications are not available");
}
std::expected<fw::Json, std::string> native_notifications_permission() { return fw::Json("denied"); }
std::expected<fw::Json, std::string> native_notifications_request_permission() { return fw::Json("denied"); }
std::expected<fw::Json, std::string> native_notifications_push_token() {
  return std::unexpected("notifications are not initialised");
}
void native_notifications_set_busy(bool) {}
fw::Json native_notifications_take_opened() { return fw::Json::array(); }

}  // namespace notifications
