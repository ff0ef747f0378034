// The update check of one launch: fetch the signed manifest from the update
// origin, check its signature and expiry, decide whether the offer is wanted
// (newer, not rejected, for this bridge, within the rollout), download its
// archive from the same origin and hand it to staging (web_bundle.cc).
#include "web_bundle/update.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/bridge_version.h"
#include "framework/log.h"
#include "framework/try.h"
#include "framework/url.h"
#include "web_bundle/expiry.h"
#include "web_bundle/rollout.h"
#include "web_bundle/verify.h"

namespace web_bundle {
namespace {

std::atomic<std::int64_t> update_check_delay_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateCheckDelay).count()};

std::string media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return "text/plain";
  std::string_view v = *content_type;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return std::string(v);
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string rollout_line(const Manifest& m, std::uint32_t bucket, std::string_view verdict) {
  return "web bundle " + std::to_string(m.build) + " is rolled out to " + std::to_string(m.rollout) +
         "% of installations, " + std::string(verdict) + " (bucket " + std::to_string(bucket) + ")";
}

}  // namespace

std::string manifest_url(std::string_view origin) {
  return std::string(without_trailing_slashes(origin)) + std::string(kManifestPath);
}

std::expected<ManifestAnswer, std::string> fetch_signed_manifest(Fetcher& fetcher, std::string_view origin) {
  auto got = fetcher.get(manifest_url(origin), kMaxManifestBytes + 1);
  if (!got) {
    if (got.error().status == 404) return NoManifest{NoManifest::Why::NotFound, {}};
    return std::unexpected("manifest: " + got.error().text);
  }
  std::string type = media_type(got->content_type);
  // An origin that answers every path with its web page publishes nothing.
  if (type.find("json") == std::string::npos) return NoManifest{NoManifest::Why::NotJson, std::move(type)};
  if (got->body.size() > kMaxManifestBytes)
    return std::unexpected("manifest: larger than " + std::to_string(kMaxManifestBytes) + " bytes");
  auto envelope =
      parse_signed_manifest(std::string_view(reinterpret_cast<const char*>(got->body.data()), got->body.size()));
  if (!envelope) return std::unexpected("manifest: " + envelope.error());
  return std::move(*envelope);
}

Offer judge_offer(const Manifest& offer, const OfferFacts& facts) {
  if (offer.build <= facts.served) return Offer::NotNewer;
  if (facts.staged == offer.build) return Offer::AlreadyStaged;
  if (facts.rejected) return Offer::Rejected;
  if (offer.min_bridge > kBridgeVersion) return Offer::NeedsNewerBridge;
  if (archive_size_error(offer.size)) return Offer::TooLarge;
  if (!rollout_reaches(offer.rollout, facts.bucket)) return Offer::NotRolledOut;
  return Offer::Take;
}

std::optional<std::string> archive_size_error(std::uint64_t size) {
  if (size <= kMaxArchiveBytes) return std::nullopt;
  return "archive too large (" + std::to_string(size) + " bytes)";
}

std::expected<std::string, std::string> archive_location(std::string_view origin, std::string_view url) {
  auto base = fw::Url::parse(origin);
  if (!base) return std::unexpected("archive url: " + base.error());
  auto resolved = fw::Url::resolve(*base, url);
  if (!resolved) return std::unexpected("archive url: " + resolved.error());
  if (!resolved->same_origin(*base) || !resolved->str().starts_with(without_trailing_slashes(origin)))
    return std::unexpected("archive must be served from the web origin");
  return resolved->str();
}

std::expected<std::vector<std::uint8_t>, std::string> download_archive(Fetcher& fetcher, const std::string& url,
                                                                       std::uint64_t size) {
  // One byte past the signed size tells a longer body apart; more is never needed.
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxArchiveBytes) + 1);
  auto got = fetcher.get(url, limit, limit);
  if (!got) return std::unexpected("archive: " + got.error().text);
  return std::move(got->body);
}

CheckOutcome WebBundle::check_for_update(const std::string& origin, const HttpOptions& http) {
  auto fetcher = make_curl_fetcher(http);
  return check_for_update(origin, *fetcher);
}

CheckOutcome WebBundle::check_for_update(const std::string& origin, Fetcher& fetcher) {
  if (bundles_dir() == nullptr) return std::unexpected("no web bundle directory");
  const auto answer = ORNIX_TRY(fetch_signed_manifest(fetcher, origin));
  if (const auto* none = std::get_if<NoManifest>(&answer)) {
    if (none->why == NoManifest::Why::NotJson)
      fw::log::info(kLogTarget, manifest_url(origin) + " publishes no web bundle");
    return std::optional<BuildInfo>{};
  }
  const Manifest m = ORNIX_TRY(verify_manifest(std::get<SignedManifest>(answer), public_key_));
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (auto expired = expiry_error(m, now, expiry_rule_)) return std::unexpected(*expired);

  OfferFacts facts;
  {
    std::lock_guard lock(state_mutex_);
    facts.staged = state_.staged;
  }
  {
    std::lock_guard lock(state_mutex_);
    facts.rejected = std::ranges::find(state_.rejected, m.build) != state_.rejected.end();
  }
  facts.served = current_build();
  if (m.rollout < kFullRollout) facts.bucket = rollout_bucket(bundles_dir()->parent_path());
  switch (judge_offer(m, facts)) {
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
    case Offer::NotRolledOut:
      fw::log::info(kLogTarget, rollout_line(m, facts.bucket, "not yet to this one"));
      return std::optional<BuildInfo>{};
  }
  if (m.rollout < kFullRollout) fw::log::info(kLogTarget, rollout_line(m, facts.bucket, "this one included"));

  auto url = ORNIX_TRY(archive_location(origin, m.url));
  auto archive = ORNIX_TRY(download_archive(fetcher, url, m.size));
  return stage_archive(archive, m);
}

void testing_set_update_check_delay(std::chrono::milliseconds delay) { update_check_delay_ms = delay.count(); }

void WebBundle::spawn_update_check(std::string update_origin, PageSink to_page) {
  auto self = shared_from_this();
  try {
    std::thread([self, origin = std::move(update_origin), to_page = std::move(to_page)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(update_check_delay_ms.load()));
      auto outcome = self->check_for_update(origin);
      report_outcome(*self, to_page, outcome);
    }).detach();
  } catch (const std::system_error& e) {
    fw::log::warn(kLogTarget, std::string("web bundle update check not started: ") + e.what());
  }
}

}  // namespace web_bundle
