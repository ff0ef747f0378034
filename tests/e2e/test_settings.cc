// Settings of the test executable: the product's defaults, overridden per
// test run by the JSON object in ORNIX_TEST_CONFIG, so every test can pick its
// own application id (no two runs share a bus name), loopback origins, a test
// signing key and the page the window opens.
#include <cstdlib>
#include <string>

#include "base/build_settings.h"
#include "framework/json.h"

namespace {

struct Owned {
  std::string app_id = "com.ornix.chattest";
  std::string web_origin = "http://127.0.0.1:9";
  std::string update_origin;
  std::string flavor = "test";
  std::string public_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  std::string start_page = "index.html";
  std::string dev_server;
  bool require_expiry = false;
};

Owned load() {
  Owned o;
  const char* text = std::getenv("ORNIX_TEST_CONFIG");
  if (text == nullptr) return o;
  auto json = fw::parse_json(text);
  if (!json || !json->is_object()) return o;
  auto take = [&](const char* key, std::string& into) {
    if (auto it = json->find(key); it != json->end() && it->is_string()) into = it->get<std::string>();
  };
  take("appId", o.app_id);
  take("webOrigin", o.web_origin);
  take("updateOrigin", o.update_origin);
  take("flavor", o.flavor);
  take("publicKey", o.public_key);
  take("startPage", o.start_page);
  take("devServer", o.dev_server);
  if (auto it = json->find("requireExpiry"); it != json->end() && it->is_boolean()) o.require_expiry = it->get<bool>();
  return o;
}

}  // namespace

const BuildSettings& build_settings() {
  static const Owned owned = load();
  static const BuildSettings settings{.app_id = owned.app_id,
                                      .web_origin = owned.web_origin,
                                      .update_origin = owned.update_origin,
                                      .flavor = owned.flavor,
                                      .manifest_public_key = owned.public_key,
                                      .require_manifest_expiry = owned.require_expiry,
                                      .start_page = owned.start_page,
                                      .dev_server = owned.dev_server};
  return settings;
}
