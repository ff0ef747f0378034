// The libcurl client when libcurl's driver itself fails part-way: every
// request it was given is answered, none dropped without a word.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "web_bundle/fetch.h"

namespace {
std::atomic<bool> multi_fails{false};
}  // namespace

// Stands in for libcurl's own for this test program: fails while
// `multi_fails` is set, else is libcurl's.
extern "C" CURLMcode curl_multi_perform(CURLM* multi, int* running_handles) {
  if (multi_fails.load()) return CURLM_OUT_OF_MEMORY;
  using Perform = CURLMcode (*)(CURLM*, int*);
  static const auto real = reinterpret_cast<Perform>(::dlsym(RTLD_NEXT, "curl_multi_perform"));
  return real(multi, running_handles);
}

namespace web_bundle {
namespace {

struct MultiFails {
  MultiFails() { multi_fails = true; }
  ~MultiFails() { multi_fails = false; }
};

TEST(CurlFetcher, AnswersEveryRequestItGivesUp) {
  MultiFails failing;
  auto fetcher = make_curl_fetcher();
  // More than run at once, so some still wait when the client stops.
  std::vector<Request> requests;
  for (std::size_t i = 0; i < kParallelRequests + 6; ++i)
    requests.push_back({"http://127.0.0.1:9/objects/" + std::to_string(i), 100, 0});
  std::map<std::size_t, std::string> answers;
  fetcher->get_all(requests, [&](std::size_t i, std::expected<HttpResponse, HttpFailure> got) {
    answers[i] = got ? "answered" : got.error().text;
    return true;
  });
  ASSERT_EQ(answers.size(), requests.size());
  for (const auto& [i, text] : answers)
    EXPECT_EQ(text, std::string("the HTTP client stopped: ") + curl_multi_strerror(CURLM_OUT_OF_MEMORY)) << i;

  // A caller that stops at the first failure hears of one.
  std::size_t told = 0;
  fetcher->get_all(requests, [&](std::size_t, auto) { return ++told, false; });
  EXPECT_EQ(told, 1u);

  auto one = fetcher->get("http://127.0.0.1:9/web-bundle.json", 100);
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().text.find("the HTTP client stopped"), std::string::npos) << one.error().text;
}

}  // namespace
}  // namespace web_bundle
