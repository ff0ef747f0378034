// Pieces of start-up that tests drive directly.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/build_settings.h"
#include "framework/app.h"
#include "framework/embedded_assets.h"

namespace web_bundle {
class WebBundle;
}

namespace lib {

// The built-in web build of this executable (product or test build).
fw::EmbeddedTable embedded_web_build();

// Builds the context on a thread with an 8 MiB stack; on failure writes one
// line to standard error and exits with status 101.
fw::Context build_context_or_exit(const BuildSettings& settings);

std::expected<void, std::string> setup_hook(fw::App& app, const std::shared_ptr<web_bundle::WebBundle>& bundle,
                                            const BuildSettings& settings);

}  // namespace lib
