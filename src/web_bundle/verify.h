// Trust checks of an update: the publisher's Ed25519 signature over the
// manifest text, and the archive's size and SHA-256 digest.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base64.h"
#include "web_bundle/records.h"

namespace web_bundle {

using fw::base64_decode;
using fw::base64_encode;

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// A publisher key: its 32 raw bytes and its id.
struct PublicKey {
  std::vector<std::uint8_t> raw;
  std::string id;  // key_id(raw)
};

// 16 lowercase hexadecimal digits: the first 8 bytes of the SHA-256 of the raw key.
std::string key_id(std::span<const std::uint8_t> raw);

// A list of public keys (each base64 of 32 bytes), separated by commas or
// white space. Fails with "invalid public key" when the list is empty or any
// entry is not such a key.
std::expected<std::vector<PublicKey>, std::string> parse_public_keys(std::string_view list);

// Checks the signature over the exact received manifest text, then reads the
// manifest. `public_keys` is a list as parse_public_keys reads it; the
// envelope's `keyId` picks the key it names when the list has it, otherwise
// a signature that verifies under any listed key is taken. Error texts:
// "invalid public key", the key error, "invalid signature encoding",
// "manifest signature does not verify", "manifest: " and the reader's text.
std::expected<Manifest, std::string> verify_manifest(const SignedManifest& envelope, std::string_view public_keys);

// Length equal to `size` and digest equal to `sha256` regardless of letter case.
bool archive_matches(std::span<const std::uint8_t> bytes, const Manifest& manifest);

}  // namespace web_bundle
