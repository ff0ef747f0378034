#include "framework/stall_probe.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include <glib.h>

#include "framework/log.h"

namespace fw {
namespace {

constexpr std::chrono::milliseconds kPeriod{5};

struct Heartbeat {
  std::chrono::steady_clock::time_point due;
};

gboolean beat(gpointer data) {
  auto* heart = static_cast<Heartbeat*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (auto held = stall_of(heart->due, now))
    log::info("stall", "main loop held for " + std::to_string(held->count()) + " ms");
  heart->due = now + kPeriod;
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::optional<std::chrono::milliseconds> stall_of(std::chrono::steady_clock::time_point due,
                                                  std::chrono::steady_clock::time_point ran) {
  if (ran <= due) return std::nullopt;
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(ran - due);
  if (late < kReportedStall) return std::nullopt;
  return late;
}

bool start_stall_probe() {
#ifdef NDEBUG
  return false;
#else
  const char* wanted = std::getenv("ORNIX_STALL_PROBE");
  if (wanted == nullptr || std::string_view(wanted) != "1") return false;
  auto* heart = new Heartbeat{std::chrono::steady_clock::now() + kPeriod};  // lives as long as the process
  // Above every other source, so that it runs as soon as the loop is free.
  g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(kPeriod.count()), beat, heart, nullptr);
  return true;
#endif
}

}  // namespace fw
