// The one place that reads the built-in publisher key.
#include "lib/build_settings.h"
#include "web_bundle/assets.h"

namespace web_bundle {

std::shared_ptr<WebBundle> install(fw::Context& context) {
  return install_with_key(context, std::string(build_settings().manifest_public_key));
}

}  // namespace web_bundle
