// Links that open the application: filtered, queued, announced to the page.
#pragma once

#include <string>
#include <vector>

#include "framework/app.h"

namespace deep_link {

// Managed state: links waiting for the page, and the recently accepted ones.
class OpenUrls {
 public:
  std::vector<std::string> take();
};

void listen(fw::App& app);

std::vector<std::string> native_take_open_urls(OpenUrls& urls);

}  // namespace deep_link
