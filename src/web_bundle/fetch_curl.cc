// The update check's HTTP client on libcurl's multi interface: one
// connection cache for every request of a check, several requests at a time
// multiplexed over HTTP/2 where the origin speaks it.
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "web_bundle/fetch.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {
namespace {

// These deleters let unique_ptr free libcurl's easy handles, multi handles and header lists with
// libcurl's own cleanup calls.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Lowercases ASCII letters only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `line` begins with `name`, ignoring case, followed at once by a colon. Only the line's
// characters are lowered, so `name` must be given in lowercase. "ETag: x" matches "etag", but
// "ETag : x" does not. A line no longer than the name fails the size check before any index is
// read.
bool header_named(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (lower(line[i]) != name[i]) return false;
  return true;
}

// Skips the name and its colon, then trims leading spaces and tabs and trailing CR, LF, spaces and
// tabs. For "ETag: \"v1\"\r\n" with name_size 4 this gives "\"v1\"". Callers check header_named
// first, so the line is always longer than name_size.
std::string header_value(std::string_view line, std::size_t name_size) {
  std::string_view v = line.substr(name_size + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return std::string(v);
}

// One request in flight: its handle, what it has received so far, cut off at
// `limit` bytes.
struct Transfer {
  // Position of the request in the caller's vector; it is handed back to `done` so answers can
  // arrive in any order.
  std::size_t index = 0;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  HttpResponse response;
  std::size_t limit = 0;
  // Set when on_data dropped bytes past `limit`; finish then treats libcurl's write error as
  // success.
  bool cut = false;
  // Zeroed so finish can tell whether libcurl wrote a message into it.
  char error[CURL_ERROR_SIZE] = {};

  // Appends no more than the room left under `limit`. Returning fewer bytes than were offered
  // makes libcurl abort the transfer with CURLE_WRITE_ERROR. For example, with limit 100, 90 bytes
  // held and a 30-byte chunk, it takes 10 and sets `cut`. The body never grows past `limit`, so
  // `room` cannot wrap.
  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::size_t room = t->limit - t->response.body.size();
    const std::size_t take = std::min(n, room);
    t->response.body.insert(t->response.body.end(), data, data + take);
    if (take < n) {
      t->cut = true;
      return take;  // ends the transfer
    }
    return n;
  }

  // Headers of the final response only: a redirect's are dropped at its status line.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t->response.etag.reset();
      t->response.last_modified.reset();
    } else if (header_named(line, "etag")) {
      t->response.etag = header_value(line, 4);
    } else if (header_named(line, "last-modified")) {
      t->response.last_modified = header_value(line, 13);
    }
    return size * count;
  }
};

class CurlFetcher final : public Fetcher {
 public:
  // curl_global_init runs once per process through call_once, then a multi handle is set up to
  // multiplex and to cap connections per host. If curl_multi_init fails, multi_ stays null and run
  // fails every request it is given.
  explicit CurlFetcher(HttpOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_.reset(curl_multi_init());
    if (multi_) {
      curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
    }
  }

  // Runs a single request through run with the caller's conditions. `out` starts as a "no answer"
  // failure, which is what is returned if `done` never runs.
  std::expected<HttpResponse, HttpFailure> get(const std::string& url, std::size_t limit, std::size_t expected_size,
                                               const Conditions& conditions) override {
    std::expected<HttpResponse, HttpFailure> out = std::unexpected(HttpFailure{"no answer"});
    run({Request{url, limit, expected_size}}, conditions, [&](std::size_t, auto result) {
      out = std::move(result);
      return true;
    });
    return out;
  }

  // Passes empty Conditions, so batch requests are never conditional and their bodies always
  // travel as stored.
  void get_all(const std::vector<Request>& requests, const RequestDone& done) override { run(requests, {}, done); }

 private:
  // Returns the Transfer even when curl_easy_init fails, with a null `easy` that the caller
  // checks. Libcurl is given the Transfer's address as write, header and private data. It stays
  // valid because the object lives on the heap and only the unique_ptr moves. The reserved room
  // never exceeds `limit`.
  std::unique_ptr<Transfer> start(std::size_t index, const Request& request, const Conditions& conditions) {
    auto t = std::make_unique<Transfer>();
    t->index = index;
    t->limit = request.limit;
    t->easy.reset(curl_easy_init());
    if (!t->easy) return t;
    t->response.body.reserve(std::min(request.expected_size, request.limit));
    CURL* c = t->easy.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestTimeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // What was asked for over TLS is never answered in the clear: a redirect
    // from https may only lead to https.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.url.starts_with("https:") ? "https" : "http,https");
    // Checks the peer's certificate and, with 2, that the certificate's name matches the host.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "ornix-chat");
    // Rather wait for a stream on the connection being set up than open another.
    curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    // Lets run map a finished easy handle back to its Transfer.
    curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
    if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
    // A validator that fails sendable_header_value is left out, so the request still goes out,
    // just without that condition.
    curl_slist* headers = nullptr;
    if (conditions.etag && sendable_header_value(*conditions.etag))
      headers = curl_slist_append(headers, ("If-None-Match: " + *conditions.etag).c_str());
    if (conditions.last_modified && sendable_header_value(*conditions.last_modified))
      headers = curl_slist_append(headers, ("If-Modified-Since: " + *conditions.last_modified).c_str());
    // Only the encodings libcurl decodes itself; the write callback sees decoded bytes.
    if (conditions.encoding == WireEncoding::MayCompress) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // The list is owned by the Transfer, so it lives as long as the handle that uses it; it is set
    // on the handle only when it has entries.
    t->headers.reset(headers);
    if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    return t;
  }

