// A page whose web process died is loaded again, but not for ever: a page
// that takes its process down each time it loads (or a machine whose
// graphics cannot keep one alive) would otherwise reload in a loop.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace fw {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxReloads = 3;
  static constexpr std::chrono::minutes kPeriod{5};

  // Whether the page may be loaded again after its process died at `now`;
  // counts the reload when so.
  bool take(Clock::time_point now) {
    std::size_t recent = 0;
    for (const auto& at : reloads_) {
      if (at && now - *at < kPeriod) ++recent;
    }
    if (recent >= kMaxReloads) return false;
    reloads_[next_] = now;
    next_ = (next_ + 1) % kMaxReloads;
    return true;
  }

 private:
  std::array<std::optional<Clock::time_point>, kMaxReloads> reloads_{};
  std::size_t next_ = 0;  // the oldest reload's place
};

}  // namespace fw
