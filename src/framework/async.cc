/*
 * Runs tasks on a pool of detached worker threads, keeps tasks in order through a Lane, and posts
 * tasks to the GLib default main context. A lane queues its tasks and gives the pool one drain
 * task at a time, which runs them in submission order. Workers run each task outside the lock.
 */
#include "framework/async.h"

#include <condition_variable>
#include <thread>

#include <glib.h>

namespace fw {
namespace {

class Pool {
 public:
  void submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // A new worker starts only when none is idle, up to 64. Past that, tasks wait in the queue for
    // a worker to free up.
    if (idle_ == 0 && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
    ready_.notify_one();
  }

 private:
  static constexpr int kMaxThreads = 64;

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

Pool& pool() {
  static auto* p = new Pool();  // workers outlive static destruction
  return *p;
}

Lane& lane() {
  static auto* l = new Lane();
  return *l;
}

// The task is heap-allocated by post_main and deleted after running. G_SOURCE_REMOVE makes it run
// once.
gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  delete task;
  return G_SOURCE_REMOVE;
}

}  // namespace

void Lane::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // A running drain checks the queue under this mutex before clearing draining_, so it picks
    // this task up.
    if (draining_) return;
    draining_ = true;
  }
  pool().submit([this] { drain(); });
}

void Lane::drain() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  // Cleared under the lock while the queue is empty, so the next submit starts a fresh drain.
  draining_ = false;
}

void spawn_async(std::function<void()> task) { pool().submit(std::move(task)); }

void spawn_in_order(std::function<void()> task) { lane().submit(std::move(task)); }

void post_main(std::function<void()> task) {
  g_main_context_invoke(nullptr, run_posted, new std::function<void()>(std::move(task)));
}

}  // namespace fw
