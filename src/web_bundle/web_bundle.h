// The store of web builds: which build this process serves, the persisted
// state across launches, and the background update check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bridge_version.h"
#include "base/build_settings.h"
#include "framework/app.h"
#include "web_bundle/differential.h"
#include "web_bundle/expiry.h"
#include "web_bundle/fetch.h"
#include "web_bundle/records.h"

namespace web_bundle {

inline constexpr std::string_view kLogTarget = "ornix_chat_lib::web_bundle";
// The bridge version this shell speaks; a manifest needing more is not taken.
using ::kBridgeVersion;
inline constexpr std::uint64_t kMaxArchiveBytes = 150ULL * 1024 * 1024;
// A signed manifest is a few hundred bytes; a body beyond this is no manifest
// and is neither held nor parsed.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::string_view kManifestPath = "/native/web-bundle.json";
inline constexpr std::string_view kBundlesDirName = "web-bundles";
inline constexpr std::chrono::seconds kUpdateCheckDelay{3};
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{300};

// What one update check came to: an error text; nothing to take; or the
// build that was staged for the next launch.
using CheckOutcome = std::expected<std::optional<BuildInfo>, std::string>;

// Why the differential path did not stage a build: no build here whose files
// are known, fetching the lacking files would cost no less than the archive
// (`text` says so), or it failed (`text` says how); the last two fall back
// to the archive, unless the origin asked to wait (`retry_after`), which
// ends the check.
struct DifferentialMiss {
  enum class Why : unsigned char { NoBase, NotWorth, Failed };
  Why why = Why::NoBase;
  std::string text;
  std::optional<std::chrono::seconds> retry_after;
};

// Runs a script in the page of the main window once that page can receive it.
using PageSink = std::function<void(std::string script)>;

// The downloaded build this process serves.
struct ServedBuild {
  BuildInfo info;
  std::filesystem::path dir;
};

// A value written once and then read without a lock.
template <typename T>
class SetOnce {
 public:
  // False when a value was already set.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_ = std::move(value);
    ready_.store(true, std::memory_order_release);
    return true;
  }
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

class WebBundle : public std::enable_shared_from_this<WebBundle> {
 public:
  // `manifest_public_keys`: the publisher's Ed25519 keys, each base64 of 32
  // bytes, separated by commas or white space. `expiry`: whether a manifest
  // must carry `expires`.
  explicit WebBundle(std::string manifest_public_keys = {}, ExpiryRule expiry = ExpiryRule::Optional);

  // "N (update)" or "N (embedded)", or nothing.
  std::optional<std::string> active_build() const;
  // The build served now: the downloaded one, else the built-in one, else 0.
  std::uint64_t current_build() const;
  std::optional<ServedBuild> current() const;

  // Starts the one update check of this launch on its own thread; returns at
  // once. A staged build is announced to the page through `to_page`.
  void spawn_update_check(std::string update_origin, PageSink to_page);
  CheckOutcome check_for_update(const std::string& update_origin, const HttpOptions& http = {});
  CheckOutcome check_for_update(const std::string& update_origin, Fetcher& fetcher);
  // Checks downloaded bytes against a verified manifest, unpacks and stages
  // them. `bridge`: the bridge version the build may need at most.
  CheckOutcome stage_archive(std::span<const std::uint8_t> archive, const Manifest& manifest,
                             std::uint32_t bridge = kBridgeVersion);

  // Fetches the file list the manifest names and stages the build from the
  // files of the builds at hand plus the objects they lack. Nothing is left
  // behind on failure.
  std::expected<void, DifferentialMiss> stage_differential(Fetcher& fetcher, const std::string& update_origin,
                                                           const Manifest& manifest,
                                                           std::uint32_t bridge = kBridgeVersion);
  // The builds whose files are known, best first: the served one, the
  // confirmed one, the built-in one.
  std::vector<Base> bases() const;
  // The downloaded builds that may serve as bases (each with an index on
  // the disk, not yet read), best first.
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> base_folders() const;
  // `folders` with their indexes read, then the built-in build.
  std::vector<Base> read_bases(const std::vector<std::pair<std::uint64_t, std::filesystem::path>>& folders) const;
  // The built-in build's list, and how to read its files (from any thread).
  void set_builtin_files(FileList list,
                         std::function<std::optional<std::vector<std::uint8_t>>(const std::string&)> read);

  // Chooses the build of this launch; once per process, before the first page.
  void select_at_launch(const std::filesystem::path& bundles_dir);
  // Writes the state file; a failure is logged and otherwise ignored. True
  // when the file now holds `state`.
  bool save_state(const State& state) const;
  // Records the build being tried as confirmed, after its page rendered.
  void confirm_boot();
  // The build this launch's selection rejected for never rendering, if any.
  std::optional<std::uint64_t> rejected_at_launch() const;

  State state() const;
  const std::filesystem::path* bundles_dir() const { return bundles_dir_.get(); }
  void set_embedded(std::optional<BuildInfo> info) { embedded_.set(std::move(info)); }
  std::uint64_t embedded_build() const;
  const std::string& public_key() const { return public_key_; }

 private:
  // The build's description and directory when it may be served.
  static std::optional<ServedBuild> candidate(const std::filesystem::path& bundles, const State& state,
                                              std::uint64_t build, std::uint64_t embedded);
  // Steps the state to the build this launch serves (none: the built-in one).
  static std::optional<ServedBuild> choose(const std::filesystem::path& bundles, State& state, std::uint64_t embedded);
  // The highest build the state names (served, staged or confirmed).
  std::optional<std::uint64_t> newest_kept_build() const;
  // An empty working folder for build `build`: "<build>.partial", leftovers removed.
  std::expected<std::filesystem::path, std::string> fresh_work_dir(std::uint64_t build) const;
  // The end of every staging: the build's files checked, flushed, moved into
  // place, and the state told. Errors as stage_archive's.
  CheckOutcome finish_staging(const std::filesystem::path& work, const Manifest& manifest, std::uint32_t bridge);

  const std::string public_key_;
  const ExpiryRule expiry_rule_;
  SetOnce<std::filesystem::path> bundles_dir_;
  SetOnce<std::optional<BuildInfo>> embedded_;
  mutable std::mutex state_mutex_;
  State state_;
  mutable std::shared_mutex current_mutex_;
  std::optional<ServedBuild> current_;
  SetOnce<std::uint64_t> rejected_at_launch_;
  SetOnce<Base> builtin_;
};

// The description of the build in `dir` when it is build `build`, has its
// "index.html" and needs no newer bridge than `bridge`.
std::optional<BuildInfo> usable_build(const std::filesystem::path& dir, std::uint64_t build,
                                      std::uint32_t bridge = kBridgeVersion);

// Logs what the update check came to and, for a staged build, tells the page.
void report_outcome(const WebBundle& bundle, const PageSink& to_page, const CheckOutcome& outcome);
// The script that dispatches "ornix:web-bundle-staged" with the build's details.
std::string staged_event_script(const BuildInfo& info);
// The script that dispatches "ornix:web-bundle-rejected" with `{build}`.
std::string rejected_event_script(std::uint64_t build);

// Puts the bundle asset provider in front of the built-in assets, checking
// updates with the build's publisher keys and expiry rule.
std::shared_ptr<WebBundle> install(fw::Context& context, const BuildSettings& settings);

void native_web_ready(WebBundle& bundle, std::string_view href);

// Test executables only: the wait before the update check.
void testing_set_update_check_delay(std::chrono::milliseconds delay);

}  // namespace web_bundle
