// Background work: a small pool for asynchronous commands (whose bodies wait on
// one-shot channels) and posting work to the main loop.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace fw {

// Tasks one after another on whichever pool worker drains the queue, apart
// from the tasks of every other lane.
class Lane {
 public:
  void submit(std::function<void()> task);

 private:
  void drain();

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;
};

// Runs `task` on a worker thread. The pool grows while every worker is busy,
// so a command that waits long never starves the others.
void spawn_async(std::function<void()> task);

// Runs `task` on a worker thread once every task handed in earlier through
// this function has finished: one lane, in the order of the calls, for work
// whose order matters (start and stop of one device).
void spawn_in_order(std::function<void()> task);

// Runs `task` on the main loop's thread, from any thread. Without a running
// main loop (unit tests) the task waits in the loop's queue.
void post_main(std::function<void()> task);

}  // namespace fw
