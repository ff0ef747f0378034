// The update check of one launch: fetch the signed manifest from the update
// origin, decide whether the authentic offer is wanted, download its archive
// from the same origin and hand it to staging (web_bundle.cc).
#include <atomic>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "framework/log.h"
#include "framework/url.h"
#include "web_bundle/verify.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {
namespace {

constexpr std::size_t kReadLimit = kMaxArchiveBytes + 1;

std::atomic<std::int64_t> update_check_delay_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateCheckDelay).count()};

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

struct Response {
  long status = 0;
  std::optional<std::string> content_type;
};

class Client {
 public:
  explicit Client(const HttpOptions& options) : options_(options) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_.reset(curl_easy_init());
  }

  // GET into `body` (at most `limit` bytes). The error is the client's text;
  // a status of 400 or above is an error too and is reported in `response`.
  std::expected<void, std::string> get(const std::string& url, std::vector<std::uint8_t>& body, std::size_t limit,
                                       Response& response) {
    if (!curl_) return std::unexpected("cannot create the HTTP client");
    CURL* c = curl_.get();
    curl_easy_reset(c);
    char error[CURL_ERROR_SIZE] = {};
    Sink sink{&body, limit};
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
    if (rc == CURLE_WRITE_ERROR && sink.cut) return {};
    if (rc == CURLE_HTTP_RETURNED_ERROR) return std::unexpected("HTTP status " + std::to_string(response.status));
    if (rc != CURLE_OK) return std::unexpected(error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
    return {};
  }

 private:
  const HttpOptions& options_;
  std::unique_ptr<CURL, CurlDeleter> curl_;
};

std::string media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return "text/plain";
  std::string_view v = *content_type;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return std::string(v);
}

std::string without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Offer judge_offer(const Manifest& offer, std::uint64_t served, std::optional<std::uint64_t> staged, bool rejected) {
  if (offer.build <= served) return Offer::NotNewer;
  if (staged == offer.build) return Offer::AlreadyStaged;
  if (rejected) return Offer::Rejected;
  if (offer.min_bridge > kBridgeVersion) return Offer::NeedsNewerBridge;
  if (archive_size_error(offer.size)) return Offer::TooLarge;
  return Offer::Take;
}

std::optional<std::string> archive_size_error(std::uint64_t size) {
  if (size <= kMaxArchiveBytes) return std::nullopt;
  return "archive too large (" + std::to_string(size) + " bytes)";
}

CheckOutcome WebBundle::check_for_update(const std::string& origin, const HttpOptions& http) {
  if (bundles_dir() == nullptr) return std::unexpected("no web bundle directory");
  Client client(http);
  const std::string trimmed = without_trailing_slashes(origin);
  const std::string manifest_url = trimmed + std::string(kManifestPath);

  std::vector<std::uint8_t> body;
  Response response;
  if (auto got = client.get(manifest_url, body, kReadLimit, response); !got) {
    if (response.status == 404) return std::optional<BuildInfo>{};
    return std::unexpected("manifest: " + got.error());
  }
  if (media_type(response.content_type).find("json") == std::string::npos) {
    fw::log::info(kLogTarget, manifest_url + " publishes no web bundle");
    return std::optional<BuildInfo>{};
  }
  auto envelope = parse_signed_manifest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!envelope) return std::unexpected("manifest: " + envelope.error());
  auto verified = verify_manifest(*envelope, public_key_);
  if (!verified) return std::unexpected(verified.error());
  const Manifest& m = *verified;

  std::optional<std::uint64_t> staged;
  {
    std::lock_guard lock(state_mutex_);
    staged = state_.staged;
  }
  bool rejected = false;
  {
    std::lock_guard lock(state_mutex_);
    rejected = std::ranges::find(state_.rejected, m.build) != state_.rejected.end();
  }
  switch (judge_offer(m, current_build(), staged, rejected)) {
    case Offer::Take:
      break;
    case Offer::NotNewer:
    case Offer::AlreadyStaged:
    case Offer::Rejected:
      return std::optional<BuildInfo>{};
    case Offer::NeedsNewerBridge:
      fw::log::info(kLogTarget, "web bundle " + std::to_string(m.build) + " needs bridge " +
                                    std::to_string(m.min_bridge) + " (this app has " + std::to_string(kBridgeVersion) +
                                    "); waiting for an app update");
      return std::optional<BuildInfo>{};
    case Offer::TooLarge:
      return std::unexpected(*archive_size_error(m.size));
  }

  auto base = fw::Url::parse(origin);
  if (!base) return std::unexpected("archive url: " + base.error());
  auto archive_url = fw::Url::resolve(*base, m.url);
  if (!archive_url) return std::unexpected("archive url: " + archive_url.error());
  if (!archive_url->same_origin(*base) || !archive_url->str().starts_with(trimmed))
    return std::unexpected("archive must be served from the web origin");

  std::vector<std::uint8_t> archive;
  archive.reserve(static_cast<std::size_t>(m.size));
  Response archive_response;
  if (auto got = client.get(archive_url->str(), archive, kReadLimit, archive_response); !got)
    return std::unexpected("archive: " + got.error());
  return stage_archive(archive, m);
}

void testing_set_update_check_delay(std::chrono::milliseconds delay) { update_check_delay_ms = delay.count(); }

void WebBundle::spawn_update_check(fw::AppHandle app, std::string update_origin) {
  auto self = shared_from_this();
  try {
    std::thread([self, app = std::move(app), origin = std::move(update_origin)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(update_check_delay_ms.load()));
      auto outcome = self->check_for_update(origin);
      report_outcome(*self, *app, outcome);
    }).detach();
  } catch (const std::system_error& e) {
    fw::log::warn(kLogTarget, std::string("web bundle update check not started: ") + e.what());
  }
}

}  // namespace web_bundle
