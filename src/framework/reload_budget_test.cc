#include "framework/reload_budget.h"

#include <vector>

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(ReloadBudget, ReloadsAFewTimesWithinThePeriodThenStops) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    std::vector<seconds> crashes;  // since the first
    std::vector<bool> reloaded;
  };
  const Case cases[] = {
      {"one crash", {seconds(0)}, {true}},
      {"a crash loop", {seconds(0), seconds(1), seconds(2), seconds(3), seconds(4)}, {true, true, true, false, false}},
      {"crashes spread over hours",
       {minutes(0), minutes(6), minutes(12), minutes(18), minutes(24)},
       {true, true, true, true, true}},
      // Refused crashes do not count: once the oldest reload is a period
      // old, the next crash is reloaded again.
      {"a loop that ends",
       {seconds(0), seconds(1), seconds(2), seconds(3), seconds(301)},
       {true, true, true, false, true}},
  };
  const auto start = ReloadBudget::Clock::time_point() + std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReloadBudget budget;
    std::vector<bool> reloaded;
    for (auto at : c.crashes) reloaded.push_back(budget.take(start + at));
    EXPECT_EQ(reloaded, c.reloaded);
  }
}

}  // namespace
}  // namespace fw
