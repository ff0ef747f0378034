// The update check of one launch: fetch the signed manifest from the update
// origin, check its signature and expiry, decide whether the offer is wanted
// (newer, not rejected, for this bridge, within the rollout), download its
// archive from the same origin and hand it to staging (web_bundle.cc).
#include "web_bundle/update.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <system_error>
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

std::expected<ManifestResponse, OriginFailure> fetch_manifest(Fetcher& fetcher, std::string_view origin,
                                                              const UpdateMemo* memo) {
  const std::string url = manifest_url(origin);
  // Only validators that can be sent make the request conditional; a 304 to
  // a request without them answers nothing.
  auto sendable = [](const std::optional<std::string>& v) { return v && sendable_header_value(*v) ? v : std::nullopt; };
  Conditions conditions;
  if (memo != nullptr && memo->manifest_url == url && memo->envelope)
    conditions = {sendable(memo->etag), sendable(memo->last_modified)};
  const bool kept = conditions.etag || conditions.last_modified;
  auto got = fetcher.get(url, kMaxManifestBytes + 1, 0, conditions);
  if (!got) {
    if (got.error().status == 404) return NoManifest{NoManifest::Why::NotFound, {}};
    return std::unexpected(OriginFailure{"manifest: " + got.error().text, got.error().retry_after});
  }
  PublishedManifest published;
  if (got->status == 304) {
    if (!kept) return std::unexpected(OriginFailure{"manifest: HTTP status 304 to a request that was not conditional"});
    published.body = *memo->envelope;
    published.etag = memo->etag;
    published.last_modified = memo->last_modified;
    published.unchanged = true;
  } else {
    std::string type = media_type(got->content_type);
    // An origin that answers every path with its web page publishes nothing.
    if (type.find("json") == std::string::npos) return NoManifest{NoManifest::Why::NotJson, std::move(type)};
    if (got->body.size() > kMaxManifestBytes)
      return std::unexpected(OriginFailure{"manifest: larger than " + std::to_string(kMaxManifestBytes) + " bytes"});
    published.body.assign(got->body.begin(), got->body.end());
    published.etag = std::move(got->etag);
    published.last_modified = std::move(got->last_modified);
  }
  auto envelope = parse_signed_manifest(published.body);
  if (!envelope) return std::unexpected(OriginFailure{"manifest: " + envelope.error()});
  published.envelope = std::move(*envelope);
  return published;
}

std::expected<ManifestAnswer, std::string> fetch_signed_manifest(Fetcher& fetcher, std::string_view origin) {
  auto got = fetch_manifest(fetcher, origin, nullptr);
  if (!got) return std::unexpected(got.error().text);
  if (const auto* none = std::get_if<NoManifest>(&*got)) return *none;
  return std::move(std::get<PublishedManifest>(*got).envelope);
}

UpdateMemo memo_after(const std::string& url, const PublishedManifest& published) {
  auto usable = [](const std::optional<std::string>& v) { return v && sendable_header_value(*v) ? v : std::nullopt; };
  UpdateMemo next;
  next.etag = usable(published.etag);
  next.last_modified = usable(published.last_modified);
  // Without a validator to ask with, nothing is kept (and an old wait is over).
  if (!next.etag && !next.last_modified) return {};
  next.manifest_url = url;
  next.envelope = published.body;
  return next;
}

Offer judge_offer(const Manifest& offer, const OfferFacts& facts) {
  if (offer.build <= facts.served) return Offer::NotNewer;
  if (facts.staged == offer.build) return Offer::AlreadyStaged;
  // Taking it would replace the staged build with an older one, and the
  // next launch's clean-up would delete the newer build's folder.
  if (facts.staged && offer.build < *facts.staged) return Offer::OlderThanStaged;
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
  // Below the origin's path, a whole folder name at a time: "/app" does not
  // admit "/app-other".
  const std::string below = std::string(without_trailing_slashes(origin)) + "/";
  if (!resolved->same_origin(*base) || !resolved->str().starts_with(below))
    return std::unexpected("archive must be served from the web origin");
  return resolved->str();
}

