// Deployment settings compiled into the executable. The product's values come
// from the build configuration (ornix_build_settings); test executables link
// their own. Only an executable's own code calls build_settings(): it hands
// the settings to what needs them, so no library depends on which settings an
// executable links.
#pragma once

#include <string_view>

struct BuildSettings {
  std::string_view app_id;
  std::string_view web_origin;
  std::string_view update_origin;  // empty: same as the web origin
  std::string_view flavor;
  // Standard base64 of 32 bytes; several keys separated by commas or white space.
  std::string_view manifest_public_key;
  bool require_manifest_expiry = false;        // a manifest without `expires` is refused
  std::string_view start_page = "index.html";  // of the main window, on the app origin
  // The development shell's page server on this machine; empty: the shell
  // serves its web builds, as every shipped build does.
  std::string_view dev_server;
};

const BuildSettings& build_settings();
