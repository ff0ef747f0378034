// How the update check reaches the update origin: one interface for plain
// GET requests, with libcurl behind it in the shell and in the publisher's
// live dry run, and a scripted stand-in in unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace web_bundle {

struct HttpResponse {
  long status = 0;
  std::optional<std::string> content_type;  // the header's value as sent
  std::vector<std::uint8_t> body;           // at most the limit asked for
};

struct HttpFailure {
  std::string text;  // the client's description, or "HTTP status N"
  long status = 0;   // the status when the server answered 400 or above, else 0
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // GET `url`, following redirects. A body longer than `limit` bytes is cut
  // there (the response still succeeds); a status of 400 or above fails.
  // `expected_size`: room reserved for the body before it arrives.
  virtual std::expected<HttpResponse, HttpFailure> get(const std::string& url, std::size_t limit,
                                                       std::size_t expected_size = 0) = 0;
};

struct HttpOptions {
  // Extra trust anchors (PEM) on top of the system's; tests only.
  std::optional<std::filesystem::path> ca_file;
};

// libcurl with the update check's time-outs, HTTP(S) only, certificates
// verified. One connection cache for all requests of one fetcher.
std::unique_ptr<Fetcher> make_curl_fetcher(const HttpOptions& options = {});

}  // namespace web_bundle
