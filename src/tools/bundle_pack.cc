// ornix-bundle pack: what of a build folder goes into the public archive
// (never a key or version-control metadata; links only within the folder),
// the archive itself (the same files always give the same bytes), and the
// signed manifest, once every shell would take the result.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bridge_version.h"
#include "framework/json.h"
#include "tools/bundle_tool.h"
#include "web_bundle/expiry.h"
#include "web_bundle/file_list.h"
#include "web_bundle/unpack.h"
#include "web_bundle/update.h"
#include "web_bundle/verify.h"

namespace bundle_tool {
namespace {

namespace fs = std::filesystem;
namespace wb = web_bundle;

// Every entry carries this time, so packing the same files twice gives the
// same archive whatever their modification times.
constexpr long kEntryTime = 946'684'800;  // 2000-01-01T00:00:00Z

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

constexpr std::array<std::string_view, 6> kVersionControl{".git", ".hg", ".svn", ".bzr", "CVS", "_darcs"};

// Whether the file starts with a PEM private key ("-----BEGIN ... PRIVATE
// KEY-----"), whatever its name; the system's text when it cannot be read.
std::expected<bool, std::string> holds_private_key(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  std::array<char, 4096> buf{};
  ssize_t n = 0;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(std::strerror(err));
  if (n == 0) return false;
  std::string_view head(buf.data(), static_cast<std::size_t>(n));
  if (head.starts_with("\xef\xbb\xbf")) head.remove_prefix(3);
  head.remove_prefix(std::min(head.find_first_not_of(" \t\r\n"), head.size()));
  if (!head.starts_with("-----BEGIN ")) return false;
  const std::string_view line = head.substr(0, head.find('\n'));
  return line.find("PRIVATE KEY-----") != std::string_view::npos;
}

struct Entry {
  std::string name;  // path inside the archive
  fs::path source;   // the file read for it (a link's target)
  bool directory = false;
};

// What of a build folder goes into the archive, what is left out and what
// makes the folder unpackable.
struct Walk {
  std::vector<Entry> entries;
  std::vector<std::string> left_out;
  std::vector<std::string> refused;
};

class Walker {
 public:
  Walker(fs::path root, std::optional<FileId> key) : root_(std::move(root)), key_(key) {}

  Walk run() {
    std::vector<FileId> ancestors;
    if (auto id = file_id(root_)) ancestors.push_back(*id);
    visit(root_, "", ancestors);
    return std::move(walk_);
  }

 private:
  void visit(const fs::path& dir, const std::string& prefix, std::vector<FileId>& ancestors) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) {
      walk_.refused.push_back(display(prefix) + " cannot be read (" + ec.message() +
                              "); make it readable or remove it");
      return;
    }
    std::ranges::sort(names);
    for (const auto& name : names) {
      if (walk_.entries.size() > wb::kMaxArchiveEntries) return;
      const std::string rel = prefix + name;
      if (std::ranges::find(kVersionControl, name) != kVersionControl.end()) {
        walk_.left_out.push_back(rel + " (version-control metadata)");
        continue;
      }
      if (prefix.empty() && name == wb::kBuildIndexFile) {
        walk_.refused.push_back(rel + " has the name shells give their own index of a build; rename it");
        continue;
      }
      if (name == ".env" || name.starts_with(".env.")) {
        walk_.left_out.push_back(rel + " (environment settings, which may hold secrets)");
        continue;
      }
      add(dir / name, rel, ancestors);
    }
    if (walk_.entries.size() > wb::kMaxArchiveEntries && prefix.empty())
      walk_.refused.push_back("the build has more than " + std::to_string(wb::kMaxArchiveEntries) +
                              " files and folders, which shells refuse to unpack");
  }

