#include "framework/stall_probe.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

using std::chrono::milliseconds;

// Only a hold of the reported length or more counts, measured from when the
// heartbeat was due.
TEST(StallProbe, ReportsHoldsFromTheirThresholdOn) {
  const auto due = std::chrono::steady_clock::now();
  struct Case {
    milliseconds ran;
    std::optional<milliseconds> held;
  };
  for (const auto& c : std::initializer_list<Case>{
           {milliseconds(-3), std::nullopt},
           {milliseconds(0), std::nullopt},
           {milliseconds(19), std::nullopt},
           {milliseconds(20), milliseconds(20)},
           {milliseconds(47'800), milliseconds(47'800)},
       }) {
    SCOPED_TRACE(c.ran.count());
    EXPECT_EQ(stall_of(due, due + c.ran), c.held);
  }
}

}  // namespace
}  // namespace fw
