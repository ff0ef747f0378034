/*
 * Holds scripts for the main window's page until an in-app load finishes, using one mutex that the
 * send calls and the page-load hook share.
 */
#include "shell/page_events.h"

namespace shell {

void PageEvents::send(std::string script) { send_latest({}, std::move(script)); }

void PageEvents::send_latest(std::string key, std::string script) {
  fw::WindowRef window;
  {
    std::lock_guard lock(mutex_);
    window = loaded_.lock();
    if (!window) {
      // Any waiting script with the same key is removed, and the new one goes to the end, behind
      // scripts sent since. An empty key never replaces anything.
      if (!key.empty()) std::erase_if(pending_, [&](const auto& entry) { return entry.first == key; });
      pending_.emplace_back(std::move(key), std::move(script));
      return;
    }
  }
  // eval runs after the lock is released.
  window->eval(std::move(script));
}

void PageEvents::on_page_load(const fw::WindowRef& window, bool in_app, fw::PageLoad event) {
  std::vector<std::pair<std::string, std::string>> due;
  {
    std::lock_guard lock(mutex_);
    // Any Started load, or a Finished one off the app origin, clears the loaded page so that later
    // sends wait.
    if (event == fw::PageLoad::Started || !in_app) {
      loaded_.reset();
      return;
    }
    loaded_ = window;
    due.swap(pending_);
  }
  // Waiting scripts run in the order they were queued, outside the lock.
  for (auto& entry : due) window->eval(std::move(entry.second));
}

}  // namespace shell
