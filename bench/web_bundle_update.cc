// The shell's side of bench/web_bundle_diff.py: one update check of a shell
// whose bundles directory the benchmark laid out, against a live origin,
// from the manifest to the staged build. Prints one JSON line with the
// outcome and the wall time.
//
//   web_bundle_update PUBLIC_KEY ORIGIN BUNDLES_DIR CA_FILE
#include <chrono>
#include <iostream>
#include <memory>

#include "framework/json.h"
#include "framework/log.h"
#include "web_bundle/web_bundle.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: web_bundle_update PUBLIC_KEY ORIGIN BUNDLES_DIR CA_FILE\n";
    return 2;
  }
  auto bundle = std::make_shared<web_bundle::WebBundle>(argv[1]);
  bundle->select_at_launch(argv[3]);
  web_bundle::HttpOptions http;
  if (argv[4][0] != '\0') http.ca_file = argv[4];
  const auto start = std::chrono::steady_clock::now();
  // Where the time goes: each line the check logs, with when it came.
  fw::OrderedJson lines = fw::OrderedJson::array();
  fw::log::add_observer([&](fw::log::Level, std::string_view, std::string_view message) {
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    lines.push_back({at, std::string(message)});
  });
  auto outcome = bundle->check_for_update(argv[2], http);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fw::OrderedJson out;
  out["outcome"] = !outcome ? "error: " + outcome.error() : outcome->has_value() ? "staged" : "current";
  out["seconds"] = seconds;
  out["log"] = lines;
  std::cout << out.dump() << std::endl;
  return outcome ? 0 : 1;
}
