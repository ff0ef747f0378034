#include "deep_link/deep_link.h"

namespace deep_link {

std::vector<std::string> OpenUrls::take() { return {}; }
void listen(fw::App&) {}
std::vector<std::string> native_take_open_urls(OpenUrls& urls) { return urls.take(); }

}  // namespace deep_link
