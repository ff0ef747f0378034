// The one place that reads the built-in publisher keys and expiry rule.
#include "base/build_settings.h"
#include "web_bundle/assets.h"

namespace web_bundle {

std::shared_ptr<WebBundle> install(fw::Context& context, const BuildSettings& settings) {
  return install_with_key(context, std::string(settings.manifest_public_key),
                          settings.require_manifest_expiry ? ExpiryRule::Required : ExpiryRule::Optional);
}

}  // namespace web_bundle
