// Placeholder until the session-bus adapter lands: notifications are unavailable.
#include "adapters/adapters.h"

extern "C" {
int ornix_notifications_available(void) { return 0; }
void ornix_notifications_init(ornix_event_fn) {}
void ornix_notifications_show(const char*, const char*, const char*, const char*, const char*,
                              ornix_result_fn done, void* context) {
  done(context, R"({"error":"notifications are not available"})");
}
void ornix_notifications_permission(ornix_result_fn done, void* context) { done(context, R"({"state":"denied"})"); }
void ornix_notifications_request_permission(ornix_result_fn done, void* context) {
  done(context, R"({"state":"denied"})");
}
void ornix_notifications_set_busy(int) {}
void ornix_notifications_register_remote(void) {}
}
