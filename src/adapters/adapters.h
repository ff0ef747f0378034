/* Flat interface between the shell and the platform services. Texts are
 * NUL-terminated UTF-8; answers are small JSON texts handed to a completion
 * function together with the caller's opaque context. */
#ifndef ORNIX_ADAPTERS_H
#define ORNIX_ADAPTERS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ornix_event_fn)(const char* kind, const char* json_payload);
typedef void (*ornix_result_fn)(void* context, const char* json_answer);

/* Notifications (freedesktop Notifications over the session bus). */
int ornix_notifications_available(void);
void ornix_notifications_init(ornix_event_fn on_event);
void ornix_notifications_show(const char* id, const char* title, const char* body, const char* url, const char* thread,
                              ornix_result_fn done, void* context);
void ornix_notifications_permission(ornix_result_fn done, void* context);
void ornix_notifications_request_permission(ornix_result_fn done, void* context);
void ornix_notifications_set_busy(int busy);
void ornix_notifications_register_remote(void);
/* Reports the event "availability" with {"available": true} or
 * {"available": false} through on_event: once when known, then whenever a
 * notification server starts, stops or restarts. Returns at once; the bus is
 * asked on the adapter's own thread. */
void ornix_notifications_watch(ornix_event_fn on_event);

/* Sign in with Apple. */
void ornix_apple_sign_in(const char* nonce, ornix_result_fn done, void* context);

/* System audio level. */
typedef void (*ornix_sample_fn)(const float* samples, size_t frames, int channels, double sample_rate, void* context);
/* Blocks until the capture runs or fails (ten seconds at most). A running
 * capture follows the default output and the sound server by itself until
 * ornix_audio_tap_stop. */
int32_t ornix_audio_tap_start(ornix_sample_fn on_samples, void* context);
void ornix_audio_tap_stop(void);

#ifdef __cplusplus
}
#endif

#endif