std::expected<FetchedFileList, OriginFailure> fetch_file_list(Fetcher& fetcher, std::string_view origin,
                                                              const Manifest& m) {
  if (!m.files) return std::unexpected(OriginFailure{"the manifest names no file list"});
  const FilesRef& ref = *m.files;
  if (ref.size > kMaxFileListBytes)
    return std::unexpected(OriginFailure{"file list too large (" + std::to_string(ref.size) + " bytes)"});
  auto url = archive_location(origin, ref.url);
  if (!url) return std::unexpected(OriginFailure{"file list: " + url.error()});
  // Checked against the signed digest before a byte of it is parsed.
  // A list is mostly digests and paths: an origin may well compress it on the way.
  Conditions compressed;
  compressed.encoding = WireEncoding::MayCompress;
  auto got = fetcher.get(*url, static_cast<std::size_t>(ref.size) + 1, static_cast<std::size_t>(ref.size), compressed);
  if (!got) return std::unexpected(OriginFailure{"file list: " + got.error().text, got.error().retry_after});
  const Manifest as_list{m.build, {}, {}, ref.sha256, ref.size, 0};
  if (!archive_matches(got->body, as_list))
    return std::unexpected(OriginFailure{"file list does not match the signed manifest"});
  FetchedFileList fetched{{}, std::string(got->body.begin(), got->body.end())};
  auto list = parse_file_list(fetched.text);
  if (!list) return std::unexpected(OriginFailure{"file list: " + list.error()});
  if (list->build != m.build)
    return std::unexpected(OriginFailure{"file list is of build " + std::to_string(list->build)});
  fetched.list = std::move(*list);
  return fetched;
}

std::expected<std::string, std::string> objects_location(std::string_view origin, const Manifest& m) {
  if (!m.files) return std::unexpected("the manifest names no objects");
  auto url = archive_location(origin, m.files->objects);
  if (!url) return std::unexpected("objects: " + url.error());
  return url;
}

std::expected<std::vector<std::uint8_t>, OriginFailure> download_archive(Fetcher& fetcher, const std::string& url,
                                                                         std::uint64_t size) {
  // One byte past the signed size tells a longer body apart; more is never needed.
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxArchiveBytes) + 1);
  auto got = fetcher.get(url, limit, limit);
  if (!got) return std::unexpected(OriginFailure{"archive: " + got.error().text, got.error().retry_after});
  return std::move(got->body);
}

CheckOutcome WebBundle::check_for_update(const std::string& origin, const HttpOptions& http) {
  auto fetcher = make_curl_fetcher(http);
  return check_for_update(origin, *fetcher);
}