  void add(const fs::path& path, const std::string& rel, std::vector<FileId>& ancestors) {
    std::error_code ec;
    const auto link_status = fs::symlink_status(path, ec);
    fs::path source = path;
    if (fs::is_symlink(link_status)) {
      const fs::path target = fs::read_symlink(path, ec);
      source = fs::canonical(path, ec);
      if (ec == std::errc::no_such_file_or_directory) {
        walk_.refused.push_back(rel + " links to " + target.string() + ", which does not exist; remove the link");
        return;
      }
      if (ec == std::errc::too_many_symbolic_link_levels) {
        walk_.refused.push_back(rel + " links to " + target.string() +
                                ", a chain of links that never ends in a file; remove the link");
        return;
      }
      if (ec) {
        walk_.refused.push_back(rel + " links to " + target.string() + ", which cannot be followed (" + ec.message() +
                                "); remove the link");
        return;
      }
      const fs::path inside = source.lexically_relative(root_);
      if (inside.empty() || *inside.begin() == "..") {
        walk_.refused.push_back(rel + " links outside the build folder (to " + source.string() +
                                "); copy what it points to into the build, or remove the link");
        return;
      }
    }
    const auto status = fs::status(source, ec);
    if (fs::is_directory(status)) {
      const auto id = file_id(source);
      if (id && std::ranges::find(ancestors, *id) != ancestors.end()) {
        walk_.refused.push_back(rel + " links to a folder that contains it; remove the link");
        return;
      }
      walk_.entries.push_back({rel, source, true});
      if (id) ancestors.push_back(*id);
      visit(source, rel + "/", ancestors);
      if (id) ancestors.pop_back();
      return;
    }
    if (!fs::is_regular_file(status)) {
      walk_.refused.push_back(rel + " is not a file or a folder (a pipe, socket or device); remove it");
      return;
    }
    if (key_ && file_id(source) == key_) {
      walk_.refused.push_back(rel + " is the signing key (--key); keep it outside every build folder");
      return;
    }
    auto key = holds_private_key(source);
    if (!key) {
      walk_.refused.push_back(rel + " cannot be read (" + key.error() + "); make it readable or remove it");
      return;
    }
    if (*key) {
      walk_.refused.push_back(rel + " is a private key; keep keys outside every build folder");
      return;
    }
    walk_.entries.push_back({rel, source, false});
  }

  std::string display(const std::string& prefix) const {
    return prefix.empty() ? root_.string() : prefix.substr(0, prefix.size() - 1);
  }

  const fs::path root_;
  const std::optional<FileId> key_;
  Walk walk_;
};

struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// A gzip-compressed tar of the entries, without owners, with fixed times and
// permissions (0755 for folders and executables, else 0644).
std::expected<void, std::string> write_archive(const std::vector<Entry>& entries, const fs::path& out) {
  std::unique_ptr<archive, ArchiveWriteDeleter> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  // No time in the gzip header either.
  archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr);
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK)
    return std::unexpected(out.string() + ": " + archive_error_string(a.get()));
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  std::vector<char> buf(1 << 16);
  for (const auto& e : entries) {
    struct stat st {};
    if (::stat(e.source.c_str(), &st) != 0) return std::unexpected(e.name + ": " + std::strerror(errno));
    archive_entry_clear(entry.get());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_mtime(entry.get(), kEntryTime, 0);
    if (e.directory) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
      archive_entry_set_size(entry.get(), 0);
    } else {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), (st.st_mode & S_IXUSR) != 0 ? 0755 : 0644);
      archive_entry_set_size(entry.get(), st.st_size);
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      return std::unexpected(e.name + ": " + archive_error_string(a.get()));
    if (e.directory) continue;
    int fd = ::open(e.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(e.name + ": " + std::strerror(errno));
    ssize_t n = 0;
    off_t total = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      archive_write_data(a.get(), buf.data(), static_cast<std::size_t>(n));
      total += n;
    }
    const int err = errno;
    ::close(fd);
    if (n < 0) return std::unexpected(e.name + ": " + std::strerror(err));
    if (total != st.st_size) return std::unexpected(e.name + " changed while it was packed; pack again");
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return std::unexpected(out.string() + ": " + archive_error_string(a.get()));
  return {};
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The build a manifest file offers, when it holds a readable one.
std::optional<wb::Manifest> offered_in(const fs::path& envelope_path) {
  auto text = wb::read_file(envelope_path);
  if (!text) return std::nullopt;
  auto envelope = wb::parse_signed_manifest(*text);
  if (!envelope) return std::nullopt;
  auto manifest = wb::parse_manifest(envelope->manifest);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

}  // namespace

