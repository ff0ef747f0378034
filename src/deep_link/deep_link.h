// Links that open the application: filtered, queued, announced to the page.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/url.h"

namespace deep_link {

// Managed state: links waiting for the page, and the recently accepted ones.
// Each list has its own lock and no operation holds both.
class OpenUrls {
 public:
  static constexpr std::size_t kPendingCapacity = 8;
  static constexpr std::size_t kRecentCapacity = 32;

  // Records `text` as recently accepted; false when it already was.
  bool remember(const std::string& text);
  void queue(std::string text);
  std::vector<std::string> take();

 private:
  std::mutex recent_mutex_;
  std::deque<std::string> recent_;
  std::mutex pending_mutex_;
  std::deque<std::string> pending_;
};

// Scheme equal to the application identifier (ASCII case ignored), host
// exactly "auth" or "mcp", no user information and no port.
bool accepted(const fw::Url& url, std::string_view app_id);

void listen(fw::App& app);
void deliver(fw::App& app, const std::vector<fw::Url>& urls);

std::vector<std::string> native_take_open_urls(OpenUrls& urls);

}  // namespace deep_link
