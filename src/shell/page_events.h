// Events for the page in the main window that must find a page able to take
// them. A script sent before the window's first in-app page has finished
// loading, or while another one loads, would run in a document that is about
// to be replaced (or before the web client listens); it waits for the next
// finished load instead. Sent once loaded, it runs at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.h"

namespace shell {

class PageEvents {
 public:
  // Any thread.
  void send(std::string script);
  // Like `send`, but while waiting only the newest script of the same `key`
  // is kept: for news whose latest state is all a page needs.
  void send_latest(std::string key, std::string script);
  // From the main window's page-load hook (main thread). `in_app`: the page
  // is on the app origin; other pages never receive events.
  void on_page_load(const fw::WindowRef& window, bool in_app, fw::PageLoad event);

 private:
  std::mutex mutex_;
  std::weak_ptr<fw::Window> loaded_;                          // set while an in-app page is loaded
  std::vector<std::pair<std::string, std::string>> pending_;  // key (empty: none), script
};

}  // namespace shell