CheckOutcome WebBundle::check_for_update(const std::string& origin, Fetcher& fetcher) {
  const auto* bundles = bundles_dir();
  if (bundles == nullptr) return std::unexpected("no web bundle directory");
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto kept_memo = read_update_memo_file(*bundles);
  if (!kept_memo)
    fw::log::warn(kLogTarget, "update check validators not read: " + kept_memo.error() + "; it is left as it is");
  UpdateMemo memo = kept_memo.value_or(UpdateMemo{});
  // A wait the origin asked for binds only the checks of that origin.
  if (auto until = memo.manifest_url == manifest_url(origin) ? waiting_until(memo, now) : std::nullopt) {
    fw::log::info(kLogTarget,
                  "web bundle update check skipped: the update origin asked to wait until " + format_rfc3339(*until));
    return std::optional<BuildInfo>{};
  }
  // The memo's write waits on the disk (two flushes): after an accepted
  // manifest it runs beside the rest of the check, which needs only the
  // memo in memory. Writes stay in order, and the check ends after the last.
  struct Beside {
    std::future<void> write;
    void settle() {
      if (write.valid()) write.wait();
    }
    ~Beside() { settle(); }
  } memo_write;
  enum class When : unsigned char { Now, Beside };
  auto keep = [&](const UpdateMemo& next, When when = When::Now) {
    if (next == memo || !kept_memo) return;
    memo_write.settle();
    memo = next;
    auto write = [dir = *bundles, next] {
      if (auto written = write_update_memo(dir, next); !written)
        fw::log::warn(kLogTarget, "could not save the update check's validators: " + written.error());
    };
    if (when == When::Beside) {
      try {
        memo_write.write = std::async(std::launch::async, write);
        return;
      } catch (const std::system_error&) {
        // No thread to spare: written now.
      }
    }
    write();
  };
  // A kept body that no longer verifies (damaged on the disk) would turn every
  // 304 into an error until the origin's manifest changes: it is forgotten,
  // and this check asks for the whole manifest.
  if (memo.envelope) {
    auto kept = parse_signed_manifest(*memo.envelope);
    if (!kept || !verify_manifest(*kept, public_key_)) {
      UpdateMemo next = memo;
      next.etag.reset();
      next.last_modified.reset();
      next.envelope.reset();
      if (!next.wait_until) next = {};
      keep(next);
    }
  }
  // The origin asked every shell to come back later: remembered across launches.
  auto asked_to_wait = [&](std::string text, const std::optional<std::chrono::seconds>& wait) {
    if (!wait) return text;
    const std::string url = manifest_url(origin);
    UpdateMemo next = web_bundle::asked_to_wait(memo.manifest_url == url ? memo : UpdateMemo{}, now, *wait);
    next.manifest_url = url;
    keep(next);
    return text + " (the update origin asks to wait until " +
           format_rfc3339(std::chrono::sys_seconds(std::chrono::seconds(*next.wait_until))) + ")";
  };

  auto answer = fetch_manifest(fetcher, origin, &memo);
  if (!answer) return std::unexpected(asked_to_wait(answer.error().text, answer.error().retry_after));
  if (const auto* none = std::get_if<NoManifest>(&*answer)) {
    if (none->why == NoManifest::Why::NotJson)
      fw::log::info(kLogTarget, manifest_url(origin) + " publishes no web bundle");
    return std::optional<BuildInfo>{};
  }
  const auto& published = std::get<PublishedManifest>(*answer);
  const Manifest m = ORNIX_TRY(verify_manifest(published.envelope, public_key_));
  // Accepted: the next check asks whether it changed. A 304 is decided on
  // the kept body like a 200 with it, so nothing is ever taken for current
  // that a full answer would have offered.
  keep(memo_after(manifest_url(origin), published), When::Beside);
  if (auto expired = expiry_error(m, now, expiry_rule_)) return std::unexpected(*expired);

  OfferFacts facts;
  {
    std::lock_guard lock(state_mutex_);
    facts.staged = state_.staged;
    facts.rejected = std::ranges::find(state_.rejected, m.build) != state_.rejected.end();
  }
  facts.served = current_build();
  if (m.rollout < kFullRollout) facts.bucket = rollout_bucket(bundles->parent_path());
  switch (judge_offer(m, facts)) {
    case Offer::Take:
      break;
    case Offer::NotNewer:
    case Offer::AlreadyStaged:
    case Offer::Rejected:
      return std::optional<BuildInfo>{};
    case Offer::OlderThanStaged:
      fw::log::info(kLogTarget, "web bundle " + std::to_string(m.build) + " is offered, but the newer build " +
                                    std::to_string(*facts.staged) + " waits for the next launch; keeping it");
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

  const auto url = ORNIX_TRY(archive_location(origin, m.url));
  if (m.files) {
    auto differential = stage_differential(fetcher, origin, m);
    if (differential) return std::optional<BuildInfo>(BuildInfo{m.build, m.version});
    // An origin shedding load is not answered with its largest request.
    if (differential.error().retry_after)
      return std::unexpected(asked_to_wait(differential.error().text, differential.error().retry_after));
    if (differential.error().why == DifferentialMiss::Why::Failed)
      fw::log::warn(kLogTarget, "web bundle " + std::to_string(m.build) + ": " + differential.error().text +
                                    "; fetching the whole archive");
    else if (!differential.error().text.empty())
      fw::log::info(kLogTarget, "web bundle " + std::to_string(m.build) + ": " + differential.error().text);
  }
  auto archive = download_archive(fetcher, url, m.size);
  if (!archive) return std::unexpected(asked_to_wait(archive.error().text, archive.error().retry_after));
  return stage_archive(*archive, m);
}

void testing_set_update_check_delay(std::chrono::milliseconds delay) { update_check_delay_ms = delay.count(); }

void WebBundle::spawn_update_check(std::string update_origin, PageSink to_page) {
  auto self = shared_from_this();
  try {
    std::thread([self, origin = std::move(update_origin), to_page = std::move(to_page)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(update_check_delay_ms.load()));
      CheckOutcome outcome;
      // Memory running out for a large file (or a library throwing) ends this
      // check, not the application; its leftovers go at the next launch.
      try {
        outcome = self->check_for_update(origin);
      } catch (const std::exception& e) {
        outcome = std::unexpected(std::string("stopped: ") + e.what());
      }
      report_outcome(*self, to_page, outcome);
    }).detach();
  } catch (const std::system_error& e) {
    fw::log::warn(kLogTarget, std::string("web bundle update check not started: ") + e.what());
  }
}

}  // namespace web_bundle
