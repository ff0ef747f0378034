// The steps of the update check in the order the check takes them. The
// shell's check (WebBundle::check_for_update) and the publisher's live dry
// run (ornix-bundle verify --origin) both go through these, so a publisher
// sees what every shell will see.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web_bundle/fetch.h"
#include "web_bundle/file_list.h"
#include "web_bundle/records.h"
#include "web_bundle/update_memo.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {

// The origin with every trailing "/" removed, followed by kManifestPath.
std::string manifest_url(std::string_view origin);

// An answer that the check takes as "nothing published".
struct NoManifest {
  enum class Why : unsigned char { NotFound, NotJson };
  Why why = Why::NotFound;
  std::string media_type;  // as served (NotJson)
};
using ManifestAnswer = std::variant<NoManifest, SignedManifest>;

// GETs the manifest URL: a 404, or a media type without "json", publishes
// nothing; any other failure, or a body that is no signed manifest, is an
// error "manifest: " and the client's or the reader's text ("larger than
// 1048576 bytes" for a body above kMaxManifestBytes, which is read no further).
std::expected<ManifestAnswer, std::string> fetch_signed_manifest(Fetcher& fetcher, std::string_view origin);

// A manifest response as the check keeps it.
struct PublishedManifest {
  SignedManifest envelope;
  std::string body;  // as served (or as kept, when unchanged)
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool unchanged = false;  // answered 304: the body is the one `memo` kept
};
using ManifestResponse = std::variant<NoManifest, PublishedManifest>;
// The same, asking whether the manifest `memo` kept for this URL changed
// (If-None-Match, If-Modified-Since); a 304 answers with that body.
std::expected<ManifestResponse, OriginFailure> fetch_manifest(Fetcher& fetcher, std::string_view origin,
                                                              const UpdateMemo* memo);
// The validators and body to keep after accepting `published` (no body is
// kept without a validator to ask with).
UpdateMemo memo_after(const std::string& manifest_url, const PublishedManifest& published);

// What the check makes of an authentic, unexpired offer, in the order it asks.
enum class Offer : unsigned char {
  Take,
  NotNewer,          // not above the build served now
  AlreadyStaged,     // waits for the next launch already
  OlderThanStaged,   // a newer build waits for the next launch: builds only move forward
  Rejected,          // failed to confirm before; never again
  NeedsNewerBridge,  // for a later version of the app
  TooLarge,          // the archive is above kMaxArchiveBytes
  NotRolledOut,      // offered to a share of installations that leaves this one out
};
struct OfferFacts {
  std::uint64_t served = 0;             // the build served now
  std::optional<std::uint64_t> staged;  // waiting for the next launch
  bool rejected = false;                // the offered build was rejected before
  std::uint32_t bucket = 0;             // this installation's rollout bucket
};
Offer judge_offer(const Manifest& offer, const OfferFacts& facts);

// "archive too large (<size> bytes)" above the cap, else nothing; the
// publisher's tool refuses with the same text.
std::optional<std::string> archive_size_error(std::uint64_t size);

// The manifest's `url` resolved against the origin (RFC 3986), which must
// keep it on the origin and under the origin's path. Errors: "archive url: "
// and the parser's text, "archive must be served from the web origin".
std::expected<std::string, std::string> archive_location(std::string_view origin, std::string_view url);

// The file list a manifest names, fetched from the origin and checked
// against the signed size and digest before it is read. Errors: "file list
// too large (<size> bytes)", "file list: " and the URL's, client's or
// reader's text, "file list does not match the signed manifest", "file list
// is of build <n>"; with the wait the origin asked for, if it did.
struct FetchedFileList {
  FileList list;
  std::string text;  // as served
};
std::expected<FetchedFileList, OriginFailure> fetch_file_list(Fetcher& fetcher, std::string_view origin,
                                                              const Manifest& manifest);
// The URL of the objects folder the manifest names (on the origin, like the archive).
std::expected<std::string, std::string> objects_location(std::string_view origin, const Manifest& manifest);

// The archive's bytes: room for `size` reserved, and never more than `size`
// plus one bytes read (at most kMaxArchiveBytes + 1), enough to tell a longer
// body. Error: "archive: " and the client's text, with the wait the origin
// asked for, if it did.
std::expected<std::vector<std::uint8_t>, OriginFailure> download_archive(Fetcher& fetcher, const std::string& url,
                                                                         std::uint64_t size);

}  // namespace web_bundle
