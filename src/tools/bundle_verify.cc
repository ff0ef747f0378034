// ornix-bundle verify: a packed pair, or what an update origin serves (the
// live dry run), taken through the update check's own steps in the order a
// shell takes them, ending in what a shell serving a given build would do.
#include <cstdio>
#include <iostream>
#include <set>

#include "base/bridge_version.h"
#include "tools/bundle_tool.h"
#include "web_bundle/expiry.h"
#include "web_bundle/update.h"
#include "web_bundle/verify.h"

namespace bundle_tool {
namespace {

namespace fs = std::filesystem;
namespace wb = web_bundle;

// Options for one verify run, filled by verify before either mode starts. keys is a
// comma-separated list of base64 public keys. origin always holds a URL, the default one when
// --origin is absent. current is the build the pretended shell serves, and 0 stands for a shell
// with none. explicit_origin records whether --origin was given, because origin alone cannot tell.
struct Settings {
  std::string keys;
  std::string origin;
  std::uint64_t current = 0;
  bool explicit_origin = false;
};

// Wraps the printable form of text in double quotes, so that an empty version or one with leading
// or trailing spaces is visible in the output.
std::string quoted(const std::string& text) { return "\"" + printable(text) + "\""; }

// The signature, with a hint at the keys when it does not verify.
std::expected<wb::Manifest, std::string> check_signature(const wb::SignedManifest& envelope, const Settings& s) {
  // The result passes through untouched unless it fails with exactly the signature-mismatch text.
  // The test is on the message string, so a change to that text in verify_manifest would silently
  // drop the hint.
  auto manifest = wb::verify_manifest(envelope, s.keys);
  if (manifest || manifest.error() != "manifest signature does not verify") return manifest;
  // Collects the ids of the listed keys as "id1, id2". If the list does not parse, known stays
  // empty and the hint shows no ids.
  std::string known;
  if (auto keys = wb::parse_public_keys(s.keys)) {
    for (const auto& k : *keys) known += (known.empty() ? "" : ", ") + k.id;
  }
  std::string hint = manifest.error() + " (key ids checked: " + known;
  // key_id is optional in the envelope. Showing it lets the reader see whether the manifest names
  // a key that is absent from the list.
  if (envelope.key_id) hint += "; the manifest names key id " + *envelope.key_id;
  return std::unexpected(hint +
                         "). Give the public key of the signing key with --key, or pack again with the key "
                         "the shells know");
}

// Who the manifest is signed with, among the given keys.
std::string signer(const wb::SignedManifest& envelope, const std::string& keys) {
  // Tries each listed key on its own, re-encoding its raw bytes as base64 so that verify_manifest
  // gets a one-key list. The first key that verifies names the signer. The result is "?" when the
  // list does not parse or no key verifies, and there is one verification per key tried.
  auto list = wb::parse_public_keys(keys);
  if (!list) return "?";
  for (const auto& k : *list) {
    if (wb::verify_manifest(envelope, wb::base64_encode(k.raw))) return k.id;
  }
  return "?";
}

// duration_cast truncates toward zero. Below 48 hours the result is in hours, otherwise in whole
// days: 50 hours gives "in 2 days" and 47 gives "in 47 hours". A time already past gives negative
// hours, such as "in -3 hours".
std::string days_until(std::chrono::sys_seconds when) {
  const auto left = std::chrono::duration_cast<std::chrono::hours>(when - now()).count();
  if (left < 48) return "in " + std::to_string(left) + " hours";
  return "in " + std::to_string(left / 24) + " days";
}

// Prints the summary of a manifest that passed every earlier check. key_id comes from signer and
// may be "?".
void describe(const wb::Manifest& m, const std::string& url, const std::string& key_id) {
  std::cout << "ok: build " << m.build << " version " << quoted(m.version) << "\n"
            << "  url: " << printable(url) << "\n"
            << "  size: " << m.size << " bytes\n"
            << "  sha256: " << printable(m.sha256) << "\n"
            << "  minBridge: " << m.min_bridge << "\n"
            << "  expires: "
            << (m.expires ? printable(m.expires->text) + " (" + days_until(m.expires->at) + ")" : "never") << "\n"
            << "  rollout: " << m.rollout << "% of installations\n"
            << "  signed with key id: " << key_id << "\n";
  // This seven-day threshold only warns. Expired manifests were already refused by check_offer,
  // and a manifest without expires never warns.
  if (m.expires && m.expires->at - now() < std::chrono::days(7))
    warn("the manifest expires within a week; renew it with \"ornix-bundle resign\"");
}

// The verdict of a shell serving `current` on an offer whose archive checked out.
int verdict(const wb::Manifest& m, const Settings& s) {
  // Maps each judge_offer outcome to a message and an exit code. Only Take returns kOk with a
  // staging line, and only NotNewer and NeedsNewerBridge return kNothingToTake.
  const std::string shell = "a shell serving build " + std::to_string(s.current);
  // The facts are built from s.current alone, so the run stands for a shell with nothing staged,
  // rejected or bucketed, as the comment below says.
  switch (wb::judge_offer(m, wb::OfferFacts{s.current})) {
    case wb::Offer::Take:
      std::cout << shell << " stages build " << m.build << " for its next launch";
      // With rollout 25, for example, the line reads "when its rollout bucket (0 to 99) is below
      // 25", which is 25 of the 100 buckets.
      if (m.rollout < wb::kFullRollout) std::cout << " when its rollout bucket (0 to 99) is below " << m.rollout;
      std::cout << "\n";
      return kOk;
    case wb::Offer::NotNewer:
      std::cout << shell << " takes nothing: build " << m.build << " is not newer\n";
      // kNothingToTake is the status the help text gives as 3: a shell takes nothing, and this is
      // not a failure.
      return kNothingToTake;
    case wb::Offer::NeedsNewerBridge:
      std::cout << shell << " takes nothing: build " << m.build << " needs bridge " << m.min_bridge
                << " and this app has " << wb::kBridgeVersion << "; it waits for an app update\n";
      return kNothingToTake;
    case wb::Offer::TooLarge:
      // A TooLarge offer is reported with the same text that check_offer gives for an oversized
      // archive.
      return fail(*wb::archive_size_error(m.size));
    case wb::Offer::AlreadyStaged:
    case wb::Offer::OlderThanStaged:
    case wb::Offer::Rejected:
    case wb::Offer::NotRolledOut:
      break;  // a fresh shell has nothing staged, rejected or bucketed
  }
  return kOk;
}

// The checks a shell makes on an authentic manifest before any download.
std::optional<int> check_offer(const wb::Manifest& m) {
  // shells_require_expiry() picks the rule. The hint depends on the cause: with no expires field,
  // the fix is to add one, and otherwise the fix is to renew.
  if (auto expired =
          wb::expiry_error(m, now(), shells_require_expiry() ? wb::ExpiryRule::Required : wb::ExpiryRule::Optional)) {
    if (!m.expires) return fail(*expired + "; pack or resign it with --expires");
    return fail(*expired + "; renew it with \"ornix-bundle resign\" and upload it again");
  }
  // The size is checked before any download, so an archive over the shell's limit is refused
  // without being fetched or read.
  if (auto too_large = wb::archive_size_error(m.size)) return fail(*too_large);
  return std::nullopt;
}

// With an explicit origin, a packed build must be newer than the one the
// origin publishes now, or be that very build.
std::optional<int> compare_with_published(const wb::Manifest& m, const Settings& s) {
  // Uses its own fetcher. The published manifest is only parsed, not verified; only its build and
  // sha256 are compared. A network failure here ends the run, and the hint says how to skip the
  // comparison.
  auto fetcher = wb::make_curl_fetcher();
  auto answer = wb::fetch_signed_manifest(*fetcher, s.origin);
  if (!answer)
    return fail("cannot ask " + s.origin + " which build it publishes now: " + answer.error() +
                " (leave out --origin to check the files alone)");
  // The answer holds either a SignedManifest or, as verify_origin shows, a NoManifest. With no
  // manifest there is nothing to compare, so the check passes.
  const auto* envelope = std::get_if<wb::SignedManifest>(&*answer);
  if (envelope == nullptr) {
    std::cout << s.origin << " publishes no web bundle yet\n";
    return std::nullopt;
  }
  auto published = wb::parse_manifest(envelope->manifest);
  // A published manifest that cannot be parsed gives only a warning, and the packed build is not
  // compared against it.
  if (!published) {
    warn(s.origin + " publishes a manifest that shells cannot read (" + published.error() + ")");
    return std::nullopt;
  }
  // For example, if the origin publishes 120 and the packed build is 118, this fails and advises a
  // number above 120.
  if (published->build > m.build)
    return fail("build " + std::to_string(m.build) + " is older than build " + std::to_string(published->build) +
                ", which " + s.origin +
                " publishes now: shells that have it never go back. Publish this content "
                "under a build number above " +
                std::to_string(published->build));
  // The same number with a different digest fails. The same number with the same digest only
  // prints a note, because it is the same release uploaded again.
  if (published->build == m.build && published->sha256 != m.sha256)
    return fail(s.origin + " already publishes build " + std::to_string(m.build) +
                " with another archive: shells that took it would never fetch this one. Publish it under a new "
                "build number");
  if (published->build == m.build) std::cout << s.origin << " publishes this build already\n";
  return std::nullopt;
}

int verify_files(const Args& args, const Settings& s) {
  // Exactly two positional arguments exist, because verify calls this only when there are two.
  const std::string& envelope_path = args.positional[0];
  const std::string& archive_path = args.positional[1];
  auto envelope_text = wb::read_file(envelope_path);
  if (!envelope_text) {
    std::error_code ec;
    // A read failure is reworded to "does not exist" when the path is absent. The error_code
    // overload keeps exists from throwing.
    if (!fs::exists(envelope_path, ec)) return fail(envelope_path + " does not exist");
    return fail(envelope_path + ": " + envelope_text.error());
  }
  auto envelope = wb::parse_signed_manifest(*envelope_text);
  if (!envelope) return fail("manifest: " + envelope.error());
  auto manifest = check_signature(*envelope, s);
  if (!manifest) return fail(manifest.error());
  // The steps go in the shell's order: parse the envelope, check the signature, check expiry and
  // size, resolve the URL, then handle the archive. An earlier failure hides any later one.
  if (auto failed = check_offer(*manifest)) return *failed;
  // Resolves the manifest's url against the origin. The hint about --origin is added only when the
  // default origin was used.
  auto url = wb::archive_location(s.origin, manifest->url);
  if (!url)
    return fail(url.error() + " (url " + manifest->url + " against the update origin " + s.origin +
                (s.explicit_origin ? ")" : "; give --origin if the shells use another)"));
  // This is the only step in file mode that contacts the network, and it runs only with --origin.
  if (s.explicit_origin) {
    if (auto failed = compare_with_published(*manifest, s)) return *failed;
  }

  // The shell never reads more than the signed size allows.
  std::error_code ec;
  // The size on disk is compared before the archive is read, so a file larger than signed is never
  // loaded into memory.
  const auto archive_size = fs::file_size(archive_path, ec);
  if (ec) return fail(archive_path + ": " + ec.message());
  if (archive_size != manifest->size) return fail("archive does not match the signed manifest");
  auto archive_bytes = wb::read_file(archive_path);
  if (!archive_bytes) return fail(archive_path + ": " + archive_bytes.error());
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(archive_bytes->data()),
                                           archive_bytes->size());
  // A build for a newer bridge is checked as the shells that will take it do.
  const std::uint32_t bridge = std::max(manifest->min_bridge, wb::kBridgeVersion);
  if (auto staged = stage_as_shell(data, *manifest, bridge); !staged) return fail(staged.error());
  // Reached only after staging succeeded, so the summary describes an archive that unpacked and
  // matched.
  describe(*manifest, *url, signer(*envelope, s.keys));
  return verdict(*manifest, s);
}

// Every object the file list names is served and holds what its name says:
// the publisher uploaded the whole release.
std::optional<int> check_objects(wb::Fetcher& fetcher, const Settings& s, const wb::Manifest& m) {
  // Without a file list there are no objects to check, and the run goes on.
  if (!m.files) {
    std::cout << "  file list: none (every shell fetches the whole archive)\n";
    return std::nullopt;
  }
  auto fetched = wb::fetch_file_list(fetcher, s.origin, m);
  if (!fetched) return fail(fetched.error().text);
  auto objects = wb::objects_location(s.origin, m);
  if (!objects) return fail(objects.error());
  // Files with the same sha256 share one object, so each object is fetched once. distinct holds
  // pointers into fetched, which stays alive for the rest of the function.
  std::vector<const wb::ListedFile*> distinct;
  std::set<std::string> seen;
  for (const auto& f : fetched->list.files)
    if (seen.insert(f.sha256).second) distinct.push_back(&f);
  std::vector<wb::Request> requests;
  for (const auto* f : distinct)
    requests.push_back({*objects + wb::object_name(*f), static_cast<std::size_t>(f->stored_size) + 1});
  std::vector<std::string> problems;
  std::size_t other_bytes = 0;  // served, but not the bytes this list names
  std::uint64_t bytes = 0;
  // i indexes both requests and distinct. The callback answers false once 20 problems have been
  // collected.
  fetcher.get_all(requests, [&](std::size_t i, std::expected<wb::HttpResponse, wb::HttpFailure> got) {
    const wb::ListedFile& f = *distinct[i];
    if (!got) {
      problems.push_back("object " + wb::object_name(f) + " (" + f.path + "): " + got.error().text);
    } else if (auto content = wb::decode_object(f, got->body); !content) {
      problems.push_back(content.error() + " (" + f.path + "): the origin holds other bytes under this name");
      ++other_bytes;
    } else {
      // Sums the stored sizes of the objects that matched, for the final line.
      bytes += f.stored_size;
    }
    return problems.size() < 20;
  });
  if (!problems.empty()) {
    for (const auto& p : problems) note(p);
    // An upload of only the names the origin lacks never replaces an object
    // it holds, and a cache may hold the old bytes for a year.
    const std::string advice =
        other_bytes > 0 ? "; upload the objects folder, overwriting the objects named above (an upload of only the "
                          "names the origin lacks keeps them), purge any CDN's copies of them, then check again"
                        : "; upload the objects folder, then check again";
    // With 20 or more problems the count reads "20 or more", because collection stops there. An
    // example message is "3 of 57 objects are missing or wrong under …".
    return fail("the release is incomplete: " + std::to_string(problems.size()) +
                (problems.size() >= 20 ? " or more" : "") + " of " + std::to_string(distinct.size()) +
                " objects are missing or wrong under " + *objects + advice);
  }
  // The file count includes duplicate contents, and the object count is the deduplicated one.
  std::cout << "  file list: " << fetched->list.files.size() << " files; all " << distinct.size()
            << " objects served and matching (" << bytes << " bytes)\n";
  return std::nullopt;
}

// The live dry run fetches the manifest, checks signature, expiry and size, downloads and stages
// the archive, prints the summary, checks the objects, then gives the verdict. Each step returns
// at its first failure.
int verify_origin(const Settings& s) {
  auto fetcher = wb::make_curl_fetcher();
  const std::string manifest_url = wb::manifest_url(s.origin);
  auto answer = wb::fetch_signed_manifest(*fetcher, s.origin);
  if (!answer) return fail(answer.error() + " (" + manifest_url + ")");
  // A missing manifest (404) or one served with a non-JSON media type is reported as
  // kNothingToTake, not as a failure.
  if (const auto* none = std::get_if<wb::NoManifest>(&*answer)) {
    if (none->why == wb::NoManifest::Why::NotFound)
      std::cout << manifest_url << " is not there (404): shells take nothing\n";
    else
      std::cout << manifest_url << " is served as " << printable(none->media_type)
                << ", not JSON: shells take it for a page and take nothing; serve it as application/json\n";
    return kNothingToTake;
  }
  // Past the NoManifest branch the variant holds a SignedManifest.
  const auto& envelope = std::get<wb::SignedManifest>(*answer);
  auto manifest = check_signature(envelope, s);
  if (!manifest) return fail(manifest.error());
  if (auto failed = check_offer(*manifest)) return *failed;
  auto url = wb::archive_location(s.origin, manifest->url);
  if (!url) return fail(url.error() + " (url " + manifest->url + ")");
  // The manifest's size goes to download_archive, so the download is checked against the signed
  // size.
  auto archive = wb::download_archive(*fetcher, *url, manifest->size);
  if (!archive) return fail(archive.error().text);
  const std::uint32_t bridge = std::max(manifest->min_bridge, wb::kBridgeVersion);
  if (auto staged = stage_as_shell(*archive, *manifest, bridge); !staged) return fail(staged.error());
  describe(*manifest, *url, signer(envelope, s.keys));
  // The objects are checked after describe, so the summary is printed even when objects are
  // missing.
  if (auto failed = check_objects(*fetcher, s, *manifest)) return *failed;
  return verdict(*manifest, s);
}

}  // namespace

