// The in-order lane: tasks run one at a time, in the order they were handed in,
// also when the pool has idle workers that could run them side by side.
#include "framework/async.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(InOrderLane, TasksNeverOvertakeOrOverlap) {
  constexpr std::size_t kTasks = 200;
  std::mutex mutex;
  std::condition_variable all_done;
  std::vector<std::size_t> order;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  // Busy workers on the pool, so that the lane is not alone there.
  for (int i = 0; i < 4; ++i) spawn_async([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  for (std::size_t i = 0; i < kTasks; ++i) {
    spawn_in_order([&, i] {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      // Early tasks are slow, so a later one would overtake them on a free worker.
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      inside.fetch_sub(1);
      std::lock_guard lock(mutex);
      order.push_back(i);
      if (order.size() == kTasks) all_done.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(all_done.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == kTasks; }));
  for (std::size_t i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace fw