  // Reads the status and content type first, so a response keeps them whichever way it ends. A
  // write error caused by cutting at `limit` counts as success. The error text prefers libcurl's
  // buffer over the generic text for the code. With redirects followed, the status is that of the
  // final response, and a 304 is below 400, so it comes back as a success with an empty body.
  static std::expected<HttpResponse, HttpFailure> finish(Transfer& t, CURLcode rc) {
    CURL* c = t.easy.get();
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
      t.response.content_type = type;
    if (rc == CURLE_WRITE_ERROR && t.cut) rc = CURLE_OK;
    if (rc != CURLE_OK)
      return std::unexpected(HttpFailure{t.error[0] != '\0' ? std::string(t.error) : curl_easy_strerror(rc)});
    if (t.response.status >= 400) {
      HttpFailure failure{"HTTP status " + std::to_string(t.response.status), t.response.status};
      // Only "too many requests" and "unavailable" ask a client to come back later.
      curl_off_t wait = 0;
      // A Retry-After is kept only for 429 and 503, and only when libcurl reports a positive
      // number of seconds.
      if ((t.response.status == 429 || t.response.status == 503) &&
          curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &wait) == CURLE_OK && wait > 0)
        failure.retry_after = std::chrono::seconds(wait);
      return std::unexpected(std::move(failure));
    }
    return std::move(t.response);
  }

  // Keeps a queue of request indexes and at most kParallelRequests transfers at once, topping up
  // after each round. The loop ends when `done` returns false, when nothing is left running, or
  // when curl_multi_perform fails. Only that last case reports what was left over.
  void run(const std::vector<Request>& requests, const Conditions& conditions, const RequestDone& done) {
    if (!multi_) {
      for (std::size_t i = 0; i < requests.size(); ++i)
        if (!done(i, std::unexpected(HttpFailure{"cannot create the HTTP client"}))) return;
      return;
    }
    CURLM* m = multi_.get();
    std::deque<std::size_t> waiting;
    for (std::size_t i = 0; i < requests.size(); ++i) waiting.push_back(i);
    std::vector<std::unique_ptr<Transfer>> running;
    bool go_on = true;
    // A transfer that cannot be created or added is answered at once and the next one is tried,
    // unless that answer returned false.
    auto fill = [&] {
      while (go_on && !waiting.empty() && running.size() < kParallelRequests) {
        const std::size_t i = waiting.front();
        waiting.pop_front();
        auto t = start(i, requests[i], conditions);
        if (!t->easy || curl_multi_add_handle(m, t->easy.get()) != CURLM_OK) {
          go_on = done(i, std::unexpected(HttpFailure{"cannot create the HTTP client"}));
          continue;
        }
        running.push_back(std::move(t));
      }
    };
    fill();
    std::string stopped;
    while (go_on && !running.empty()) {
      int still = 0;
      if (const CURLMcode rc = curl_multi_perform(m, &still); rc != CURLM_OK) {
        stopped = std::string("the HTTP client stopped: ") + curl_multi_strerror(rc);
        break;
      }
      int queued = 0;
      // Each handle is removed from the multi handle before its Transfer is freed at the end of
      // the iteration. Once `go_on` is false, transfers that finish in this round are still
      // removed and freed but no longer reported.
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(m, msg->easy_handle);
        auto it = std::ranges::find_if(running, [&](const auto& r) { return r.get() == t; });
        if (it == running.end()) continue;
        std::unique_ptr<Transfer> finished = std::move(*it);
        running.erase(it);
        if (go_on) go_on = done(finished->index, finish(*finished, rc));
      }
      fill();
      // Waits up to 1000 ms for activity on any transfer, and does not wait when stopping or when
      // nothing is left running.
      if (go_on && !running.empty()) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    // What is left is given up; the connections stay cached for the next call.
    for (auto& t : running) curl_multi_remove_handle(m, t->easy.get());
    // A caller that wants every answer hears of each request given up, so
    // that nothing it asked for goes missing without a word.
    if (!stopped.empty()) {
      // Running transfers are reported first, then those never started, each with the same text,
      // stopping at the first false. When `done` itself asked to stop, `stopped` is empty and
      // nothing more is said. The Transfers left in `running` are freed when it goes out of scope,
      // after their removal above.
      std::vector<std::size_t> unanswered;
      for (const auto& t : running) unanswered.push_back(t->index);
      unanswered.insert(unanswered.end(), waiting.begin(), waiting.end());
      for (std::size_t i : unanswered)
        if (!done(i, std::unexpected(HttpFailure{stopped}))) break;
    }
  }

  // Read by start, which adds the extra CA file to every request when one is set.
  const HttpOptions options_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
};

}  // namespace

// Allows only tabs and bytes 0x20 to 0x7e, so CR, LF, other control bytes and any byte above 0x7e
// are refused, whether char is signed or not. An empty value is refused too.
bool sendable_header_value(std::string_view value) {
  return !value.empty() && value.size() <= 1024 &&
         std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The only way to get a CurlFetcher; callers see it through the Fetcher interface.
std::unique_ptr<Fetcher> make_curl_fetcher(const HttpOptions& options) {
  return std::make_unique<CurlFetcher>(options);
}

}  // namespace web_bundle
