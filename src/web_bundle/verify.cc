/*
 * Runs the trust checks on an update: the publisher's Ed25519 signature over the manifest text,
 * and the archive's size and SHA-256 digest. parse_public_keys turns the configured list into raw
 * keys with short hex ids, and verify_manifest builds an OpenSSL key from each one. It then tries
 * either the single key the envelope names or every key in list order. Only after a signature
 * verifies does it parse the manifest text. archive_matches later ties the downloaded bytes to
 * that manifest through sha256_hex.
 */
#include "web_bundle/verify.h"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "framework/try.h"

namespace web_bundle {
namespace {

// Returns an empty view when `s` is empty or all white space. For " ab\n", first=1 and last=2, so
// two characters, "ab", are kept.
std::string_view trim_white_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Takes the oldest queued OpenSSL error and clears the rest, so an old failure cannot show up in a
// later message. Returns `fallback` when the queue was empty.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  // The buffer starts zeroed and ERR_error_string_n truncates and terminates, so data() is a
  // complete C string.
  return buf.data();
}

// Lets unique_ptr free OpenSSL objects on every early return.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each byte gives two digits, high nibble first: 0xa7 becomes "a7".
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string key_id(std::span<const std::uint8_t> raw) { return sha256_hex(raw).substr(0, 16); }

std::expected<std::vector<PublicKey>, std::string> parse_public_keys(std::string_view list) {
  std::vector<PublicKey> keys;
  constexpr std::string_view kSeparators = ", \t\n\r\f\v";
  std::size_t at = 0;
  // Runs of separators are skipped, so "a,,b" or a trailing comma yields no empty entry.
  while ((at = list.find_first_not_of(kSeparators, at)) != std::string_view::npos) {
    std::size_t end = list.find_first_of(kSeparators, at);
    if (end == std::string_view::npos) end = list.size();
    auto raw = base64_decode(list.substr(at, end - at));
    // One bad entry fails the whole list.
    if (!raw || raw->size() != 32) return std::unexpected("invalid public key");
    std::string id = key_id(*raw);
    keys.push_back({std::move(*raw), std::move(id)});
    at = end;
  }
  // A list made only of separators fails the same way as a bad key.
  if (keys.empty()) return std::unexpected("invalid public key");
  return keys;
}

std::expected<Manifest, std::string> verify_manifest(const SignedManifest& envelope, std::string_view public_keys) {
  auto keys = ORNIX_TRY(parse_public_keys(public_keys));
  std::vector<std::unique_ptr<EVP_PKEY, PkeyDeleter>> verifiers;
  for (const auto& k : keys) {
    // verifiers[i] is built from keys[i]; the loops below rely on that pairing.
    verifiers.emplace_back(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.raw.data(), k.raw.size()));
    if (!verifiers.back()) return std::unexpected(openssl_error("invalid Ed25519 public key"));
  }

  auto signature = base64_decode(trim_white_space(envelope.signature));
  if (!signature || signature->size() != 64) return std::unexpected("invalid signature encoding");

  // A key the envelope names is the only one tried; one this app does not
  // list names nothing.
  std::optional<std::size_t> named;
  if (envelope.key_id) {
    std::string id = *envelope.key_id;
    // Lowercased because key_id yields lowercase hex, so "AB12…" matches "ab12…".
    std::ranges::transform(id, id.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // If two keys share an id, the last one wins.
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i].id == id) named = i;
  }
  // The signed message is the received text itself; it is never re-encoded.
  const auto* message = reinterpret_cast<const unsigned char*>(envelope.manifest.data());
  bool verified = false;
  // Stops at the first key that verifies. When a key is named, only its index is tried.
  for (std::size_t i = 0; i < verifiers.size() && !verified; ++i) {
    if (named && *named != i) continue;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, verifiers[i].get()) != 1)
      return std::unexpected(openssl_error("cannot set up Ed25519 verification"));
    verified =
        EVP_DigestVerify(ctx.get(), signature->data(), signature->size(), message, envelope.manifest.size()) == 1;
    // A failed check leaves entries on OpenSSL's error queue; clearing them keeps them out of
    // later error texts.
    ERR_clear_error();
  }
  if (!verified) return std::unexpected("manifest signature does not verify");

  // The text is parsed only after its signature verifies.
  auto manifest = parse_manifest(envelope.manifest);
  if (!manifest) return std::unexpected("manifest: " + manifest.error());
  return *manifest;
}

bool archive_matches(std::span<const std::uint8_t> bytes, const Manifest& manifest) {
  // The size is checked first, so a wrong length is rejected without hashing.
  if (bytes.size() != manifest.size) return false;
  const std::string digest = sha256_hex(bytes);
  if (digest.size() != manifest.sha256.size()) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Only the manifest side is lowercased, since sha256_hex already yields lowercase digits.
    if (digest[i] != lower(manifest.sha256[i])) return false;
  }
  return true;
}

}  // namespace web_bundle
