// The signing key: making it, showing its public half, signing manifests
// with it, and renewing a published manifest's signature.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/json.h"
#include "framework/try.h"
#include "tools/bundle_tool.h"
#include "web_bundle/expiry.h"
#include "web_bundle/verify.h"

namespace bundle_tool {
namespace {

namespace fs = std::filesystem;
namespace wb = web_bundle;

// Takes the oldest queued error code and clears the rest of the queue, so later calls start empty;
// it falls back to fixed text when nothing is queued.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Gives an empty string when the text is not valid base64.
std::string key_id_of(const std::string& public_base64) {
  auto raw = wb::base64_decode(public_base64);
  return raw ? wb::key_id(*raw) : std::string();
}

}  // namespace

std::expected<std::string, std::string> public_key_base64(EVP_PKEY* key) {
  std::uint8_t raw[32];
  std::size_t len = sizeof raw;
  // An Ed25519 public key is 32 raw bytes, and any other length counts as failure.
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != 32) return std::unexpected(openssl_error());
  return wb::base64_encode(std::span<const std::uint8_t>(raw, len));
}

std::expected<Pkey, std::string> read_private_key(const fs::path& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    const int err = errno;
    // A missing file gets a hint naming the keygen command for the same path.
    if (err == ENOENT)
      return std::unexpected(path.string() + " does not exist; make a key with \"ornix-bundle keygen --out " +
                             path.string() + "\"");
    return std::unexpected(path.string() + ": " + std::strerror(err));
  }
  struct stat st {};
  // A key readable by group or others only draws a warning and is still loaded; if fstat fails,
  // the check is skipped.
  if (::fstat(::fileno(file), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    warn(path.string() + " can be read by other users; keep the signing key private (chmod 600 " + path.string() + ")");
  Pkey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  // The file is closed right after the read, whether or not it parsed.
  std::fclose(file);
  // The key's contents never reach a message.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return std::unexpected(path.string() +
                           " is not an Ed25519 private key in PEM form (the file \"ornix-bundle keygen\" writes)");
  // Clears errors left by the read, so a later openssl_error does not report them.
  ERR_clear_error();
  return key;
}

std::expected<std::string, std::string> sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::uint8_t sig[64];
  std::size_t len = sizeof sig;
  // Ed25519 signs the message whole with no separate digest, giving a 64-byte signature; a failure
  // at any of the three steps is reported.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return std::unexpected("cannot sign: " + openssl_error());
  return wb::base64_encode(std::span<const std::uint8_t>(sig, len));
}

// The manifest is embedded as a string, so the exact signed bytes survive. Keys keep the order
// manifest, signature, keyId, and the output is indented by 2 with a trailing newline.
std::expected<std::string, std::string> signed_envelope(EVP_PKEY* key, const std::string& manifest_text) {
  auto signature = ORNIX_TRY(sign(key, manifest_text));
  auto pub = ORNIX_TRY(public_key_base64(key));
  fw::OrderedJson envelope;
  envelope["manifest"] = manifest_text;
  envelope["signature"] = signature;
  envelope["keyId"] = key_id_of(pub);
  return envelope.dump(2) + "\n";
}

int keygen(const Args& args) {
  const std::string& out = *args.value("out");
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail("cannot generate a key: " + openssl_error());

  // Never replaces an existing key: losing it would lock out every installed shell.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL makes the open fail when the file already exists, so a key is never overwritten.
  if (fd < 0) {
    if (errno == EEXIST)
      return fail(out +
                  " already exists; it may be the key installed shells trust, so it is never replaced. "
                  "Choose another file name");
    return fail(out + ": " + std::strerror(errno));
  }
  ::fchmod(fd, 0600);
  // On success the FILE takes over fd, so fd is closed by hand only when fdopen fails.
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    return fail(out + ": " + std::strerror(errno));
  }
  bool written = PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Flush and fsync must both succeed before the key counts as written, so it is on disk before
  // success is reported.
  written = std::fflush(file) == 0 && ::fsync(fd) == 0 && written;
  // fclose runs even after an earlier failure; the results are combined only afterwards.
  written = std::fclose(file) == 0 && written;
  if (!written) {
    ::unlink(out.c_str());
    return fail("cannot write " + out);
  }
  auto pub = public_key_base64(key.get());
  if (!pub) return fail(pub.error());
  // The public key alone goes to stdout, and the notes go to stderr, so the key line can be
  // captured by itself.
  std::cout << *pub << "\n";
  std::cerr << "private key written to " << out << " (keep it secret, outside every build folder); the line above "
            << "is the public key (key id " << key_id_of(*pub) << ") that shells are built with\n";
  return kOk;
}

