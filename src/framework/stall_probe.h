// A watch on the main loop for debug builds: how long it was held at a time.
// Tests and benchmarks attack the window and read the longest hold from the
// log; a release build has none of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace fw {

// Each time the main loop comes back after being held for at least this
// long, the probe logs "main loop held for N ms (M ms of its processor
// time)" (target "stall"): M, the main thread's own work, is what is left
// of N when the machine is busy with other processes.
inline constexpr std::chrono::milliseconds kReportedStall{20};

// A heartbeat that is due every `period`: given when it was due and when it
// ran, how long the loop was held beyond the period; nothing when it was not
// held long enough to report.
std::optional<std::chrono::milliseconds> stall_of(std::chrono::steady_clock::time_point due,
                                                  std::chrono::steady_clock::time_point ran);

// Starts the heartbeat on the default main context when the environment sets
// ORNIX_STALL_PROBE=1, in debug builds only; true when it started.
bool start_stall_probe();

}  // namespace fw