int pack(const Args& args) {
  const fs::path build_dir = args.positional.at(0);
  const fs::path out_dir = *args.value("out");
  const std::string url = *args.value("url");
  const std::string origin = args.value("origin") ? *args.value("origin") : default_origin();
  const auto at = now();

  auto expiry = expires_option(args, at);
  if (!expiry) return usage_error(expiry.error(), "pack");
  const std::optional<std::chrono::sys_seconds> expires = *expiry;
  std::uint32_t rollout = wb::kFullRollout;
  if (const auto* percent = args.value("rollout")) {
    auto parsed = parse_rollout(*percent);
    if (!parsed) return usage_error(parsed.error(), "pack");
    rollout = *parsed;
  }

  // The build folder and its description.
  std::error_code ec;
  const auto build_status = fs::status(build_dir, ec);
  if (!fs::exists(build_status)) return fail(build_dir.string() + " does not exist; give the folder of a web build");
  if (!fs::is_directory(build_status))
    return fail(build_dir.string() + " is not a folder; give the folder of a web build (with index.html)");
  const fs::path build_file = build_dir / wb::kBuildInfoFile;
  if (!fs::exists(build_file, ec))
    return fail(build_dir.string() +
                " has no native-build.json; the web client's build writes it (build, version and minBridge)");
  auto text = wb::read_file(build_file);
  if (!text) return fail(build_file.string() + ": " + text.error());
  if (text->size() > wb::kMaxBuildInfoBytes)
    return fail(build_file.string() + " is larger than " + std::to_string(wb::kMaxBuildInfoBytes) +
                " bytes, which shells refuse to read");
  auto described = wb::parse_build_file(*text);
  if (!described) return fail(build_file.string() + ": " + described.error());
  if (!described->min_bridge)
    return fail(build_file.string() +
                " has no minBridge; give the lowest bridge version the build needs (1 for this app)");
  const wb::BuildInfo info = described->info;
  const fs::path index = build_dir / "index.html";
  if (!fs::is_regular_file(index, ec))
    return fail(build_dir.string() + " has no index.html; the page of a web build is index.html at its top");
  if (!args.flag("no-root-check")) {
    auto page = wb::read_file(index);
    if (!page) return fail(index.string() + ": " + page.error());
    if (!has_root_element(*page))
      return fail(index.string() +
                  " has no element with id \"root\": shells watch it for the first render and reject a build "
                  "that never reports one. Add it, or pass --no-root-check if the build calls native_web_ready "
                  "itself");
  }

  // Where the archive goes, and where shells will fetch it.
  const fs::path build_real = fs::canonical(build_dir, ec);
  const fs::path out_abs = fs::weakly_canonical(fs::absolute(out_dir, ec), ec);
  const auto [build_end, out_at] = std::ranges::mismatch(build_real, out_abs);
  if (build_end == build_real.end())
    return fail("--out " + out_dir.string() + " lies inside " + build_dir.string() +
                ", so the archive would pack itself; choose a folder outside it");
  // The manifest carries the text as given: it must be UTF-8 without controls.
  if (printable(url) != url)
    return usage_error("--url " + url + ": give a URL of printable UTF-8 text (percent-encode anything else)", "pack");
  auto archive_url = wb::archive_location(origin, url);
  if (!archive_url)
    return fail("--url " + url + ": shells would refuse it (\"" + archive_url.error() +
                "\"), resolving it against the "
                "update origin " +
                origin + "; give a URL on that origin, or --origin if the shells use another");

  // The key, which must never travel with the build.
  const fs::path key_path = *args.value("key");
  const fs::path key_real = fs::weakly_canonical(fs::absolute(key_path, ec), ec);
  if (const fs::path inside = key_real.lexically_relative(build_real); !inside.empty() && *inside.begin() != "..")
    return fail("the signing key " + key_path.string() + " lies inside " + build_dir.string() +
                " and would be published with it; move it outside every build folder");
  auto key = read_private_key(key_path);
  if (!key) return fail(key.error());
  auto pub = public_key_base64(key->get());
  if (!pub) return fail(pub.error());

  Walk walk = Walker(build_real, file_id(key_path)).run();
  for (const auto& what : walk.left_out) note("left out " + what);
  if (!walk.refused.empty()) {
    for (const auto& why : walk.refused) note(why);
    return fail("nothing packed: " + std::to_string(walk.refused.size()) + " problem" +
                (walk.refused.size() == 1 ? "" : "s") + " in " + build_dir.string());
  }

  fs::create_directories(out_dir, ec);
  if (ec) return fail(out_dir.string() + ": " + ec.message());
  const fs::path envelope_path = out_dir / "web-bundle.json";
  if (auto published = offered_in(envelope_path); published && published->build > info.build)
    return fail(envelope_path.string() + " already offers build " + std::to_string(published->build) +
                ", newer than build " + std::to_string(info.build) +
                ": shells never go back to an older build. Publish this content under a build number above " +
                std::to_string(published->build));

  const std::string name = "web-" + std::to_string(info.build) + ".tar.gz";
  const fs::path archive_path = out_dir / name;
  const fs::path temp_path = out_dir / ("." + name + ".tmp");
  auto cleanup = [&] { fs::remove(temp_path, ec); };
  if (auto written = write_archive(walk.entries, temp_path); !written) {
    cleanup();
    return fail(written.error());
  }
  auto bytes = wb::read_file(temp_path);
  if (!bytes) {
    cleanup();
    return fail(temp_path.string() + ": " + bytes.error());
  }
  if (auto too_large = wb::archive_size_error(bytes->size())) {
    cleanup();
    return fail(*too_large + ": shells refuse archives above " + std::to_string(wb::kMaxArchiveBytes) +
                " bytes; leave large media out of the build");
  }
  if (fs::exists(archive_path, ec)) {
    auto existing = wb::read_file(archive_path);
    if (!existing || *existing != *bytes) {
      cleanup();
      return fail(archive_path.string() + " already holds build " + std::to_string(info.build) +
                  " with other content: shells that have build " + std::to_string(info.build) +
                  " would never fetch the change while the others would. Publish it under a new build number");
    }
  }

  wb::Manifest manifest{info.build,    info.version,          url, wb::sha256_hex(as_bytes(*bytes)),
                        bytes->size(), *described->min_bridge};
  manifest.rollout = rollout;
  // Every shell that would take the build must be able to unpack and serve it.
  // The file list is made from what a shell unpacks, so the two never differ.
  const std::uint32_t bridge = std::max(manifest.min_bridge, wb::kBridgeVersion);
  const fs::path objects_dir = out_dir / kObjectsFolder;
  std::size_t objects_written = 0;
  wb::FileList list;
  auto staged = stage_as_shell(as_bytes(*bytes), manifest, bridge, [&](const fs::path& staged_dir) {
    auto made = list_and_store(staged_dir, info.build, objects_dir, objects_written);
    if (!made) return std::expected<void, std::string>(std::unexpected(made.error()));
    list = std::move(*made);
    return std::expected<void, std::string>();
  });
  if (!staged) {
    cleanup();
    return fail("shells would refuse the archive: " + staged.error());
  }
  const std::string list_text = wb::format_file_list(list);
  if (auto readable = wb::parse_file_list(list_text); !readable) {
    cleanup();
    return fail("shells would refuse the file list: " + readable.error());
  }
  const fs::path list_path = out_dir / file_list_name(info.build);
  if (auto written = write_file_replacing(list_path, list_text); !written) {
    cleanup();
    return fail(written.error());
  }
  // Beside the archive: the list under its build's name, the objects in one
  // folder that every release shares.
  const std::string beside = url.substr(0, url.find_last_of('/') + 1);
  manifest.files = wb::FilesRef{beside + file_list_name(info.build), wb::sha256_hex(as_bytes(list_text)),
                                list_text.size(), beside + std::string(kObjectsFolder) + "/"};
  if (expires) manifest.expires = wb::Expiry{wb::format_rfc3339(*expires), *expires};
  auto envelope = signed_envelope(key->get(), wb::format_manifest(manifest));
  if (!envelope) {
    cleanup();
    return fail(envelope.error());
  }
  // The archive is in place before a manifest names it.
  fs::rename(temp_path, archive_path, ec);
  if (ec) {
    cleanup();
    return fail(archive_path.string() + ": " + ec.message());
  }
  if (auto written = write_file_replacing(envelope_path, *envelope); !written) return fail(written.error());

  std::uint64_t stored = 0;
  for (const auto& f : list.files) stored += f.stored_size;
  std::cout << "build " << info.build << " packed: " << archive_path.string() << " (" << bytes->size() << " bytes), "
            << envelope_path.string() << "\n"
            << "  archive url: " << *archive_url << "\n"
            << "  file list: " << list_path.string() << " (" << list.files.size() << " files, " << list_text.size()
            << " bytes)\n"
            << "  objects: " << objects_dir.string() << "/ (" << objects_written << " new; " << stored
            << " bytes for the whole build)\n"
            << "  expires: "
            << (expires ? wb::format_rfc3339(*expires) + " (renew it with ornix-bundle resign before then)"
                        : std::string("never"))
            << "\n"
            << "  rollout: " << rollout << "% of installations\n"
            << "signed with public key " << *pub << " (key id " << wb::key_id(*wb::base64_decode(*pub)) << ")\n";
  if (!expires && shells_require_expiry())
    warn("shells built with ORNIX_MANIFEST_REQUIRE_EXPIRY=ON refuse a manifest without an expiry date");
  return kOk;
}

}  // namespace bundle_tool
