// The shell's side of the web bundle benchmark: from a downloaded archive in
// memory and its signed manifest, the verification, digest, unpacking and
// staging that the update thread runs. Prints one JSON line with the time of
// that path and the process's peak resident memory.
//
//   web_bundle_apply PUBLIC_KEY web-bundle.json ARCHIVE BUNDLES_DIR
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "web_bundle/records.h"
#include "web_bundle/verify.h"
#include "web_bundle/web_bundle.h"

namespace {

// Read into a buffer of the exact size, as the download buffer is reserved at
// the signed size.
std::optional<std::vector<std::uint8_t>> read_exact(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return bytes;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: web_bundle_apply PUBLIC_KEY web-bundle.json ARCHIVE BUNDLES_DIR\n";
    return 2;
  }
  auto envelope_text = web_bundle::read_file(argv[2]);
  auto archive = read_exact(argv[3]);  // stands for the download buffer
  if (!envelope_text || !archive) {
    std::cerr << "cannot read the inputs\n";
    return 1;
  }
  auto bundle = std::make_shared<web_bundle::WebBundle>(argv[1]);
  bundle->select_at_launch(argv[4]);

  const auto start = std::chrono::steady_clock::now();
  auto envelope = web_bundle::parse_signed_manifest(*envelope_text);
  if (!envelope) {
    std::cerr << "manifest: " << envelope.error() << "\n";
    return 1;
  }
  auto manifest = web_bundle::verify_manifest(*envelope, argv[1]);
  if (!manifest) {
    std::cerr << manifest.error() << "\n";
    return 1;
  }
  auto staged = bundle->stage_archive(*archive, *manifest);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!staged) {
    std::cerr << staged.error() << "\n";
    return 1;
  }
  std::printf("{\"seconds\": %.4f, \"peak_rss_kib\": %ld, \"archive_bytes\": %zu}\n", seconds, peak_rss_kib(),
              archive->size());
  return 0;
}
