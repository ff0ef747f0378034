// The framework's default core permission sets: every command of its
// application, event, image, menu, path, resources, tray, web view and window
// areas that a capability can grant. State-changing window and web view
// commands (resizing, moving, closing, creating) are not among them, apart
// from the maximise toggle.
#pragma once

#include <vector>

#include "framework/app.h"

namespace fw {

std::vector<AclGrant> default_core_grants();

}  // namespace fw
