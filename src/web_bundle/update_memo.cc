/*
 * Keeps the update check's memo, a small JSON record in the bundles directory, and reads the
 * origin's retry wait out of it. parse_update_memo and format_update_memo convert between the
 * record and its JSON text, and the read and write functions put that text on disk. A read that
 * finds no file, or text that does not parse, gives an empty memo. Writing an empty memo deletes
 * the file instead. waiting_until and asked_to_wait deal only with the two wait fields, which hold
 * Unix seconds.
 */
#include "web_bundle/update_memo.h"

#include "framework/json.h"
#include "web_bundle/disk.h"
#include "web_bundle/record_reader.h"
#include "web_bundle/records.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {
namespace {

using record::Fields;

// The body of a manifest with its JSON escapes, and the rest.
constexpr std::uint64_t kMaxMemoBytes = 8 * kMaxManifestBytes;

// Times before the epoch become 0, so the unsigned seconds stored in the memo never wrap.
std::uint64_t seconds_of(std::chrono::sys_seconds t) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, t.time_since_epoch().count()));
}

}  // namespace

// Only manifestUrl is required. Any error from a lookup or a type check returns at once through
// ORNIX_TRY, and no partial memo is returned.
std::expected<UpdateMemo, std::string> parse_update_memo(std::string_view text) {
  auto parsed = ORNIX_TRY(record::parse_object(text, "UpdateMemo"));
  const Fields f(parsed.json, parsed.duplicates);
  UpdateMemo memo;
  auto url = ORNIX_TRY(f.required<std::string>("manifestUrl", [&](auto k, auto& x) { return f.string(k, x); }));
  memo.manifest_url = std::move(url);
  // The three optional string members share one loop by pointing at the memo field each key fills.
  for (auto [key, field] : {std::pair{"etag", &memo.etag}, std::pair{"lastModified", &memo.last_modified},
                            std::pair{"envelope", &memo.envelope}}) {
    auto v = ORNIX_TRY(f.find(key));
    // A missing key and an explicit null both leave the field empty.
    if (v == nullptr || v->is_null()) continue;
    auto s = ORNIX_TRY(f.string(key, *v));
    *field = std::move(s);
  }
  auto wait_until = ORNIX_TRY(f.optional_u64("waitUntil"));
  auto wait_noted = ORNIX_TRY(f.optional_u64("waitNoted"));
  memo.wait_until = wait_until;
  memo.wait_noted = wait_noted;
  return memo;
}

// Writes only the members that are set, in a fixed order, indented by two spaces. Non-ASCII text
// is kept as it is, and invalid UTF-8 is replaced rather than throwing.
std::string format_update_memo(const UpdateMemo& memo) {
  fw::OrderedJson j;
  j["manifestUrl"] = memo.manifest_url;
  if (memo.etag) j["etag"] = *memo.etag;
  if (memo.last_modified) j["lastModified"] = *memo.last_modified;
  if (memo.envelope) j["envelope"] = *memo.envelope;
  if (memo.wait_until) j["waitUntil"] = *memo.wait_until;
  if (memo.wait_noted) j["waitNoted"] = *memo.wait_noted;
  return j.dump(2, ' ', false, fw::Json::error_handler_t::replace);
}

// The read is bounded by kMaxMemoBytes. A missing file gives an empty memo, and so does text that
// does not parse. Only a failure from read_record itself becomes an error.
std::expected<UpdateMemo, std::string> read_update_memo_file(const std::filesystem::path& bundles_dir) {
  auto text = ORNIX_TRY(read_record(bundles_dir / kUpdateMemoFile, kMaxMemoBytes));
  if (!text) return UpdateMemo{};
  auto memo = parse_update_memo(*text);
  return memo ? std::move(*memo) : UpdateMemo{};
}

UpdateMemo read_update_memo(const std::filesystem::path& bundles_dir) {
  return read_update_memo_file(bundles_dir).value_or(UpdateMemo{});
}

// A failed durable replace may leave the temporary file behind, so it is removed before the error
// is returned.
std::expected<void, std::string> write_update_memo(const std::filesystem::path& bundles_dir, const UpdateMemo& memo) {
  // Nothing worth keeping: no file, rather than one that says nothing.
  if (memo == UpdateMemo{}) {
    std::error_code ec;
    std::filesystem::remove(bundles_dir / kUpdateMemoFile, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  auto written = replace_file_durably(bundles_dir, kUpdateMemoFile, kUpdateMemoTempFile, format_update_memo(memo));
  if (!written) {
    std::error_code ec;
    std::filesystem::remove(bundles_dir / kUpdateMemoTempFile, ec);
  }
  return written;
}

// Example with wait_noted 1000 and wait_until 1600: now 1200 gives 1600, now 900 gives nothing
// because the clock went back, and now 1600 gives nothing because the wait is over. A span over
// kMaxRetryWait (604800 seconds) is ignored.
std::optional<std::chrono::sys_seconds> waiting_until(const UpdateMemo& memo, std::chrono::sys_seconds now) {
  if (!memo.wait_until || !memo.wait_noted) return std::nullopt;
  const std::uint64_t at = seconds_of(now);
  if (at < *memo.wait_noted) return std::nullopt;  // the clock went back since
  if (*memo.wait_until < *memo.wait_noted ||
      *memo.wait_until - *memo.wait_noted > static_cast<std::uint64_t>(std::chrono::seconds(kMaxRetryWait).count()))
    return std::nullopt;
  if (at >= *memo.wait_until) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(*memo.wait_until)));
}

// Negative waits clamp to 0. Example: now 1000 with a ten-day wait gives wait_until 1000 + 604800.
UpdateMemo asked_to_wait(UpdateMemo memo, std::chrono::sys_seconds now, std::chrono::seconds wait) {
  const auto capped = std::clamp(wait, std::chrono::seconds(0), std::chrono::seconds(kMaxRetryWait));
  memo.wait_noted = seconds_of(now);
  memo.wait_until = seconds_of(now + capped);
  return memo;
}

}  // namespace web_bundle
