// How the update check reaches the update origin: one interface for plain
// GET requests, with libcurl behind it in the shell and in the publisher's
// live dry run, and a scripted stand-in in unit tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web_bundle {

struct HttpResponse {
  long status = 0;                          // 200, or 304 to a conditional request
  std::optional<std::string> content_type;  // the header's value as sent
  std::vector<std::uint8_t> body;           // at most the limit asked for
  // The validators the server sent, for asking later whether it changed.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

struct HttpFailure {
  std::string text;  // the client's description, or "HTTP status N"
  long status = 0;   // the status when the server answered 400 or above, else 0
  // How long the server asked to wait (Retry-After), when it said.
  std::optional<std::chrono::seconds> retry_after;
};

// A step of the update check that failed: the text, and how long the origin
// asked every client to wait (429/503 with Retry-After) when a request of
// it was answered so.
struct OriginFailure {
  std::string text;  // "manifest: ...", "file list: ...", "archive: ..."
  std::optional<std::chrono::seconds> retry_after;
};

// How a body may travel: as stored (objects and archives are compressed
// already), or compressed by the server on the way (a file list), in which
// case the fetcher decodes it and every limit counts the decoded bytes.
enum class WireEncoding : unsigned char { AsStored, MayCompress };

// A conditional GET is answered with 304 and no body when unchanged.
struct Conditions {
  std::optional<std::string> etag;           // If-None-Match
  std::optional<std::string> last_modified;  // If-Modified-Since
  WireEncoding encoding = WireEncoding::AsStored;
};

struct Request {
  std::string url;
  std::size_t limit = 0;          // as for Fetcher::get
  std::size_t expected_size = 0;  // as for Fetcher::get
};
// Told of each finished request of Fetcher::get_all: its index and its
// result. Returning false stops the requests still running.
using RequestDone = std::function<bool(std::size_t index, std::expected<HttpResponse, HttpFailure> result)>;

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // GET `url`, following redirects. A body longer than `limit` bytes is cut
  // there (the response still succeeds); a status of 400 or above fails.
  // `expected_size`: room reserved for the body before it arrives.
  // `conditions`: validators of a copy the caller holds; header values are
  // sent only when they are printable ASCII.
  virtual std::expected<HttpResponse, HttpFailure> get(const std::string& url, std::size_t limit,
                                                       std::size_t expected_size = 0,
                                                       const Conditions& conditions = {}) = 0;
  // Every request, several at a time where the fetcher can; `done` runs on
  // the calling thread as each one finishes, in any order. This one asks
  // one after another.
  virtual void get_all(const std::vector<Request>& requests, const RequestDone& done) {
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (!done(i, get(requests[i].url, requests[i].limit, requests[i].expected_size))) return;
  }
};

// Whether a header value may be sent back as it came: printable ASCII (and
// tabs) of at most 1024 bytes, so a server cannot add lines to a request.
bool sendable_header_value(std::string_view value);

struct HttpOptions {
  // Extra trust anchors (PEM) on top of the system's; tests only.
  std::optional<std::filesystem::path> ca_file;
};

// libcurl with the update check's time-outs, HTTP(S) only, certificates
// verified. One connection cache for all requests of one fetcher; get_all
// runs up to kParallelRequests at once, multiplexed over one HTTP/2
// connection where the origin speaks it, else over at most
// kConnectionsPerHost connections.
inline constexpr std::size_t kParallelRequests = 64;
inline constexpr long kConnectionsPerHost = 6;
std::unique_ptr<Fetcher> make_curl_fetcher(const HttpOptions& options = {});

}  // namespace web_bundle
