// The update check's HTTP client on libcurl.
#include <algorithm>
#include <mutex>

#include <curl/curl.h>

#include "web_bundle/fetch.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// A body being received, cut off at `limit` bytes.
struct Sink {
  std::vector<std::uint8_t>* bytes;
  std::size_t limit;
  bool cut = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  const std::size_t room = sink->limit - sink->bytes->size();
  const std::size_t take = std::min(n, room);
  sink->bytes->insert(sink->bytes->end(), data, data + take);
  if (take < n) {
    sink->cut = true;
    return take;  // ends the transfer
  }
  return n;
}

class CurlFetcher final : public Fetcher {
 public:
  explicit CurlFetcher(HttpOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_.reset(curl_easy_init());
  }

  std::expected<HttpResponse, HttpFailure> get(const std::string& url, std::size_t limit,
                                               std::size_t expected_size) override {
    if (!curl_) return std::unexpected(HttpFailure{"cannot create the HTTP client"});
    CURL* c = curl_.get();
    curl_easy_reset(c);
    char error[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    response.body.reserve(std::min(expected_size, limit));
    Sink sink{&response.body, limit};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestTimeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "ornix-chat");
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());

    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) response.content_type = type;
    if (rc == CURLE_WRITE_ERROR && sink.cut) return response;
    if (rc == CURLE_HTTP_RETURNED_ERROR)
      return std::unexpected(HttpFailure{"HTTP status " + std::to_string(response.status), response.status});
    if (rc != CURLE_OK)
      return std::unexpected(HttpFailure{error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc)});
    return response;
  }

 private:
  const HttpOptions options_;
  std::unique_ptr<CURL, CurlDeleter> curl_;
};

}  // namespace

std::unique_ptr<Fetcher> make_curl_fetcher(const HttpOptions& options) {
  return std::make_unique<CurlFetcher>(options);
}

}  // namespace web_bundle
