#include "shell/page_events.h"

namespace shell {

void PageEvents::send(std::string script) {
  fw::WindowRef window;
  {
    std::lock_guard lock(mutex_);
    window = loaded_.lock();
    if (!window) {
      pending_.push_back(std::move(script));
      return;
    }
  }
  window->eval(std::move(script));
}

void PageEvents::on_page_load(const fw::WindowRef& window, bool in_app, fw::PageLoad event) {
  std::vector<std::string> due;
  {
    std::lock_guard lock(mutex_);
    if (event == fw::PageLoad::Started || !in_app) {
      loaded_.reset();
      return;
    }
    loaded_ = window;
    due.swap(pending_);
  }
  for (auto& script : due) window->eval(std::move(script));
}

}  // namespace shell
