#include "framework/stall_probe.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <glib.h>

#include "framework/log.h"

namespace fw {
namespace {

constexpr std::chrono::milliseconds kPeriod{5};

// The main thread's own processor time: on a busy machine a loop is also
// held while the thread waits for a processor, which the work it did
// tells apart.
std::chrono::milliseconds thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_nsec / 1'000'000);
}

struct Heartbeat {
  std::chrono::steady_clock::time_point due;
  std::chrono::milliseconds cpu;
};

gboolean beat(gpointer data) {
  auto* heart = static_cast<Heartbeat*>(data);
  const auto now = std::chrono::steady_clock::now();
  const auto cpu = thread_cpu();
  if (auto held = stall_of(heart->due, now))
    log::info("stall", "main loop held for " + std::to_string(held->count()) + " ms (" +
                           std::to_string((cpu - heart->cpu).count()) + " ms of its processor time)");
  heart->due = now + kPeriod;
  heart->cpu = cpu;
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
  auto* heart =
      new Heartbeat{std::chrono::steady_clock::now() + kPeriod, thread_cpu()};  // lives as long as the process
  // Above every other source, so that it runs as soon as the loop is free.
  g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(kPeriod.count()), beat, heart, nullptr);
  return true;
#endif
}

}  // namespace fw