// Builds Settings from the options, then chooses the mode by the number of positional arguments.
int verify(const Args& args) {
  Settings s;
  s.keys = default_public_keys();
  // Remembers which flag supplied the keys, so the error at 273 names the one the user typed.
  std::string option = "--key";
  if (const auto* keys = args.value("key")) s.keys = *keys;
  if (const auto* keys = args.value("public-key")) {
    // The conflict is caught in this branch because --key, if present, was already applied above.
    if (args.value("key") != nullptr) return usage_error("give --key or --public-key, not both", "verify");
    s.keys = *keys;
    option = "--public-key";
  }
  // The key list is validated once here, the default list included, so both modes start with keys
  // that parse.
  if (!wb::parse_public_keys(s.keys))
    return usage_error(option + " " + s.keys + ": give public keys (base64 of 32 bytes), separated by commas",
                       "verify");
  s.explicit_origin = args.value("origin") != nullptr;
  s.origin = s.explicit_origin ? *args.value("origin") : default_origin();
  if (const auto* current = args.value("current")) {
    // A bad --current is a usage error, which the help gives as exit status 2.
    auto n = parse_build_number(*current);
    if (!n) return usage_error(n.error(), "verify");
    s.current = *n;
  }
  if (args.positional.size() == 2) return verify_files(args, s);
  if (args.positional.empty()) {
    if (!s.explicit_origin)
      return usage_error("verify needs the manifest and the archive, or --origin URL for the live dry run", "verify");
    return verify_origin(s);
  }
  return usage_error("verify takes web-bundle.json and the archive, or no files with --origin", "verify");
}

}  // namespace bundle_tool
