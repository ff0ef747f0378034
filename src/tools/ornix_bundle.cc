// Publisher tool for web builds: makes the signing key, packs and signs a
// build for the update origin, and checks a published pair with the shell's
// own verification.
//
//   ornix-bundle keygen --out KEYFILE
//   ornix-bundle pack BUILD_DIR --key KEYFILE --url URL --out DIR
//   ornix-bundle verify --public-key KEY web-bundle.json ARCHIVE
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/json.h"
#include "web_bundle/disk.h"
#include "web_bundle/records.h"
#include "web_bundle/update.h"
#include "web_bundle/verify.h"
#include "web_bundle/web_bundle.h"

namespace {

namespace fs = std::filesystem;
namespace wb = web_bundle;

constexpr std::string_view kUsage =
    "usage:\n"
    "  ornix-bundle keygen --out KEYFILE\n"
    "  ornix-bundle pack BUILD_DIR --key KEYFILE --url URL --out DIR\n"
    "  ornix-bundle verify --public-key KEY web-bundle.json ARCHIVE\n";

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

int fail(std::string_view message) {
  std::cerr << "ornix-bundle: " << message << "\n";
  return 1;
}

int usage() {
  std::cerr << kUsage;
  return 2;
}

std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Positional arguments and "--name value" options.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

std::optional<Args> parse_args(int argc, char** argv, std::initializer_list<std::string_view> known) {
  Args args;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) {
      if (std::ranges::find(known, a.substr(2)) == known.end() || i + 1 >= argc) return std::nullopt;
      args.options[std::string(a.substr(2))] = argv[++i];
    } else {
      args.positional.emplace_back(a);
    }
  }
  for (auto k : known)
    if (!args.options.contains(std::string(k))) return std::nullopt;
  return args;
}

std::expected<std::string, std::string> public_key_base64(EVP_PKEY* key) {
  std::uint8_t raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != 32) return std::unexpected(openssl_error());
  return wb::base64_encode(std::span<const std::uint8_t>(raw, len));
}

int keygen(const Args& args) {
  if (!args.positional.empty()) return usage();
  const std::string& out = args.options.at("out");
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail("cannot generate a key: " + openssl_error());

  // Never replaces an existing key: losing it would lock out every installed shell.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(out + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    return fail(out + ": " + std::strerror(errno));
  }
  bool written = PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  written = std::fflush(file) == 0 && ::fsync(fd) == 0 && written;
  written = std::fclose(file) == 0 && written;
  if (!written) {
    ::unlink(out.c_str());
    return fail("cannot write " + out);
  }
  auto pub = public_key_base64(key.get());
  if (!pub) return fail(pub.error());
  std::cout << *pub << "\n";
  std::cerr << "private key written to " << out << " (keep it secret; the line above is the public key)\n";
  return 0;
}

std::expected<Pkey, std::string> read_private_key(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return std::unexpected(path + ": " + std::strerror(errno));
  Pkey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  // The key's contents never reach a message.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return std::unexpected(path + ": not an Ed25519 private key in PEM form");
  ERR_clear_error();
  return key;
}

std::expected<std::string, std::string> sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::uint8_t sig[64];
  std::size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return std::unexpected("cannot sign: " + openssl_error());
  return wb::base64_encode(std::span<const std::uint8_t>(sig, len));
}

struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// A gzip-compressed tar of the build's files and directories, with paths
// relative to the build root and no owner names.
std::expected<void, std::string> write_archive(const fs::path& root, const fs::path& out) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto status = it->symlink_status();
    if (fs::is_directory(status) || fs::is_regular_file(status)) {
      entries.push_back(it->path());
    } else {
      std::cerr << "ornix-bundle: skipping " << it->path().string() << " (not a file or directory)\n";
    }
  }
  if (ec) return std::unexpected(root.string() + ": " + ec.message());
  std::ranges::sort(entries);

  std::unique_ptr<archive, ArchiveWriteDeleter> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK)
    return std::unexpected(out.string() + ": " + archive_error_string(a.get()));
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  std::vector<char> buf(1 << 16);
  for (const auto& path : entries) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
    archive_entry_clear(entry.get());
    const std::string name = fs::relative(path, root).generic_string();
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_perm(entry.get(), st.st_mode & 0777);
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
    if (S_ISDIR(st.st_mode)) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_size(entry.get(), 0);
    } else {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), st.st_size);
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      return std::unexpected(name + ": " + archive_error_string(a.get()));
    if (S_ISREG(st.st_mode)) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
      ssize_t n = 0;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0)
        archive_write_data(a.get(), buf.data(), static_cast<std::size_t>(n));
      ::close(fd);
      if (n < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return std::unexpected(out.string() + ": " + archive_error_string(a.get()));
  return {};
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return std::unexpected(path.string() + ": " + std::strerror(errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return std::unexpected(path.string() + ": write failed");
  return {};
}

int pack(const Args& args) {
  if (args.positional.size() != 1) return usage();
  const fs::path build_dir = args.positional[0];
  const fs::path out_dir = args.options.at("out");
  std::error_code ec;
  if (!fs::is_regular_file(build_dir / "index.html", ec)) return fail(build_dir.string() + " has no index.html");
  // An output folder inside the build would end up in its own archive.
  const fs::path build_abs = fs::weakly_canonical(build_dir, ec);
  const fs::path out_abs = fs::weakly_canonical(out_dir, ec);
  const auto [build_end, out_at] = std::ranges::mismatch(build_abs, out_abs);
  if (build_end == build_abs.end()) return fail("--out must lie outside " + build_dir.string());
  auto text = wb::read_file(build_dir / wb::kBuildInfoFile);
  if (!text) return fail((build_dir / wb::kBuildInfoFile).string() + ": " + text.error());
  auto build_file = wb::parse_build_file(*text);
  if (!build_file) return fail("native-build.json: " + build_file.error());
  if (!build_file->min_bridge) return fail("native-build.json: `minBridge` must be an unsigned 32-bit integer");
  const wb::BuildInfo* info = &build_file->info;

  auto key = read_private_key(args.options.at("key"));
  if (!key) return fail(key.error());

  fs::create_directories(out_dir, ec);
  if (ec) return fail(out_dir.string() + ": " + ec.message());
  const fs::path archive_path = out_dir / ("web-" + std::to_string(info->build) + ".tar.gz");
  if (auto written = write_archive(build_dir, archive_path); !written) return fail(written.error());
  auto bytes = wb::read_file(archive_path);
  if (!bytes) return fail(archive_path.string() + ": " + bytes.error());
  if (auto too_large = wb::archive_size_error(bytes->size())) {
    // Every shell refuses it; nothing is signed.
    ::unlink(archive_path.c_str());
    return fail(*too_large);
  }
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());

  fw::OrderedJson manifest;
  manifest["build"] = info->build;
  manifest["version"] = info->version;
  manifest["url"] = args.options.at("url");
  manifest["sha256"] = wb::sha256_hex(data);
  manifest["size"] = bytes->size();
  manifest["minBridge"] = *build_file->min_bridge;
  const std::string manifest_text = manifest.dump();
  auto signature = sign(key->get(), manifest_text);
  if (!signature) return fail(signature.error());

  fw::OrderedJson envelope;
  envelope["manifest"] = manifest_text;
  envelope["signature"] = *signature;
  const fs::path envelope_path = out_dir / "web-bundle.json";
  if (auto written = write_text(envelope_path, envelope.dump(2) + "\n"); !written) return fail(written.error());
  std::cout << "build " << info->build << " packed: " << archive_path.string() << " (" << bytes->size() << " bytes), "
            << envelope_path.string() << "\n";
  return 0;
}

// Runs what a shell runs on this pair, through the same code: the envelope
// and signature, the decision on the offer, the archive's size and digest,
// unpacking and the build's description.
int verify(const Args& args) {
  if (args.positional.size() != 2) return usage();
  const std::string& envelope_path = args.positional[0];
  const std::string& archive_path = args.positional[1];
  auto envelope_text = wb::read_file(envelope_path);
  if (!envelope_text) return fail(envelope_path + ": " + envelope_text.error());
  auto envelope = wb::parse_signed_manifest(*envelope_text);
  if (!envelope) return fail("manifest: " + envelope.error());
  const std::string key(args.options.at("public-key"));
  auto manifest = wb::verify_manifest(*envelope, key);
  if (!manifest) return fail(manifest.error());

  // As a shell that serves no downloaded build and has nothing staged sees it.
  const wb::Offer offer = wb::judge_offer(*manifest, wb::OfferFacts{});
  if (offer == wb::Offer::TooLarge) return fail(*wb::archive_size_error(manifest->size));
  const bool newer_bridge = offer == wb::Offer::NeedsNewerBridge;

  // The shell never reads more than the signed size allows.
  std::error_code ec;
  const auto archive_size = fs::file_size(archive_path, ec);
  if (ec) return fail(archive_path + ": " + ec.message());
  if (archive_size != manifest->size) return fail("archive does not match the signed manifest");
  auto archive_bytes = wb::read_file(archive_path);
  if (!archive_bytes) return fail(archive_path + ": " + archive_bytes.error());

  // The shell's own staging, in a scratch bundles directory.
  std::string scratch_template = (fs::temp_directory_path() / "ornix-bundle-XXXXXX").string();
  if (::mkdtemp(scratch_template.data()) == nullptr)
    return fail(std::string("temporary directory: ") + std::strerror(errno));
  const fs::path scratch = scratch_template;
  auto bundle = std::make_shared<wb::WebBundle>(key);
  bundle->select_at_launch(scratch);
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(archive_bytes->data()),
                                     archive_bytes->size());
  // A build for a newer bridge is checked as the shells that will take it do.
  auto staged = bundle->stage_archive(data, *manifest, newer_bridge ? manifest->min_bridge : wb::kBridgeVersion);
  (void)wb::remove_tree(scratch);
  if (!staged) return fail(staged.error());

  std::cout << "ok: build " << manifest->build << " version \"" << manifest->version << "\"\n"
            << "  url: " << manifest->url << "\n"
            << "  size: " << manifest->size << " bytes\n"
            << "  sha256: " << manifest->sha256 << "\n"
            << "  minBridge: " << manifest->min_bridge << "\n";
  if (newer_bridge) std::cout << "note: shells with bridge " << wb::kBridgeVersion << " will wait for an app update\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "keygen") {
    auto args = parse_args(argc, argv, {"out"});
    return args ? keygen(*args) : usage();
  }
  if (command == "pack") {
    auto args = parse_args(argc, argv, {"key", "url", "out"});
    return args ? pack(*args) : usage();
  }
  if (command == "verify") {
    auto args = parse_args(argc, argv, {"public-key"});
    return args ? verify(*args) : usage();
  }
  return usage();
}
