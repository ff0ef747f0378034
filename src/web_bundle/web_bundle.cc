// The store's state machine across launches: the choice of the build at
// launch with its launch count and rejection, the clean-up of directories no
// longer named, staging a verified archive and the confirmation of a render.
#include "web_bundle/web_bundle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include "framework/log.h"
#include "framework/try.h"
#include "web_bundle/disk.h"
#include "web_bundle/unpack.h"
#include "web_bundle/update.h"
#include "web_bundle/verify.h"

namespace web_bundle {
namespace {

namespace fs = std::filesystem;

bool contains(const std::vector<std::uint64_t>& list, std::uint64_t n) {
  return std::ranges::find(list, n) != list.end();
}

// The error_code overload makes a missing or unreadable path read as false rather than throw.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Errors are ignored where a leftover does no harm: the launch clean-up and
// the next staging of the same build remove it again.
void discard_tree(const fs::path& path) { (void)remove_tree(path); }

// Removes any old index, then creates the file with "x", so fopen fails if the file exists. Errors
// carry the path and errno text. fclose is checked because buffered data is written when the file
// closes.
std::expected<void, std::string> write_index(const fs::path& work, std::string_view text) {
  const fs::path path = work / kBuildIndexFile;
  (void)remove_tree(path);
  std::FILE* f = std::fopen(path.c_str(), "wxe");
  if (f == nullptr) return std::unexpected(path.string() + ": " + std::strerror(errno));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return std::unexpected(path.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

WebBundle::WebBundle(std::string manifest_public_keys, ExpiryRule expiry)
    : public_key_(std::move(manifest_public_keys)), expiry_rule_(expiry) {}

// Stays empty unless select_at_launch rejected a build.
std::optional<std::uint64_t> WebBundle::rejected_at_launch() const {
  const auto* build = rejected_at_launch_.get();
  return build != nullptr ? std::optional<std::uint64_t>(*build) : std::nullopt;
}

// Returns 0 when set_embedded was never called, or was called with nothing.
std::uint64_t WebBundle::embedded_build() const {
  const auto* embedded = embedded_.get();
  return embedded != nullptr && embedded->has_value() ? (*embedded)->build : 0;
}

// A downloaded build takes precedence. The lock is released before reading embedded_, which
// SetOnce reads without one.
std::optional<std::string> WebBundle::active_build() const {
  {
    std::shared_lock lock(current_mutex_);
    if (current_) return std::to_string(current_->info.build) + " (update)";
  }
  const auto* embedded = embedded_.get();
  if (embedded != nullptr && embedded->has_value()) return std::to_string((*embedded)->build) + " (embedded)";
  return std::nullopt;
}

std::uint64_t WebBundle::current_build() const {
  {
    std::shared_lock lock(current_mutex_);
    if (current_) return current_->info.build;
  }
  return embedded_build();
}

std::optional<ServedBuild> WebBundle::current() const {
  std::shared_lock lock(current_mutex_);
  return current_;
}

State WebBundle::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

// Returns false without a directory, which is the case until select_at_launch has read the state
// file.
bool WebBundle::save_state(const State& state) const {
  const auto* dir = bundles_dir();
  if (dir == nullptr) return false;
  if (auto written = write_state(*dir, state); !written) {
    fw::log::error(kLogTarget, "could not save web bundle state: " + written.error());
    return false;
  }
  return true;
}

// A build qualifies only if it is newer than the built-in one, not rejected, and its folder is
// usable. With embedded 40, build 40 is refused.
std::optional<ServedBuild> WebBundle::candidate(const fs::path& bundles, const State& state, std::uint64_t build,
                                                std::uint64_t embedded) {
  if (build <= embedded) return std::nullopt;
  if (contains(state.rejected, build)) return std::nullopt;
  const fs::path dir = bundles / std::to_string(build);
  auto info = usable_build(dir, build);
  if (!info) return std::nullopt;
  return ServedBuild{std::move(*info), dir};
}

// A build file without min_bridge counts as needing bridge 0, so any shell takes it.
std::optional<BuildInfo> usable_build(const fs::path& dir, std::uint64_t build, std::uint32_t bridge) {
  auto file = read_build_file(dir);
  if (!file || file->info.build != build) return std::nullopt;
  // A build made for a newer shell, kept from before a downgrade of the app.
  if (file->min_bridge.value_or(0) > bridge) return std::nullopt;
  if (!regular_file_at(dir / "index.html")) return std::nullopt;
  return std::move(file->info);
}

// Tries staged, then active, then confirmed, and the first usable build wins. A build chosen again
// while still booting counts another attempt. For example, booting {7,1} and chosen 7 becomes
// {7,2}, and the next launch rejects 7 because its attempts exceed 1. So a build is served at most
// twice unconfirmed.
std::optional<ServedBuild> WebBundle::choose(const fs::path& bundles, State& s, std::uint64_t embedded) {
  auto check = [&](std::uint64_t build) { return candidate(bundles, s, build, embedded); };
  std::optional<ServedBuild> chosen;
  for (const auto& option : {s.staged, s.active, s.confirmed}) {
    if (!option) continue;
    chosen = check(*option);
    if (chosen) break;
  }
  // Checked separately because the loop may stop before it reaches the confirmed build.
  if (s.confirmed && !check(*s.confirmed)) s.confirmed.reset();

  // With no candidate the built-in build is served, so nothing is booting.
  if (!chosen) {
    s.booting.reset();
    s.active.reset();
  } else {
    const std::uint64_t c = chosen->info.build;
    const std::uint32_t attempts = s.booting && s.booting->build == c ? s.booting->attempts + 1 : 1;
    s.booting = Boot{c, attempts};
    s.active = c;
  }
  // Cleared in every case: a staged build has either become active or proved unusable.
  s.staged.reset();
  return chosen;
}

void WebBundle::select_at_launch(const fs::path& dir) {
  auto read = read_state_file(dir);
  if (!read) {
    // Saving now would replace a state that may list rejected builds; run as
    // without a data directory until a launch can read it.
    fw::log::error(kLogTarget, "web bundles disabled: " + read.error() + "; it is left as it is");
    return;
  }
  // Set only after the state file was read. Until then, save_state and fresh_work_dir refuse to
  // work.
  bundles_dir_.set(dir);
  State s = std::move(*read);

  if (s.booting && s.booting->attempts > 1) {
    const std::uint64_t bad = s.booting->build;
    fw::log::warn(kLogTarget, "web bundle " + std::to_string(bad) + " never rendered, rejecting it");
    s.rejected.push_back(bad);
    rejected_at_launch_.set(bad);
    s.booting.reset();
    // The bad build is cleared from every field, so the clean-up below no longer keeps its folder.
    for (auto* field : {&s.active, &s.staged, &s.confirmed})
      if (*field == bad) field->reset();
  }

  const std::uint64_t embedded = embedded_build();
  const State before = s;
  std::optional<ServedBuild> chosen = choose(dir, s, embedded);
  // This happens when the launch count could not be saved and the chosen build is not the
  // confirmed one. The second choose starts from `before` without staged or active, so it can only
  // pick the confirmed build or none. The untried build is put back as staged, which keeps its
  // folder for a later launch.
  if (!save_state(s) && chosen && before.confirmed != chosen->info.build) {
    // The launch count is what rejects a build that never renders: a build
    // whose count cannot be written down could be served unconfirmed for
    // ever. It waits, staged, for a launch that can count it, and so does
    // any other unconfirmed build: only the confirmed one is served.
    const std::uint64_t untried = chosen->info.build;
    fw::log::warn(kLogTarget,
                  "web bundle " + std::to_string(untried) + " not served, its launch could not be recorded");
    s = before;
    s.staged.reset();
    s.active.reset();
    chosen = choose(dir, s, embedded);
    s.staged = untried;
  }
  // choose sets booting whenever it returns a build, so the dereference holds.
  if (chosen)
    fw::log::info(kLogTarget, "serving web bundle " + std::to_string(chosen->info.build) + " (launch " +
                                  std::to_string(s.booting->attempts) + " before confirmation)");
  {
    std::lock_guard lock(state_mutex_);
    state_ = s;
  }
  {
    std::unique_lock lock(current_mutex_);
    current_ = std::move(chosen);
  }

  // Only folders the state names survive. With keep {"12","13"}, folders "11" and "13.partial" are
  // removed. Regular files such as the state file are left, because only directories are
  // discarded.
  std::set<std::string> keep;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& n : {state_.active, state_.staged, state_.confirmed})
      if (n) keep.insert(std::to_string(*n));
  }
  // Build directories are named by decimal numbers, so a name that is not
  // valid text can never be kept.
  for_each_entry(dir, [&](const std::string& name, EntryKind kind) {
    if (kind == EntryKind::Directory && !keep.contains(name)) discard_tree(dir / name);
  });
}

// Returns nothing when the state names no build.
std::optional<std::uint64_t> WebBundle::newest_kept_build() const {
  std::lock_guard lock(state_mutex_);
  std::optional<std::uint64_t> newest;
  for (const auto& n : {state_.active, state_.staged, state_.confirmed})
    if (n && (!newest || *n > *newest)) newest = n;
  return newest;
}

// Only a booting build is confirmed. After the first call booting is empty, so repeated calls do
// nothing. The state is saved under the same lock.
void WebBundle::confirm_boot() {
  std::lock_guard lock(state_mutex_);
  if (!state_.booting) return;
  const std::uint64_t build = state_.booting->build;
  state_.booting.reset();
  state_.confirmed = build;
  save_state(state_);
  fw::log::info(kLogTarget, "web bundle " + std::to_string(build) + " confirmed");
}

// Fails when there is no bundles directory. create_directory returns false without an error when
// the folder already exists, and that case is turned into file_exists.
std::expected<fs::path, std::string> WebBundle::fresh_work_dir(std::uint64_t build) const {
  const auto* dir = bundles_dir();
  if (dir == nullptr) return std::unexpected("no web bundle directory");
  const fs::path work = *dir / (std::to_string(build) + ".partial");
  // Never build into the leftovers of an earlier attempt.
  ORNIX_TRY(remove_tree(work));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (!fs::create_directory(work, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec) return std::unexpected(ec.message());
  return work;
}

// The bytes are matched against the signed manifest before anything touches the disk. The archive
// is then unpacked into "<build>.partial", checked, given its index on a best-effort basis, and
// handed to finish_staging.
CheckOutcome WebBundle::stage_archive(std::span<const std::uint8_t> archive, const Manifest& manifest,
                                      std::uint32_t bridge) {
  if (!archive_matches(archive, manifest)) return std::unexpected("archive does not match the signed manifest");
  const fs::path work = ORNIX_TRY(fresh_work_dir(manifest.build));
  if (auto unpacked = unpack(archive, work); !unpacked) {
    discard_tree(work);
    return std::unexpected("unpack: " + unpacked.error());
  }
  if (!read_build_info(work)) return std::unexpected("bundle has no native-build.json");
  if (!usable_build(work, manifest.build, bridge)) {
    discard_tree(work);
    return std::unexpected("bundle content does not match the manifest");
  }
  // The index that lets a later update take this build's files. Without it
  // the build is served all the same; only that update fetches more.
  if (auto list = list_build_dir(work, manifest.build)) (void)write_index(work, format_file_list(*list));
  return finish_staging(work, manifest, bridge);
}

// Refuses any build not above the newest kept one. With 12 confirmed and 13 staged, 13 is refused
// and 14 is accepted, replacing 13 as staged; the next launch's clean-up then deletes folder 13.
// The checks run again here because stage_differential comes straight to this method.
CheckOutcome WebBundle::finish_staging(const fs::path& work, const Manifest& manifest, std::uint32_t bridge) {
  // Builds only move forward: the folder of a build the state keeps is never
  // replaced, and a staged build only gives way to a newer one (the launch
  // clean-up deletes whatever the state no longer names).
  if (auto kept = newest_kept_build(); kept && manifest.build <= *kept) {
    discard_tree(work);
    return std::unexpected("web bundle " + std::to_string(manifest.build) + " is not newer than build " +
                           std::to_string(*kept) + ", which is kept");
  }
  if (!read_build_info(work)) return std::unexpected("bundle has no native-build.json");
  if (!usable_build(work, manifest.build, bridge)) {
    discard_tree(work);
    return std::unexpected("bundle content does not match the manifest");
  }
  // Both callers obtained `work` from fresh_work_dir, which fails without a bundles directory.
  const fs::path& dir = *bundles_dir();
  const fs::path final_dir = dir / std::to_string(manifest.build);
  // The state may name the build only once its files are on the disk: a power
  // cut could otherwise leave it staged with empty files, served blank twice
  // and rejected for good.
  ORNIX_TRY(flush_file_system(work));
  // A folder of this number that the state does not name is removed, so the rename does not land
  // on an existing folder.
  discard_tree(final_dir);
  std::error_code ec;
  fs::rename(work, final_dir, ec);
  if (ec) return std::unexpected(ec.message());
  // The directory is flushed after the rename so the move itself survives a power cut.
  ORNIX_TRY(flush_directory(dir));

  {
    std::lock_guard lock(state_mutex_);
    // The state names the build only after its files and the move have been flushed.
    state_.staged = manifest.build;
    save_state(state_);
  }
  return std::optional<BuildInfo>(BuildInfo{manifest.build, manifest.version});
}

void WebBundle::set_builtin_files(FileList list,
                                  std::function<std::optional<std::vector<std::uint8_t>>(const std::string&)> read) {
  builtin_.set(Base{"the built-in build", std::move(list), {}, std::move(read)});
}

// The served build comes first, then the confirmed one. A folder already listed is skipped by
// path, and only folders holding an index file are listed.
std::vector<std::pair<std::uint64_t, fs::path>> WebBundle::base_folders() const {
  std::vector<std::pair<std::uint64_t, fs::path>> out;
  auto add = [&](std::uint64_t build, const fs::path& dir) {
    for (const auto& [_, known] : out)
      if (known == dir) return;
    if (regular_file_at(dir / kBuildIndexFile)) out.emplace_back(build, dir);
  };
  if (auto served = current()) add(served->info.build, served->dir);
  const auto* dir = bundles_dir();
  std::optional<std::uint64_t> confirmed;
  {
    std::lock_guard lock(state_mutex_);
    confirmed = state_.confirmed;
  }
  if (dir != nullptr && confirmed) add(*confirmed, *dir / std::to_string(*confirmed));
  return out;
}

// Folders whose index cannot be read are dropped. The built-in build always comes last.
std::vector<Base> WebBundle::read_bases(const std::vector<std::pair<std::uint64_t, fs::path>>& folders) const {
  std::vector<Base> out;
  for (const auto& [build, dir] : folders)
    if (auto list = read_build_index(dir, build))
      out.push_back({"build " + std::to_string(build), std::move(*list), dir, {}});
  if (const auto* builtin = builtin_.get()) out.push_back(*builtin);
  return out;
}

std::vector<Base> WebBundle::bases() const { return read_bases(base_folders()); }

// Returns a NoBase miss when the manifest lists no files or no base exists. Otherwise it fetches
// the file list while the bases are read, plans, assembles into a fresh work folder, writes the
// index and stages. Every failure after the work folder exists discards it.
std::expected<void, DifferentialMiss> WebBundle::stage_differential(Fetcher& fetcher, const std::string& origin,
                                                                    const Manifest& m, std::uint32_t bridge) {
  auto failed = [](std::string text, std::optional<std::chrono::seconds> retry_after = std::nullopt) {
    return std::unexpected(DifferentialMiss{DifferentialMiss::Why::Failed, std::move(text), retry_after});
  };
  if (!m.files) return std::unexpected(DifferentialMiss{});
  const auto folders = base_folders();
  if (folders.empty() && builtin_.get() == nullptr) return std::unexpected(DifferentialMiss{});
  auto objects_url = objects_location(origin, m);
  if (!objects_url) return failed(objects_url.error());
  // While the list travels, the indexes of the builds at hand are read and
  // their files checked against them, as far as they get until it arrives.
  struct AtHand {
    std::vector<Base> bases;
    Prechecked checked;
  };
  std::atomic<bool> list_arrived{false};
  auto read = [this, &folders, &list_arrived] {
    AtHand out{read_bases(folders), {}};
    out.checked = precheck_bases(out.bases, list_arrived);
    return out;
  };
  std::future<AtHand> reading;
  // std::async throws system_error when it cannot start a thread. The read then runs deferred,
  // inside get() after the fetch, with list_arrived already true.
  try {
    reading = std::async(std::launch::async, read);
  } catch (const std::system_error&) {
    list_arrived = true;
    reading = std::async(std::launch::deferred, read);
  }
  auto fetched = fetch_file_list(fetcher, origin, m);
  list_arrived = true;
  // Waited on before any return, because the read refers to `folders` and `list_arrived` on this
  // frame.
  const AtHand at_hand_read = reading.get();
  const std::vector<Base>& at_hand = at_hand_read.bases;
  if (!fetched) return failed(fetched.error().text, fetched.error().retry_after);
  // This happens when every index was unreadable and no built-in list was set.
  if (at_hand.empty()) return std::unexpected(DifferentialMiss{});
  const FileList* list = &fetched->list;

  const Plan plan = plan_update(*list, at_hand);
  // When the missing files cost at least the archive's size, the miss sends the check to the
  // archive instead.
  if (plan.cost() >= m.size)
    return std::unexpected(DifferentialMiss{DifferentialMiss::Why::NotWorth,
                                            "the files it lacks add up to " + std::to_string(plan.fetch_bytes) +
                                                " bytes in " + std::to_string(plan.fetch.size()) +
                                                " requests, no less than the archive; fetching the archive"});

  auto work = fresh_work_dir(m.build);
  if (!work) return failed(work.error());
  auto object_url = [&](const std::string& name) { return *objects_url + name; };
  // The prechecks made while the list was travelling are handed on with the bases.
  auto assembled = assemble_build(*list, at_hand, fetcher, object_url, *work, m.size, &at_hand_read.checked);
  if (!assembled) {
    discard_tree(*work);
    return failed(assembled.error().text, assembled.error().retry_after);
  }
  // The fetched list text becomes this build's index, so a later update can use this build as a
  // base.
  if (auto written = write_index(*work, fetched->text); !written) {
    discard_tree(*work);
    return failed(written.error());
  }
  auto staged = finish_staging(*work, m, bridge);
  if (!staged) {
    discard_tree(*work);
    return failed(staged.error());
  }
  // snprintf truncates at 80 bytes, so the timing text cannot overflow the buffer.
  char took[80];
  std::snprintf(took, sizeof took, " in %.2f s taking and %.2f s fetching", assembled->taking_seconds,
                assembled->fetching_seconds);
  fw::log::info(kLogTarget,
                "web bundle " + std::to_string(m.build) + " assembled from " + std::to_string(assembled->taken) +
                    " files at hand and " + std::to_string(assembled->fetched) + " fetched objects (" +
                    std::to_string(assembled->fetched_bytes) + " bytes)" + took +
                    (assembled->base_mismatches > 0 ? "; " + std::to_string(assembled->base_mismatches) +
                                                          " files at hand had changed and were fetched instead"
                                                    : ""));
  return {};
}

std::string staged_event_script(const BuildInfo& info) {
  return "window.dispatchEvent(new CustomEvent('ornix:web-bundle-staged', { detail: " + format_build_info(info) +
         " }))";
}

// The build is a plain number, so the detail is valid JSON.
std::string rejected_event_script(std::uint64_t build) {
  return "window.dispatchEvent(new CustomEvent('ornix:web-bundle-rejected', { detail: {\"build\":" +
         std::to_string(build) + "} }))";
}

// Three cases: an error is logged as a warning; nothing staged logs the current build; a staged
// build is logged and, when a sink exists, announced to the page.
void report_outcome(const WebBundle& bundle, const PageSink& to_page, const CheckOutcome& outcome) {
  if (!outcome) {
    fw::log::warn(kLogTarget, "web bundle update check failed: " + outcome.error());
    return;
  }
  if (!outcome->has_value()) {
    fw::log::info(kLogTarget, "web bundle is current (" + std::to_string(bundle.current_build()) + ")");
    return;
  }
  const BuildInfo& staged = **outcome;
  fw::log::info(kLogTarget, "web bundle " + std::to_string(staged.build) + " staged for the next launch");
  if (to_page) to_page(staged_event_script(staged));
}

// Confirms the booting build, which ends its launch count.
void native_web_ready(WebBundle& bundle, std::string_view href) {
  fw::log::info(kLogTarget, "page rendered at " + std::string(href));
  bundle.confirm_boot();
}

}  // namespace web_bundle