int pubkey(const Args& args) {
  auto key = read_private_key(args.positional.at(0));
  if (!key) return fail(key.error());
  auto pub = public_key_base64(key->get());
  if (!pub) return fail(pub.error());
  std::cout << *pub << "\n";
  std::cerr << "key id " << key_id_of(*pub) << "\n";
  return kOk;
}

int resign(const Args& args) {
  const fs::path path = args.positional.at(0);
  const auto at = now();
  auto expiry = expires_option(args, at);
  // Options are parsed before any file is read, so usage errors come first.
  if (!expiry) return usage_error(expiry.error(), "resign");
  const std::optional<std::chrono::sys_seconds> expires = *expiry;
  std::optional<std::uint32_t> rollout;
  // Without --rollout, rollout stays unset and the manifest keeps its current value.
  if (const auto* percent = args.value("rollout")) {
    auto parsed = parse_rollout(*percent);
    if (!parsed) return usage_error(parsed.error(), "resign");
    rollout = *parsed;
  }

  auto text = wb::read_file(path);
  if (!text) {
    std::error_code ec;
    // A missing file gets its own message, apart from other read errors.
    if (!fs::exists(path, ec)) return fail(path.string() + " does not exist");
    return fail(path.string() + ": " + text.error());
  }
  auto envelope = wb::parse_signed_manifest(*text);
  if (!envelope) return fail(path.string() + " is not a signed manifest (web-bundle.json): " + envelope.error());
  auto key = read_private_key(*args.value("key"));
  if (!key) return fail(key.error());
  auto pub = public_key_base64(key->get());
  if (!pub) return fail(pub.error());

  // Only a manifest this publisher signed is signed again: an altered file
  // would otherwise get a good signature.
  const std::string trusted = *pub + "," + (args.value("trust") ? *args.value("trust") : default_public_keys());
  // The trusted list is the signing key's public half, then --trust or the built-in keys, joined
  // by commas.
  auto manifest = wb::verify_manifest(*envelope, trusted);
  if (!manifest) {
    // Matches verify_manifest's exact error text to report a malformed --trust as a usage error.
    if (manifest.error() == "invalid public key") return usage_error("--trust: not a list of public keys", "resign");
    return fail(path.string() + ": " + manifest.error() + " under the key of " + *args.value("key") +
                " or the trusted keys; re-sign only a manifest you published (give the key it was signed with "
                "in --trust)");
  }

  // The members keep their order; only the renewed ones change. The text was
  // just read as a manifest, so it parses.
  fw::OrderedJson renewed = fw::OrderedJson::parse(envelope->manifest, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse is not an object, so it also fails here.
  if (!renewed.is_object()) return fail(path.string() + ": the manifest is not a JSON object");
  // "never" leaves expires empty, which removes the field from the manifest.
  if (expires)
    renewed["expires"] = wb::format_rfc3339(*expires);
  else
    renewed.erase("expires");
  if (rollout) renewed["rollout"] = *rollout;
  const std::string renewed_text = renewed.dump();
  // The renewed text must parse as a manifest again before it is signed.
  if (auto check = wb::parse_manifest(renewed_text); !check) return fail("renewed manifest: " + check.error());

  auto out_envelope = signed_envelope(key->get(), renewed_text);
  if (!out_envelope) return fail(out_envelope.error());
  // Without --out, the input file is replaced.
  const fs::path out = args.value("out") ? fs::path(*args.value("out")) : path;
  if (auto written = write_file_replacing(out, *out_envelope); !written) return fail(written.error());
  // The rollout shown is the new value, or else the value from the verified manifest.
  std::cout << "build " << manifest->build << " re-signed: " << out.string() << "\n"
            << "  expires: " << (expires ? wb::format_rfc3339(*expires) : std::string("never")) << "\n"
            << "  rollout: " << (rollout ? *rollout : manifest->rollout) << "% of installations\n"
            << "signed with public key " << *pub << " (key id " << key_id_of(*pub) << ")\n"
            << "upload it to <origin>/native/web-bundle.json; the archive stays as it is\n";
  return kOk;
}

}  // namespace bundle_tool
